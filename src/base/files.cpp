/*
 * Creates, reads, writes, renames and syncs files through POSIX calls, turning failures into
 * errors that mostly carry the errno and the path. WriteFileAtomic ties the pieces together:
 * CreateTemp makes a file beside the target, WriteAll fills it, Sync flushes it, a rename
 * publishes it and SyncDir makes the new name durable. Sync and SyncDir share one replaceable
 * function, and two flags switch exclusive renames and early writeback off; these are plain
 * globals without a lock.
 */
#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/path.h"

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
  // "/a/b/" has been trimmed to "/a/b", so the parent is "/a"; there the slash is at 0 and the
  // recursion ends, as it does for a relative name without a slash.
  size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status parent = MkdirAll(trimmed.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the stat below overwrites errno, and the caller should see why mkdir failed.
    int err = errno;
    // Lost a race with another creator, or a trailing "/." style path: fine if it is a folder.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno(err, "mkdir " + dir);
  }
  return Ok();
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode) {
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> dist;
  std::string base = dir.empty() ? std::string(".") : dir;
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = base + "/" + std::string(prefix) + std::to_string(dist(rng));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{Fd(fd), std::move(path)};
    last_errno = errno;
    if (last_errno != EEXIST) {
      return Error::FromErrno(last_errno, "open " + base + "/" + std::string(prefix) + "*");
    }
  }
  // Reached only when all 10000 names tried were taken, so the error is EEXIST.
  return Error::FromErrno(last_errno, "open " + base + "/" + std::string(prefix) + "*");
}

Status WriteAll(int fd, std::span<const std::byte> data) {
  const std::byte* p = data.data();
  size_t left = data.size();
  // write may take only part of the data, so the rest is offered again from where it stopped.
  // Empty data succeeds without a call.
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
  return ReadAll(fd.get(), path);
}

Result<Fd> OpenNoFollow(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  return fd;
}

namespace {

// Uses the largest unit that divides evenly: 1048576 gives "1 MiB", 65536 "64 KiB", 1536 "1536
// bytes". Zero divides by everything, hence the n > 0 tests that send it to "0 bytes".
std::string SizeText(size_t n) {
  if (n > 0 && n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n > 0 && n % (1 << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

Result<std::string> ReadAll(int fd, const std::string& path, size_t max_size) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after the append, so `out` can pass the limit by up to one buffer before the read is
    // refused; exactly max_size bytes are accepted.
    if (out.size() > max_size) return Error("file is larger than " + SizeText(max_size));
  }
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  // Opening a folder read-only succeeds, so it has to be caught here to get its own error instead
  // of "not a regular file".
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "read " + path);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  // Refuses early, before any data is read. The size is only a snapshot, so ReadAll enforces the
  // same limit again on the bytes it really gets.
  if (static_cast<uintmax_t>(st.st_size) > max_size) {
    return Error("file is larger than " + SizeText(max_size) + " (" + std::to_string(st.st_size) +
                 " bytes)");
  }
  return ReadAll(fd.get(), path, max_size);
}

bool IsLinkRefused(int err) {
  return err == ELOOP || err == EMLINK;
}

namespace {
bool g_exclusive_rename = true;  // tests only turn it off
}  // namespace

void SetExclusiveRenameForTesting(bool available) {
  g_exclusive_rename = available;
}

bool NoExclusiveRename(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP;
}

Status RenameIfFree(const std::string& from, const std::string& to) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link counts as a taken name even when its target is
  // gone. Only ENOENT shows that the name is free; other failures leave that unknown and are
  // returned.
  if (::lstat(to.c_str(), &st) == 0) return Error::FromErrno(EEXIST, "rename " + from + " " + to);
  if (errno != ENOENT) return Error::FromErrno(errno, "rename " + from + " " + to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + from + " " + to);
  }
  return Ok();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // ENOTSUP is one of the codes NoExclusiveRename accepts, so callers take the same path as on a
  // real volume of that kind.
  if (!g_exclusive_rename) return Error::FromErrno(ENOTSUP, "rename " + from + " " + to);
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return Ok();
  const int err = errno;
  if (err != ENOTSUP && err != EINVAL) return Error::FromErrno(err, "rename " + from + " " + to);
#elif defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  const int err = errno;
  // ENOSYS means the kernel lacks the call and EINVAL that the file system rejects the flag; both
  // go on to the hard link. Anything else, EEXIST above all, is the final answer.
  if (err != ENOSYS && err != EINVAL) return Error::FromErrno(err, "rename " + from + " " + to);
#endif
  // A file system without an exclusive rename: a new link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + from + " " + to);
  }
  (void)Remove(from);
  // A failed removal is not reported: `to` already exists, and `from` merely remains as a second
  // name for the same file.
  return Ok();
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove " + path);
  return Ok();
}

namespace {

Status SystemSync(int fd, const std::string& path) {
#ifdef __APPLE__
  // fsync only hands the data to the drive, which may keep it in its cache; F_FULLFSYNC asks
  // the drive to flush. Some file systems (network, FAT) refuse it: fall back to fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return Ok();
#endif
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A folder on some file systems cannot be synced at all; that says nothing about its data.
    return Error::FromErrno(errno, "sync " + path);
  }
  return Ok();
}

// A function-local static is built on first use, so a sync made during static initialisation still
// finds a callable.
SyncFunc& CurrentSync() {
  static SyncFunc f = SystemSync;
  return f;
}
bool g_system_sync = true;

}  // namespace

SyncFunc SetSyncFunc(SyncFunc f) {
  SyncFunc old = std::move(CurrentSync());
  // Must come before `f` is moved from below, since a moved-from std::function no longer tells
  // whether it held a target.
  g_system_sync = !f;
  CurrentSync() = f ? std::move(f) : SyncFunc(SystemSync);
  return old;
}

Status Sync(int fd, const std::string& path) {
  return CurrentSync()(fd, path);
}

Status SyncDir(const std::string& dir) {
  const std::string d = dir.empty() ? std::string(".") : dir;
  Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "sync " + d);
  // Goes through Sync, so a function set by SetSyncFunc sees folders as well as files.
  Status st = Sync(fd.get(), d);
  // Some file systems do not sync folders (EINVAL): there is nothing more that can be done.
  if (!st && st.error().sys_errno() == EINVAL) return Ok();
  return st;
}

void StartWriteback(int fd, off_t offset, off_t len) {
  if (!g_system_sync) return;
#ifdef __linux__
  (void)::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)len;
#endif
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       Durability durability, std::string_view tag) {
  const bool synced = durability == Durability::kSynced;
  const std::string dir = path::Dir(path);
  auto temp = CreateTemp(
      dir, "." + std::string(path::LastElement(path)) + "." + std::string(tag) + "-", mode);
  if (!temp) return temp.error();
  Status st = WriteAll(temp->fd.get(), data);
  // open applied the umask: mode 0644 under umask 077 gave 0600. fchmod sets the exact bits before
  // the file gets its final name.
  if (st && ::fchmod(temp->fd.get(), mode) != 0)
    st = Error::FromErrno(errno, "chmod " + temp->path);
  // Flushed before the rename; otherwise a crash could leave the final name pointing at a file
  // whose bytes never reached the disk.
  if (st && synced) st = Sync(temp->fd.get(), temp->path);
  temp->fd.Reset();
  if (st && ::rename(temp->path.c_str(), path.c_str()) != 0) {
    st = Error::FromErrno(errno, "rename " + temp->path + " " + path);
  }
  if (!st) {
    (void)Remove(temp->path);
    return st;
  }
  // The rename has already happened, so an error from SyncDir means the new content is in place
  // but its name may not survive a crash.
  return synced ? SyncDir(dir) : Ok();
}

}  // namespace files
}  // namespace base
