#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace base {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace files {

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (!dir.empty() && ::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno(ENOTDIR, "mkdir " + dir);
  }
  // Create the parent first, then this one.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status parent = MkdirAll(trimmed.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator, or a trailing "/." style path: fine if it is a folder.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno(err, "mkdir " + dir);
  }
  return Ok();
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> dist;
  std::string base = dir.empty() ? std::string(".") : dir;
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = base + "/" + std::string(prefix) + std::to_string(dist(rng));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{Fd(fd), std::move(path)};
    last_errno = errno;
    if (last_errno != EEXIST) {
      return Error::FromErrno(last_errno, "open " + base + "/" + std::string(prefix) + "*");
    }
  }
  return Error::FromErrno(last_errno, "open " + base + "/" + std::string(prefix) + "*");
}

Status WriteAll(int fd, std::span<const std::byte> data) {
  const std::byte* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write");
    }
    if (n == 0) return Error("short write");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status WriteAll(int fd, std::string_view data) {
  return WriteAll(fd, std::as_bytes(std::span<const char>(data.data(), data.size())));
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
  return Ok();
}

}  // namespace files
}  // namespace base
