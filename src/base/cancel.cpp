/*
 * Pairs a one-way flag with a pipe so that waiters can sleep in poll: the first Cancel sets the
 * flag, then writes one byte that nothing here reads back, so the descriptor stays readable for
 * every waiter.
 */
#include "base/cancel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/duration.h"
#include "base/process.h"

namespace base {

CancelToken::CancelToken() {
  auto pipe = process::MakePipe(/*nonblock=*/true);
  if (!pipe) std::abort();  // out of descriptors at start-up: nothing sensible to do
  read_fd_ = pipe->read.release();
  write_fd_ = pipe->write.release();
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
    const int ms = PollTimeout(deadline);
    if (ms == 0) return Cancelled();
    struct pollfd p = {read_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    // The flag decides the answer, not poll: it is set before the byte is written, so a readable
    // pipe implies it.
    if (n > 0 || Cancelled()) return Cancelled();
    if (n < 0 && errno != EINTR) return Cancelled();
  }
}

}  // namespace base
