// The registry of print queues: one bounded queue and one worker thread per system name.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "print/capabilities.h"
#include "print/job.h"
#include "print/job_events.h"

namespace print {

// Where the workers look up a printer's capabilities (Dispatcher::SetCapabilities).
struct CapabilitiesHolder {
  std::mutex mu;
  std::function<std::optional<Capabilities>(const Job&)> source;
};

// What a worker does with a job; doPrint in production, a recorder in tests.
using PrintFunc = std::function<base::Status(const Job&)>;

class Queue;        // bounded FIFO of Jobs, capacity 32 (print/queue.h)
class JobFollower;  // where reports go, and the CUPS jobs followed (print/job_follower.h)

class Dispatcher {
 public:
  // NewDispatcher: no queues yet. `print` runs on the workers; nullptr means doPrint.
  explicit Dispatcher(PrintFunc print = nullptr);

  // Nothing in the agent ends a Dispatcher while it runs: the process exits with its workers
  // still running. Destroying one (tests do) closes every queue, drops the jobs still waiting,
  // and joins the workers, which first finish the job they are printing.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The queue for `system_name`; the first call creates it and starts its worker.
  // Only one thread (the connection's) may call getOrCreate and Enqueue: the map has no lock.
  Queue& getOrCreate(const std::string& system_name);

  // Puts the job on its system name's queue, waiting while 32 jobs are waiting there.
  void Enqueue(const Job& job);

  // The same, except that a set token ends the wait for room: false then, and the job is not
  // on any queue (its file stays where it is). True once the job is on its queue.
  bool Enqueue(const Job& job, const base::CancelToken& token);

  // Turns on the reports on jobs, for the life of the dispatcher (a later call replaces the sink):
  // from then on Enqueue reports "queued" before the put, the workers report each print attempt's
  // outcome, and the CUPS jobs that lp and lpr made are followed until they end (at most one
  // look at CUPS a second, on a thread that runs only while a job is followed). Without a call,
  // no report is made, CUPS is never asked and no thread is added. Any thread may call it.
  void SetJobEventSink(JobEventSink sink);

  // Where the workers find a printer's current capabilities when a job asks for options (by
  // its printer id; none when unknown, and then the job's CUPS queue is asked directly). Any
  // thread may call it; a later call replaces it.
  using CapabilitiesSource = std::function<std::optional<Capabilities>(const Job&)>;
  void SetCapabilities(CapabilitiesSource source);

  // For a job recovered at start-up (storage.resume_print_jobs): when CUPS already holds a job
  // of this user named after the job's file, the print attempt before the stop went through, so
  // the job is not queued again: false, its record is removed and its file treated as printed
  // (removed when the job asks for Cleanup); that CUPS job is reported and followed once a sink
  // is set. Otherwise, and when CUPS cannot be asked, Enqueue(job) and true. `cups_job`, when
  // given, receives the CUPS job number found (0 when queued).
  // Once CUPS could not be asked, later recovered jobs are queued without asking. Only the
  // connection's thread (or start-up, before it) may call it.
  bool EnqueueRecovered(const Job& job, int* cups_job = nullptr);

 private:
  PrintFunc print_;
  std::unique_ptr<JobFollower> reports_;                     // outlives the workers
  std::shared_ptr<struct CapabilitiesHolder> capabilities_;  // shared with the workers
  bool cups_unreachable_ = false;                            // at a recovery
  std::unordered_map<std::string, std::unique_ptr<Queue>> queues;
  std::vector<std::thread> workers_;
};

// Whether any dispatcher of the process has had a sink set: job records then keep the job's
// transfer and printer (without one they stay as they have always been).
bool JobEventsRequested();

// The body of a worker thread: prints the jobs of `queue` one at a time, in order, until the
// queue is closed. `system_name` names the queue in the log. With `reports` on, each print
// attempt's outcome is reported, and the CUPS job that lp or lpr made is followed.
void worker(const std::string& system_name, Queue& queue, const PrintFunc& print,
            JobFollower* reports = nullptr,
            std::shared_ptr<CapabilitiesHolder> capabilities = nullptr);

// A job's options against the printer's capabilities (none known: every option is dropped), as
// the worker checks them before it prints: what the printer offers becomes lp's arguments
// (a Word document, printed by LibreOffice, takes none), options.copies counts unless the
// server gave its own number, orientation replaces landscape, and what was dropped is logged.
// An error, with every reason, when the job asked for ipp-attribute-fidelity and something was
// dropped: the job is then not printed.
base::Status ApplyJobOptions(Job& job, const std::optional<Capabilities>& capabilities);

}  // namespace print
