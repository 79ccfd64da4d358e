/*
 * Hands jobs from putters to a taker in order, with one mutex over the list, the closed flag and
 * the count of waiting putters. A put without a token sleeps on a condition variable; one with a
 * token sleeps in poll, since a condition variable cannot watch the token's descriptor. Take and
 * Close therefore signal both kinds of waiter, and a woken waiter checks the state again before it
 * acts.
 */
#include "print/queue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/process.h"

namespace print {
namespace {

// Empties the pipe. The read end must be non-blocking, or the last read would hang instead of
// ending the loop.
void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

bool Queue::Put(const Job& job) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || jobs_.size() < capacity_; });
  if (closed_) return false;
  jobs_.push_back(job);
  not_empty_.notify_one();
  return true;
}

bool Queue::Put(const Job& job, const base::CancelToken& token) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return false;
    if (jobs_.size() < capacity_) {
      jobs_.push_back(job);
      not_empty_.notify_one();
      if (jobs_.size() < capacity_) WakePutters();  // room for another waiting putter too
      return true;
    }
    if (token.Cancelled()) return false;
    if (!room_r_.valid()) {
      auto pipe = base::process::MakePipe(/*nonblock=*/true);
      if (!pipe) {
        // No pipe to wait on: wait for room as an uncancellable put does.
        not_full_.wait(lock, [&] { return closed_ || jobs_.size() < capacity_; });
        continue;
      }
      room_r_ = std::move(pipe->read);
      room_w_ = std::move(pipe->write);
    }
    // Counted before the lock is released: a Take that comes between the unlock and poll then
    // writes its byte, which stays in the pipe and makes poll return at once.
    ++putters_waiting_;
    lock.unlock();
    pollfd p[2] = {{room_r_.get(), POLLIN, 0}, {token.fd(), POLLIN, 0}};
    (void)::poll(p, 2, -1);  // EINTR or not, everything is checked again below
    Drain(room_r_.get());
    lock.lock();
    --putters_waiting_;
  }
}

void Queue::WakePutters() {
  if (putters_waiting_ == 0 || !room_w_.valid()) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(room_w_.get(), &byte, 1);  // a full pipe wakes them too
}

std::optional<Job> Queue::Take() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  if (closed_) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  not_full_.notify_one();
  WakePutters();
  return job;
}

void Queue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    jobs_.clear();
    WakePutters();
  }
  not_full_.notify_all();
  not_empty_.notify_all();
}

size_t Queue::Waiting() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace print
