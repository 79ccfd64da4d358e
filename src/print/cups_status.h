// Asking CUPS about jobs and queues through its own client library, over the server that lp and
// lpr use (CUPS_SERVER, client.conf or the default socket). Every call opens and closes its own
// connection, so any thread may call at any time, and waits a bounded time for the server: a hung
// cupsd gives an error, never a hung caller. Nothing depends on the language of CUPS's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/scoped_override.h"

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

// True for the job states after which CUPS does nothing more with a job.
bool IsFinalCupsJobState(std::string_view state);

// This user's jobs (cupsUser()), whatever their state, whose job-name is exactly `job_name`,
// newest first. lp and lpr name a job after its file's base name.
base::Result<std::vector<CupsJob>> FindCupsJobs(std::string_view job_name);

// One job by number; an error of kind kNotFound when CUPS no longer knows it.
base::Result<CupsJob> GetCupsJob(int id);

// One queue by name; an error of kind kNotFound when there is no such queue.
base::Result<CupsPrinter> GetCupsPrinter(std::string_view queue);

// The names of CUPS's queues and classes, in the order CUPS lists them (by name, as `lpstat -a`
// lists them).
base::Result<std::vector<std::string>> ListCupsQueues();

// How many calls of the above reached libcups in this process (for tests).
uint64_t CupsCallsForTesting();

// How long one call waits for the server: to connect, then for each answer (libcups may wait
// about twice this for an answer that never comes). Constant; only tests change it.
struct CupsQueryLimits {
  std::chrono::milliseconds wait = std::chrono::seconds(5);
};

const CupsQueryLimits& CurrentCupsQueryLimits();

// For tests only: replaces the limits until the guard goes out of scope; call it while nothing
// asks CUPS.
class ScopedCupsQueryLimitsForTesting : public base::ScopedOverride<CupsQueryLimits> {
 public:
  explicit ScopedCupsQueryLimitsForTesting(const CupsQueryLimits& limits);
};

}  // namespace print
