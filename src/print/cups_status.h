// Asking CUPS about jobs and queues through its own client library, over the server that lp and
// lpr use (CUPS_SERVER, client.conf or the default socket). Each call below opens and closes its
// own connection, so any thread may call at any time; a CupsConnection asks several questions on
// one. Every question waits a bounded time for the server: a hung cupsd gives an error, never a
// hung caller. Nothing depends on the language of CUPS's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "print/capabilities.h"

namespace print {

struct CupsJob {
  int id = 0;
  // The IPP job-state keyword: "pending", "pending-held", "processing", "processing-stopped",
  // "canceled", "aborted" or "completed".
  std::string state;
  std::vector<std::string> reasons;  // job-state-reasons without "none"
};

struct CupsPrinter {
  std::string state;  // printer-state: "idle", "processing" or "stopped"
  bool accepting = false;
  std::vector<std::string> reasons;  // printer-state-reasons without "none"
  std::string message;               // printer-state-message; "" when none
};

// A queue as the scheduler lists it (CUPS-Get-Printers).
struct CupsQueue {
  std::string name;
  std::string info;                // printer-info
  std::string location;            // printer-location
  std::string make_and_model;      // printer-make-and-model
  bool temporary = false;          // printer-is-temporary: made for a network printer on demand
  bool fax = false;                // the fax bit of printer-type
  int64_t config_change_time = 0;  // printer-config-change-time
};

// What a queue can do for a job, its defaults, and the saved PPD options that fix what a job
// asks for ("sides: Duplex=None").
struct QueueDetails {
  Capabilities capabilities;
  CapabilityDefaults defaults;
  std::vector<std::string> fixed;
};

// True for the job states after which CUPS does nothing more with a job.
bool IsFinalCupsJobState(std::string_view state);

// This user's jobs (cupsUser()), whatever their state, whose job-name is exactly `job_name`,
// newest first. lp and lpr name a job after its file's base name.
base::Result<std::vector<CupsJob>> FindCupsJobs(std::string_view job_name);

// Questions to CUPS on one connection, as one look of a watcher asks them: the connection is
// made at the first question, and each question waits a bounded time (CupsQueryLimits). Once CUPS
// could not be reached or left a question unanswered, the later questions fail at once with the
// same cause instead of waiting again. One thread at a time.
class CupsConnection {
 public:
  CupsConnection();
  ~CupsConnection();
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;

  // The state of each of this user's jobs `ids`, in their order; an error of kind kNotFound for
  // a job CUPS no longer knows. One job is asked about alone; several with one Get-Jobs for the
  // jobs not ended yet, and a question of its own only for a job not among them (it ended, or
  // CUPS no longer knows it). Either way each queue holding a pending job is asked once for its
  // state.
  std::vector<base::Result<CupsJob>> Jobs(const std::vector<int>& ids);
  // One queue by name; an error of kind kNotFound when there is no such queue.
  base::Result<CupsPrinter> Printer(std::string_view queue);
  // The names of CUPS's queues and classes, in the order CUPS lists them (by name, as `lpstat
  // -a` lists them).
  base::Result<std::vector<std::string>> ListQueues();
  // The scheduler's queues and classes, in its order (by name). Only queues: none of the
  // network printers nearby that libcups's destination list adds on a Mac, and no lpoptions
  // instances.
  base::Result<std::vector<CupsQueue>> Queues();
  // What the queue can do for a job, read through libcups's destination API
  // (cupsCopyDestInfo), with the queue's saved options (lpoptions, lpadmin -o) among its
  // defaults. A raw queue ("Local Raw Printer") passes files on untouched: it offers copies
  // only. An error of kind kNotFound when there is no such queue.
  base::Result<QueueDetails> Details(const std::string& queue);

  struct State;  // (cups_status.cpp)

 private:
  friend base::Result<std::vector<CupsJob>> FindCupsJobs(std::string_view job_name);
  std::unique_ptr<State> s_;
};

// How many connections to libcups this process made (for tests).
uint64_t CupsCallsForTesting();

// How long one call waits for the server: to connect, then for each answer (libcups may wait
// about twice this for an answer that never comes). Constant; only tests change it.
struct CupsQueryLimits {
  std::chrono::milliseconds wait = std::chrono::seconds(5);
};

// For tests only: replaces the limits until the guard goes out of scope. A call under way keeps
// the limits it started with.
class ScopedCupsQueryLimitsForTesting {
 public:
  explicit ScopedCupsQueryLimitsForTesting(const CupsQueryLimits& limits);
  ~ScopedCupsQueryLimitsForTesting();
  ScopedCupsQueryLimitsForTesting(const ScopedCupsQueryLimitsForTesting&) = delete;
  ScopedCupsQueryLimitsForTesting& operator=(const ScopedCupsQueryLimitsForTesting&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

}  // namespace print
