// A bounded first-in-first-out queue of Jobs between the connection and one print worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/cancel.h"
#include "base/files.h"
#include "print/job.h"

namespace print {

class Queue {
 public:
  static constexpr size_t kCapacity = 32;  // jobs waiting; the one being printed is not counted

  explicit Queue(size_t capacity = kCapacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Copies the job in, waiting while `capacity` jobs are waiting. Returns false (and drops the
  // job) only when the queue has been closed.
  bool Put(const Job& job);

  // The same, except that a set token also ends the wait for room: false then too, and the job
  // is not put.
  bool Put(const Job& job, const base::CancelToken& token);

  // The oldest waiting job, waiting while there is none; nullopt once the queue is closed.
  std::optional<Job> Take();

  // Wakes every waiter; afterwards Put drops and Take returns nullopt. Waiting jobs are dropped.
  void Close();

  size_t Waiting() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Job> jobs_;
  bool closed_ = false;

  // A putter that may be cancelled waits in poll on the token and on this pipe, which Take and
  // Close write a byte to while such a putter waits. Made at the first such wait.
  void WakePutters();  // with mu_ held
  base::Fd room_r_, room_w_;
  size_t putters_waiting_ = 0;
};

}  // namespace print
