#include "print/dispatcher.h"

#include <fmt/core.h>

#include <atomic>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "print/cups_status.h"
#include "print/filetypes.h"
#include "print/job_follower.h"
#include "print/print_cups.h"
#include "print/queue.h"
#include "statusfile/statusfile.h"

namespace print {

namespace {

// The job name lp and lpr give a job: its file's base name.
std::string CupsJobName(const Job& job) {
  return std::string(base::path::LastElement(job.FilePath));
}

void ReportQueued(JobFollower& reports, const Job& job) {
  if (!reports.On()) return;
  JobEvent e = MakeJobEvent(job.TransferUUID, job.PrinterID, "queued");
  e.IgnoredOptions = job.IgnoredOptions;
  reports.Report(std::move(e));
}

// After a print attempt: its outcome, and the CUPS job to follow when lp or lpr made one.
void ReportOutcome(JobFollower& reports, const Job& job, const base::Status& st) {
  JobEvent e;
  e.TransferUUID = job.TransferUUID;
  e.PrinterID = job.PrinterID;
  e.IgnoredOptions = job.IgnoredOptions;
  if (!st) {
    e.State = "failed";
    e.Error = st.error().message();
  } else if (!isOfficeDoc(fileExt(job.FilePath))) {
    // lp or lpr took it: CUPS has the job under the file's name, newest first.
    base::Result<std::vector<CupsJob>> found = FindCupsJobs(CupsJobName(job));
    if (found && !found->empty()) {
      reports.ReportAndFollow(job, found->front());
      return;
    }
    e.State = "submitted";
  } else {
    e.State = "submitted";  // soffice prints it: its CUPS job cannot be told apart
  }
  reports.Report(std::move(e));
}

}  // namespace

Dispatcher::Dispatcher(PrintFunc print)
    : print_(print ? std::move(print) : PrintFunc(doPrint)),
      reports_(std::make_unique<JobFollower>()) {}

Dispatcher::~Dispatcher() {
  for (auto& [name, queue] : queues) queue->Close();
  for (std::thread& t : workers_) t.join();
}

Queue& Dispatcher::getOrCreate(const std::string& system_name) {
  auto it = queues.find(system_name);
  if (it != queues.end()) return *it->second;

  Queue& q = *queues.emplace(system_name, std::make_unique<Queue>()).first->second;
  try {
    // The worker gets its own copy of the name and the print function; it never sees the map.
    workers_.emplace_back(worker, system_name, std::ref(q), print_, reports_.get());
  } catch (const std::system_error& e) {
    // Out of threads: a queue without a worker would hold its jobs for ever.
    base::log::Fatal(
        fmt::format("print: start worker for {}: {}", base::text::Quote(system_name), e.what()));
  }
  return q;
}

// A job is counted as queued before the put: once it is in, its worker may finish it at once.
void Dispatcher::Enqueue(const Job& job) {
  statusfile::JobQueued();
  ReportQueued(*reports_, job);
  if (!getOrCreate(job.SystemName).Put(job)) statusfile::JobWithdrawn();
}

bool Dispatcher::Enqueue(const Job& job, const base::CancelToken& token) {
  statusfile::JobQueued();
  ReportQueued(*reports_, job);
  if (getOrCreate(job.SystemName).Put(job, token)) return true;
  statusfile::JobWithdrawn();
  return false;
}

namespace {
std::atomic<bool> g_events_requested{false};
}  // namespace

void Dispatcher::SetJobEventSink(JobEventSink sink) {
  g_events_requested = true;
  reports_->SetSink(std::move(sink));
}

bool JobEventsRequested() { return g_events_requested; }

bool Dispatcher::EnqueueRecovered(const Job& job, int* cups_job) {
  if (cups_job) *cups_job = 0;
  // Where CUPS cannot be asked the job is printed again: at least once rather than not at all.
  base::Result<std::vector<CupsJob>> found =
      cups_unreachable_ ? base::Result<std::vector<CupsJob>>(base::Error("not asked"))
                        : FindCupsJobs(CupsJobName(job));
  if (!found) cups_unreachable_ = true;
  if (!found || found->empty()) {
    Enqueue(job);
    return true;
  }
  const int id = found->front().id;
  if (cups_job) *cups_job = id;
  if (!job.Record.empty()) (void)base::files::Remove(job.Record);
  cleanup(job);
  if (!job.TransferUUID.empty()) reports_->Adopt(job, id);
  return false;
}

void worker(const std::string& system_name, Queue& queue, const PrintFunc& print,
            JobFollower* reports) {
  while (std::optional<Job> job = queue.Take()) {
    base::Status st = print(*job);
    statusfile::JobDone(bool(st));
    if (!st) {
      base::log::Print(fmt::format("print: error printing to {}: {}",
                                   base::text::Quote(system_name), st.error().message()));
    }
    // The attempt is over, whatever its outcome: the job is not to be recovered.
    if (!job->Record.empty()) (void)base::files::Remove(job->Record);
    if (reports != nullptr && reports->On()) ReportOutcome(*reports, *job, st);
  }
}

}  // namespace print
