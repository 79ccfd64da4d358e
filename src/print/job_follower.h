// The reports on a dispatcher's jobs (print/job_events.h): where they go, and the following of
// the CUPS jobs that lp and lpr made until they end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "print/cups_status.h"
#include "print/job.h"
#include "print/job_events.h"

namespace print {

// True for a job that waits for someone: held by CUPS ("pending-held"), stopped while printing
// ("processing-stopped"), or pending on a stopped queue ("printer-stopped").
bool JobWaits(std::string_view state, const std::vector<std::string>& reasons);

// How long after a look the next one comes for a job: WatchTimings::job_look while it moves; for
// one that has waited `waited`, a quarter of that, from job_look up to job_look_max (with the
// program's timings: every second at first, once a minute after four minutes).
std::chrono::nanoseconds JobLookInterval(bool waits, std::chrono::nanoseconds waited,
                                         const WatchTimings& timings);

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
  // at it (JobLookInterval after the last look) and reports each new state, until a final one,
  // CUPS no longer knowing the job ("unknown", "job-not-found"), or WatchTimings::job_give_up
  // after now ("unknown", "job-not-ended"). One look asks about every job followed, so the looks
  // come as often as the job that moves most needs them.
  void ReportAndFollow(const Job& job, const CupsJob& cups_job);

  // A CUPS job made before a stop (found for a recovered job): followed, and its state reported,
  // from the time a sink is set; at once when one is set already.
  void Adopt(const Job& job, int cups_job_id);

 private:
  using Clock = std::chrono::steady_clock;
  struct Followed {
    JobEvent last;  // the last event reported; its State is "" before the first
    Clock::time_point give_up_at;
    bool waits = false;               // JobWaits of the last state seen
    Clock::time_point waiting_since;  // when it started to wait, while it waits
  };

  void StartFollowing(Followed f);  // with mu_ held
  void Run();
  // One look at every job followed; returns false when none is left.
  bool LookOnce();
  // When the next look is due after one at `now`: the soonest that a job followed needs. With
  // mu_ held.
  Clock::time_point NextLook(Clock::time_point now) const;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<const JobEventSink> sink_;
  std::vector<Followed> followed_;
  std::vector<Followed> adopted_;  // waiting for a sink
  std::thread thread_;
  Clock::time_point next_look_;  // of the running watcher
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace print
