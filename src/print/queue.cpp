#include "print/queue.h"

namespace print {

bool Queue::Put(const Job& job) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || jobs_.size() < capacity_; });
  if (closed_) return false;
  jobs_.push_back(job);
  not_empty_.notify_one();
  return true;
}

std::optional<Job> Queue::Take() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  if (closed_) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  not_full_.notify_one();
  return job;
}

void Queue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    jobs_.clear();
  }
  not_full_.notify_all();
  not_empty_.notify_all();
}

size_t Queue::Waiting() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace print
