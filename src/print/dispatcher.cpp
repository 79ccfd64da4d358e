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
#include "print/job_options.h"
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
  // Before the worker has checked the job's options: nothing ignored yet.
  reports.Report(MakeJobEvent(job.TransferUUID, job.PrinterID, "queued"));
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
      reports_(std::make_unique<JobFollower>()),
      capabilities_(std::make_shared<CapabilitiesHolder>()) {}

void Dispatcher::SetCapabilities(CapabilitiesSource source) {
  std::lock_guard lock(capabilities_->mu);
  capabilities_->source = std::move(source);
}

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
    workers_.emplace_back(worker, system_name, std::ref(q), print_, reports_.get(), capabilities_);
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

bool JobEventsRequested() {
  return g_events_requested;
}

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

base::Status ApplyJobOptions(Job& job, const std::optional<Capabilities>& capabilities) {
  CheckedOptions checked =
      CheckJobOptions(capabilities.value_or(Capabilities{}), job.RequestedOptions);
  if (!checked.refusal.empty()) return base::Error(checked.refusal);
  if (!checked.reasons.empty()) {
    std::string reasons;
    for (const std::string& r : checked.reasons) reasons += (reasons.empty() ? "" : "; ") + r;
    base::log::Print(fmt::format("print: options ignored for transfer {}: {}",
                                 base::text::EscapeControls(job.TransferUUID),
                                 base::text::EscapeControls(reasons)));
  }
  job.IgnoredOptions = checked.ignored;
  if (!job.CopiesAsked && checked.copies) job.Copies = *checked.copies;
  if (isOfficeDoc(fileExt(job.FilePath))) {
    // LibreOffice prints it, and takes none of these.
    for (size_t i = 1; i < checked.lp_args.size(); i += 2) {
      const std::string& arg = checked.lp_args[i];
      job.IgnoredOptions.push_back(arg.starts_with("media-col=") ? std::string(kMediaSource)
                                                                 : arg.substr(0, arg.find('=')));
    }
    return base::Ok();
  }
  job.Options = checked.lp_args;
  if (checked.orientation) job.Landscape = false;
  return base::Ok();
}

void worker(const std::string& system_name, Queue& queue, const PrintFunc& print,
            JobFollower* reports, std::shared_ptr<CapabilitiesHolder> capabilities) {
  while (std::optional<Job> job = queue.Take()) {
    base::Status st = base::Ok();
    if (!job->RequestedOptions.empty()) {
      // Against what the printer can do now, just before it prints.
      std::optional<Capabilities> caps;
      if (capabilities) {
        std::function<std::optional<Capabilities>(const Job&)> source;
        {
          std::lock_guard lock(capabilities->mu);
          source = capabilities->source;
        }
        if (source) caps = source(*job);
      }
      if (!caps) {
        // Nothing told yet (a job recovered at start-up, before any connection): the queue is
        // asked directly, as printing will resolve it.
        const std::string queue =
            job->ExactQueue ? job->SystemName : resolveCUPSPrinter(job->SystemName);
        if (auto details = CupsConnection().Details(queue)) caps = details->capabilities;
      }
      st = ApplyJobOptions(*job, caps);
      if (!st) cleanup(*job);  // as after a failed print attempt
    }
    if (st) st = print(*job);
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
