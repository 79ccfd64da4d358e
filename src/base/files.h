// Files and folders over plain POSIX calls, so that error kinds stay those of the system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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
// O_EXCL (so never through a link) and `mode` (less the umask); another name is tried while a
// name is taken.
struct TempFile {
  Fd fd;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode = 0600);

// Writes every byte or fails ("short write" when the system takes none and reports nothing).
Status WriteAll(int fd, std::span<const std::byte> data);
Status WriteAll(int fd, std::string_view data);

// Reads the whole file; errors read "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);
// Reads what is left of an open file; errors read "read <path>: ...". Past `max_size` bytes it
// stops with "file is larger than <max_size>" ("1 MiB", "64 KiB", "1000 bytes").
Result<std::string> ReadAll(int fd, const std::string& path, size_t max_size = SIZE_MAX);

// Reads a regular file of at most `max_size` bytes whole. It is opened without waiting for a
// writer (a FIFO would hold the caller up until one came) and checked on the descriptor that is
// then read, so a file swapped in between cannot slip past the checks; a device such as
// /dev/zero is refused rather than read until memory runs out. Errors: "open <path>: ...",
// "stat <path>: ...", "read <path>: is a directory", "not a regular file", and "file is larger
// than 1 MiB (1048577 bytes)" (or without the size, for a file that grew while it was read).
Result<std::string> ReadRegularFile(const std::string& path, size_t max_size);

// Opens `path` for reading without following a symbolic link in its last element (ELOOP then:
// "open <path>: too many levels of symbolic links") and without waiting for a writer of a FIFO.
Result<Fd> OpenNoFollow(const std::string& path);

// Whether `err`, from opening with O_NOFOLLOW, means that the last element is a symbolic link:
// ELOOP, or EMLINK on some BSDs.
bool IsLinkRefused(int err);

// Removes a file; the result is usually ignored by callers.
Status Remove(const std::string& path);

// Renames `from` to `to` only when no file has the name `to`; kind-less error with errno EEXIST
// when one has ("rename <from> <to>: file exists"). Atomic where the system offers it
// (renameat2 on Linux, renamex_np on macOS), else a hard link and the removal of `from`. On a
// volume that has neither (exFAT, some SMB shares) the error is the link's, for which
// NoExclusiveRename is true.
Status RenameNoReplace(const std::string& from, const std::string& to);

// Whether `err`, from RenameNoReplace, says that the volume offers no way to rename without
// replacing: hard links refused (EPERM, ENOTSUP, EOPNOTSUPP).
bool NoExclusiveRename(int err);

// Renames `from` to `to` after looking that no file has the name `to` (EEXIST as
// RenameNoReplace when one has). Not atomic: only for a folder in which the caller alone gives
// names, such as the agent's temp folder under its lock.
Status RenameIfFree(const std::string& from, const std::string& to);

// Tests: while false, RenameNoReplace behaves as on a volume with neither an exclusive rename
// nor hard links (ENOTSUP). Set it while no other thread renames.
void SetExclusiveRenameForTesting(bool available);

// Whether `a` and `b` name the same file or folder, by device and inode (so whatever links
// or letter case lead to it); false when either cannot be examined.
bool SameFile(const std::string& a, const std::string& b);

// Durability. A file's bytes are on stable storage once Sync returned Ok; a new, renamed or
// removed name is once SyncDir of its folder returned Ok.

// Flushes the file behind `fd` to stable storage: F_FULLFSYNC on macOS (fsync where the file
// system refuses it), fsync elsewhere. Errors read "sync <path>: ...".
Status Sync(int fd, const std::string& path);
// Syncs the folder `dir` itself, so that the names it holds survive a crash.
Status SyncDir(const std::string& dir);
// Asks the system to start writing [offset, offset + len) of the file out without waiting
// for it (sync_file_range on Linux; nothing where there is no such call), so that a later
// Sync waits only for what came after.
void StartWriteback(int fd, off_t offset, off_t len);

// The call behind Sync and SyncDir. Tests put a recorder or a failure here, the benchmark a
// no-op; the default is the system's (nullptr restores it). While another one is set,
// StartWriteback does nothing. Set it while no other thread syncs. Returns the old one.
using SyncFunc = std::function<Status(int fd, const std::string& path)>;
SyncFunc SetSyncFunc(SyncFunc f);

// Writes `data` to a new file at `path` so that a reader, or a crash, finds either the old file
// or the whole new one: a fresh temporary name beside it (".<name>.<tag>-<digits>") gets the
// bytes and `mode` (whatever the umask) and is renamed over `path`. With kSynced the file is
// synced before the rename and the folder after it; kUnsynced leaves both to the system.
enum class Durability { kSynced, kUnsynced };
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                       Durability durability = Durability::kSynced, std::string_view tag = "tmp");

}  // namespace files
}  // namespace base
