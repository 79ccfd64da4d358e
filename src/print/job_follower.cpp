/*
 * Follows CUPS jobs until they end and hands each state change it sees to a sink. Jobs enter a
 * shared list through ReportAndFollow or Adopt; StartFollowing starts the watcher thread when none
 * runs, and the thread ends once the list is empty. Run sleeps until next_look_, then LookOnce
 * takes the list, asks CUPS, reports and puts the unfinished jobs back. mu_ guards the lists, the
 * sink pointer and the thread's flags, and is released while CUPS is asked or the sink runs.
 */
#include "print/job_follower.h"

#include <algorithm>
#include <utility>

namespace print {

bool JobWaits(std::string_view state, const std::vector<std::string>& reasons) {
  if (state == "pending-held" || state == "processing-stopped") return true;
  return state == "pending" &&
         std::find(reasons.begin(), reasons.end(), "printer-stopped") != reasons.end();
}

std::chrono::nanoseconds JobLookInterval(bool waits, std::chrono::nanoseconds waited,
                                         const WatchTimings& timings) {
  if (!waits) return timings.job_look;
  // std::clamp needs an upper bound no lower than its lower one, even when job_look exceeds
  // job_look_max.
  const std::chrono::nanoseconds most = std::max(timings.job_look, timings.job_look_max);
  // With the program's timings, 40 s of waiting gives 10 s, and 2 s gives 1 s rather than half a
  // second.
  return std::clamp(waited / 4, timings.job_look, most);
}

JobFollower::~JobFollower() {
  {
    // Setting the flag under mu_ keeps the watcher from missing the wake-up. The lock must be
    // released before the join, because Run needs it to finish.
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
    // This copy keeps the sink alive if SetSink replaces it during the call.
    sink = sink_;
  }
  if (sink && *sink) (*sink)(std::move(event));
}

void JobFollower::ReportAndFollow(const Job& job, const CupsJob& cups_job) {
  JobEvent e = MakeJobEvent(job.TransferUUID, job.PrinterID, cups_job.state);
  e.IgnoredOptions = job.IgnoredOptions;
  e.JobID = cups_job.id;
  e.Reasons = cups_job.reasons;
  Report(e);
  if (IsFinalCupsJobState(cups_job.state)) return;
  const Clock::time_point now = Clock::now();
  const bool waits = JobWaits(cups_job.state, cups_job.reasons);
  std::lock_guard lock(mu_);
  StartFollowing({std::move(e), now + CurrentWatchTimings().job_give_up, waits, now});
}

void JobFollower::Adopt(const Job& job, int cups_job_id) {
  // The empty state differs from whatever CUPS answers, so the first look reports it.
  JobEvent e = MakeJobEvent(job.TransferUUID, job.PrinterID, "");
  e.IgnoredOptions = job.IgnoredOptions;
  e.JobID = cups_job_id;
  Followed f{std::move(e), Clock::now() + CurrentWatchTimings().job_give_up, false, {}};
  std::lock_guard lock(mu_);
  if (sink_) {
    StartFollowing(std::move(f));
  } else {
    adopted_.push_back(std::move(f));
  }
}

void JobFollower::StartFollowing(Followed f) {
  followed_.push_back(std::move(f));
  // A new job is looked at one job_look from now, however long the others wait.
  const Clock::time_point first_look = Clock::now() + CurrentWatchTimings().job_look;
  if (running_) {
    // During a look next_look_ is already past, so nothing changes here; NextLook then counts the
    // new job.
    if (first_look < next_look_) {
      next_look_ = first_look;
      wake_.notify_all();
    }
    return;
  }
  if (stopping_) return;
  // The last watcher has ended (it left running_ false and no longer takes the lock).
  if (thread_.joinable()) thread_.join();
  running_ = true;
  next_look_ = first_look;
  thread_ = std::thread(&JobFollower::Run, this);
}

JobFollower::Clock::time_point JobFollower::NextLook(Clock::time_point now) const {
  const WatchTimings& timings = CurrentWatchTimings();
  std::chrono::nanoseconds soonest = std::max(timings.job_look, timings.job_look_max);
  for (const Followed& f : followed_) {
    soonest = std::min(soonest, JobLookInterval(f.waits, now - f.waiting_since, timings));
  }
  return now + soonest;
}

void JobFollower::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The time of the next look may come nearer while this waits (a job added).
    while (!stopping_ && Clock::now() < next_look_) wake_.wait_until(lock, next_look_);
    if (stopping_) break;
    lock.unlock();
    const bool more = LookOnce();
    lock.lock();
    // A job may have been added after LookOnce returned, while running_ was still true and no new
    // thread was started, so the list is checked again under the lock.
    if (!more && followed_.empty()) break;
    next_look_ = NextLook(Clock::now());
  }
  running_ = false;
}

bool JobFollower::LookOnce() {
  std::vector<Followed> jobs;
  {
    std::lock_guard lock(mu_);
    // Jobs added during the look land in the emptied list and are kept.
    jobs.swap(followed_);
  }
  // One connection for the whole look, and one question for all the jobs (CupsConnection::Jobs).
  std::vector<int> ids;
  for (const Followed& f : jobs) ids.push_back(f.last.JobID);
  std::vector<base::Result<CupsJob>> found = CupsConnection().Jobs(ids);
  std::vector<Followed> keep;
  const Clock::time_point now = Clock::now();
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
      // Waiting from the look that first saw this state of waiting.
      const bool waits = JobWaits(job->state, job->reasons);
      // Going from "pending-held" to "processing-stopped" restarts the wait, and with it the short
      // intervals.
      if (waits && (!f.waits || job->state != f.last.State)) f.waiting_since = now;
      f.waits = waits;
    } else if (job.error().Is(base::ErrorKind::kNotFound)) {
      e.State = "unknown";
      e.Reasons = {"job-not-found"};
      ended = true;
    }
    // This also ends a job for which CUPS gives no answer, but leaves a final state just seen
    // alone.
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
