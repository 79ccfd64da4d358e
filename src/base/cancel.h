// The run's cancellation token: set once (from any thread or a signal handler), never cleared.
//
// Waiters poll `fd()`: a pipe whose read end becomes readable, and stays readable, once the
// token is set. That lets a reconnect wait, a TCP connect and a TLS handshake all wake at once
// without a polling loop.
#pragma once

#include <atomic>
#include <chrono>

#include "base/error.h"

namespace base {

class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Async-signal-safe: an atomic exchange and one write(2).
  void Cancel() noexcept;
  bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Readable once the token is set.
  int fd() const noexcept { return read_fd_; }

  // "context canceled", of kind kCanceled.
  static Error Err();

  // Waits until `timeout` has passed or the token is set. Returns true when the token is set.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  std::atomic<bool> cancelled_{false};
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace base
