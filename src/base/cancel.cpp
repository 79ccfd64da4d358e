#include "base/cancel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/process.h"

namespace base {
namespace {

void SetNonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Close-on-exec from the start where the system allows it, else before any child is spawned.
int MakePipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  auto no_spawns = process::HoldSpawns();
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

}  // namespace

CancelToken::CancelToken() {
  int fds[2];
  if (MakePipe(fds) != 0) std::abort();  // out of descriptors at start-up: nothing sensible to do
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  SetNonblock(read_fd_);
  SetNonblock(write_fd_);
}

CancelToken::~CancelToken() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void CancelToken::Cancel() noexcept {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  int saved = errno;  // may run inside a signal handler
  char byte = 1;
  while (::write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

Error CancelToken::Err() { return Error("context canceled", ErrorKind::kCanceled); }

bool CancelToken::WaitFor(std::chrono::nanoseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  if (Cancelled()) return true;
  if (timeout <= std::chrono::nanoseconds::zero()) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Cancelled();
    int ms = left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
    struct pollfd p = {read_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0 || Cancelled()) return Cancelled();
    if (n < 0 && errno != EINTR) return Cancelled();
  }
}

}  // namespace base
