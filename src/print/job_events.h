// What print workers and the CUPS watchers report about jobs and printers, for a connection
// that asked for such reports. Nothing here runs, queries CUPS or starts a thread until a sink
// is given: an agent whose server asks for no report behaves as if this did not exist.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoped_override.h"

namespace print {

// One observed state of a job. The field names follow the report's members.
struct JobEvent {
  std::string TransferUUID;  // from the Job
  std::string PrinterID;     // from the Job; "" when none
  // "queued" (on the agent's own queue); the IPP job states as CUPS reports them: "pending",
  // "pending-held", "processing", "processing-stopped", "canceled", "aborted", "completed";
  // "failed" (not handed to CUPS), "submitted" (handed on, not followed) or "unknown" (no longer
  // followed; Reasons says why: "job-not-found" or "job-not-ended").
  std::string State;
  int JobID = 0;                     // the CUPS job number; 0 when none
  std::vector<std::string> Reasons;  // IPP job-state-reasons without "none"
  std::string Error;  // with "failed": the error text of the worker's log line; else ""
  std::vector<std::string> IgnoredOptions;  // from the Job
};

// The event of one state of a transfer's job, as every maker of job events builds it: no CUPS
// job number and no reasons yet; `error` with "failed" and "rejected".
inline JobEvent MakeJobEvent(std::string_view transfer_uuid, std::string_view printer_id,
                             std::string_view state, std::string_view error = {}) {
  JobEvent e;
  e.TransferUUID = transfer_uuid;
  e.PrinterID = printer_id;
  e.State = state;
  e.Error = error;
  return e;
}

// Called from print workers and the job watcher's thread, never from the connection's: it must
// be safe to call from any thread, and quick (it hands the event on; it never writes a socket).
using JobEventSink = std::function<void(JobEvent)>;

// One look at a configured printer's CUPS queue.
struct PrinterEvent {
  std::string PrinterID;
  std::string Queue;       // the CUPS queue the system name resolves to, as printing resolves it
  std::string State;       // "idle", "processing", "stopped", or "unknown" (with Error)
  bool Accepting = false;  // printer-is-accepting-jobs
  std::vector<std::string> Reasons;  // printer-state-reasons without "none"
  std::string Message;               // printer-state-message; "" when none
  std::string Error;                 // only with State "unknown": why CUPS could not say
};

bool operator==(const PrinterEvent& a, const PrinterEvent& b);

using PrinterEventSink = std::function<void(PrinterEvent)>;

// A configured printer to watch: its id on the server and its configured system name.
struct WatchedPrinter {
  std::string PrinterID;
  std::string SystemName;
  bool ExactQueue = false;  // SystemName is the queue's exact name (a printer found in CUPS)
};

// Starts (or restarts, with a new list and sink) the process's printer watcher, on a thread of
// its own: a first look at once gives one event per printer, in the list's order; then, every
// WatchTimings::printer_look, an event for each printer whose event differs from the last one
// it gave. The sink is called on the watcher's thread only. Never blocks on CUPS.
void WatchPrinters(std::vector<WatchedPrinter> printers, PrinterEventSink sink);

// Stops the printer watcher without waiting for its thread (a look at CUPS under way ends by
// itself); the sink is not called once this returns.
// Does nothing when none runs.
void StopWatchingPrinters();

// How often the watchers look at CUPS, and how long a job is followed. Constants of the program;
// only tests change them.
struct WatchTimings {
  std::chrono::nanoseconds job_look = std::chrono::seconds(1);
  std::chrono::nanoseconds printer_look = std::chrono::seconds(5);
  std::chrono::nanoseconds job_give_up = std::chrono::hours(24);  // then "unknown"
  // A job that waits (held, or on a stopped queue) is looked at less often the longer it
  // waits, down to once every job_look_max (JobLookInterval).
  std::chrono::nanoseconds job_look_max = std::chrono::minutes(1);
};

const WatchTimings& CurrentWatchTimings();

// For tests only: replaces the timings until the guard goes out of scope. Set it before any
// watcher starts.
class ScopedWatchTimingsForTesting : public base::ScopedOverride<WatchTimings> {
 public:
  explicit ScopedWatchTimingsForTesting(const WatchTimings& timings);
};

}  // namespace print
