#include "print/job_follower.h"

#include <utility>

namespace print {

JobFollower::~JobFollower() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void JobFollower::SetSink(JobEventSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::make_shared<const JobEventSink>(std::move(sink));
  for (Followed& f : adopted_) StartFollowing(std::move(f));
  adopted_.clear();
}

bool JobFollower::On() const {
  std::lock_guard lock(mu_);
  return sink_ != nullptr;
}

void JobFollower::Report(JobEvent event) {
  std::shared_ptr<const JobEventSink> sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink && *sink) (*sink)(std::move(event));
}

void JobFollower::ReportAndFollow(const Job& job, const CupsJob& cups_job) {
  JobEvent e = MakeJobEvent(job.TransferUUID, job.PrinterID, cups_job.state);
  e.JobID = cups_job.id;
  e.Reasons = cups_job.reasons;
  Report(e);
  if (IsFinalCupsJobState(cups_job.state)) return;
  std::lock_guard lock(mu_);
  StartFollowing(
      {std::move(e), std::chrono::steady_clock::now() + CurrentWatchTimings().job_give_up});
}

void JobFollower::Adopt(const Job& job, int cups_job_id) {
  JobEvent e = MakeJobEvent(job.TransferUUID, job.PrinterID, "");
  e.JobID = cups_job_id;
  Followed f{std::move(e), std::chrono::steady_clock::now() + CurrentWatchTimings().job_give_up};
  std::lock_guard lock(mu_);
  if (sink_) {
    StartFollowing(std::move(f));
  } else {
    adopted_.push_back(std::move(f));
  }
}

void JobFollower::StartFollowing(Followed f) {
  followed_.push_back(std::move(f));
  if (running_ || stopping_) return;
  // The last watcher has ended (it left running_ false and no longer takes the lock).
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread(&JobFollower::Run, this);
}

void JobFollower::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, CurrentWatchTimings().job_look, [&] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    const bool more = LookOnce();
    lock.lock();
    if (!more && followed_.empty()) break;
  }
  running_ = false;
}

bool JobFollower::LookOnce() {
  std::vector<Followed> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(followed_);
  }
  // One connection for the whole look, and one question for all the jobs (CupsConnection::Jobs).
  std::vector<int> ids;
  for (const Followed& f : jobs) ids.push_back(f.last.JobID);
  std::vector<base::Result<CupsJob>> found = CupsConnection().Jobs(ids);
  std::vector<Followed> keep;
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < jobs.size(); ++i) {
    Followed& f = jobs[i];
    JobEvent e = f.last;
    e.Reasons.clear();
    bool ended = false;
    base::Result<CupsJob>& job = found[i];
    if (job) {
      e.State = job->state;
      e.Reasons = job->reasons;
      ended = IsFinalCupsJobState(job->state);
    } else if (job.error().Is(base::ErrorKind::kNotFound)) {
      e.State = "unknown";
      e.Reasons = {"job-not-found"};
      ended = true;
    }
    if (!ended && now >= f.give_up_at) {
      e.State = "unknown";
      e.Reasons = {"job-not-ended"};
      ended = true;
    }
    // CUPS not answering this time: nothing new to say.
    if (!e.State.empty() && e.State != f.last.State) {
      Report(e);
      f.last = std::move(e);
    }
    if (!ended) keep.push_back(std::move(f));
  }
  std::lock_guard lock(mu_);
  for (Followed& f : keep) followed_.push_back(std::move(f));
  return !followed_.empty();
}

}  // namespace print
