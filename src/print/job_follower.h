// The reports on a dispatcher's jobs (print/job_events.h): where they go, and the following of
// the CUPS jobs that lp and lpr made until they end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "print/cups_status.h"
#include "print/job.h"
#include "print/job_events.h"

namespace print {

class JobFollower {
 public:
  JobFollower() = default;
  ~JobFollower();  // stops following and joins the watcher's thread
  JobFollower(const JobFollower&) = delete;
  JobFollower& operator=(const JobFollower&) = delete;

  // Sets (or replaces) the sink. At the first call, the CUPS jobs put aside by Adopt are followed,
  // their state at the next look reported.
  void SetSink(JobEventSink sink);
  bool On() const;

  // Hands the event to the sink; nothing without one.
  void Report(JobEvent event);

  // Reports the job's CUPS state and, unless it is final, follows the job: a watcher thread looks
  // at it once every WatchTimings::job_look and reports each new state, until a final one, CUPS no
  // longer knowing the job ("unknown", "job-not-found"), or WatchTimings::job_give_up after now
  // ("unknown", "job-not-ended").
  void ReportAndFollow(const Job& job, const CupsJob& cups_job);

  // A CUPS job made before a stop (found for a recovered job): followed, and its state reported,
  // from the time a sink is set; at once when one is set already.
  void Adopt(const Job& job, int cups_job_id);

 private:
  struct Followed {
    JobEvent last;  // the last event reported; its State is "" before the first
    std::chrono::steady_clock::time_point give_up_at;
  };

  void StartFollowing(Followed f);  // with mu_ held
  void Run();
  // One look at every job followed; returns false when none is left.
  bool LookOnce();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<const JobEventSink> sink_;
  std::vector<Followed> followed_;
  std::vector<Followed> adopted_;  // waiting for a sink
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace print
