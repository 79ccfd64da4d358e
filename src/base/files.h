// Files and folders over plain POSIX calls, so that error kinds stay those of the system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace base {

// Owns one file descriptor; closes it on destruction (the result of close is ignored).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

namespace files {

// Creates `dir` and any missing parents with `mode` (less the umask). An existing folder is
// fine; an existing non-folder is an error. The empty path fails ("mkdir : no such file ...").
Status MkdirAll(const std::string& dir, mode_t mode);

// An open, newly created file named prefix + random decimal digits in `dir`, created with
// O_EXCL and mode 0600 (less the umask); another name is tried while a name is taken.
struct TempFile {
  Fd fd;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix);

// Writes every byte or fails ("short write" when the system takes none and reports nothing).
Status WriteAll(int fd, std::span<const std::byte> data);
Status WriteAll(int fd, std::string_view data);

// Reads the whole file; errors read "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// Removes a file; the result is usually ignored by callers.
Status Remove(const std::string& path);

}  // namespace files
}  // namespace base
