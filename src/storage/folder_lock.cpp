#include "storage/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "statusfile/statusfile.h"

namespace storage {
namespace {

constexpr mode_t kTempDirMode = 0750;
constexpr size_t kMaxStatusFile = 64 << 10;
// How long a lock that another process holds is waited for, tried again every kLockRetry:
// print-agent-doctor holds it for a moment when it looks for a running agent.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockRetry = std::chrono::milliseconds(20);

base::Result<base::Fd> OpenDir(const std::string& dir) {
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno(errno, "open " + dir);
  return fd;
}

// flock, again after a signal's interruption.
int Flock(int fd, int op) {
  int r;
  while ((r = ::flock(fd, op)) != 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

base::Result<base::Fd> LockTempDir(const std::string& temp_dir) {
  if (base::Status st = base::files::MkdirAll(temp_dir, kTempDirMode); !st) return st.error();
  auto fd = OpenDir(temp_dir);
  if (!fd) return fd.error();
  // Close-on-exec, so that no printing program outlives the agent with the lock.
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  while (Flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
      return base::Error::FromErrno(err, "lock " + temp_dir);
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  return fd;
}

bool TempDirLocked(const std::string& temp_dir) {
  auto fd = OpenDir(temp_dir);
  if (!fd) return false;
  if (Flock(fd->get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  (void)Flock(fd->get(), LOCK_UN);
  return false;
}

std::optional<pid_t> RunningAgentPid(const std::string& status_file) {
  if (status_file.empty()) return std::nullopt;
  auto text = base::files::ReadRegularFile(status_file, kMaxStatusFile);
  if (!text) return std::nullopt;
  std::optional<statusfile::Written> doc = statusfile::Parse(*text);
  if (!doc || doc->state == "stopped") return std::nullopt;
  const int64_t n = doc->pid;
  if (n <= 0 || n > std::numeric_limits<pid_t>::max()) return std::nullopt;
  const pid_t p = static_cast<pid_t>(n);
  if (p == ::getpid()) return std::nullopt;
  if (::kill(p, 0) != 0 && errno != EPERM) return std::nullopt;
  return p;
}

}  // namespace storage
