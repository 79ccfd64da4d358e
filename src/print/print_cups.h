// Printing one Job through the CUPS command-line tools, or LibreOffice for Word documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/scoped_override.h"
#include "print/job.h"

namespace print {

// How long each print command may run before it is killed and counts as failed. Generous: a
// command past its limit has hung rather than run slowly. Constants of the program; only tests
// change them.
struct CommandLimits {
  std::chrono::nanoseconds lpstat = std::chrono::minutes(2);
  std::chrono::nanoseconds lp = std::chrono::minutes(5);        // lp, and lpr after it
  std::chrono::nanoseconds soffice = std::chrono::minutes(10);  // each copy
};

const CommandLimits& CurrentCommandLimits();

// For tests only: replaces the limits until the guard goes out of scope. Call it while no
// worker prints.
class ScopedCommandLimitsForTesting : public base::ScopedOverride<CommandLimits> {
 public:
  explicit ScopedCommandLimitsForTesting(const CommandLimits& limits);
};

// Prints the job: lp (falling back to lpr) for PDF and images, soffice --pt once per copy for
// .doc/.docx. Logs the success line itself; errors go back to the worker. Removes the file on
// every way out when the job asks for it.
base::Status doPrint(const Job& job);

// The CUPS queue for a configured name: the first queue listed by `lpstat -a` whose name,
// ASCII-lower-cased, contains the lower-cased configured name; the configured name itself when
// none does or lpstat fails.
std::string resolveCUPSPrinter(const std::string& system_name);
// The same choice among the queue names that CUPS lists, in its order.
std::string PickCUPSQueue(const std::vector<std::string>& queues, const std::string& system_name);
// The queue names in `lpstat -a` output: the first word of each line, in order.
std::vector<std::string> LpstatQueueNames(std::string_view lpstat_output);

// The most copies that CUPS accepts for one job.
inline constexpr int64_t kMaxCopies = 9999;

// Runs soffice --pt `copies` times (at least once). Runs never overlap within the process.
// More than kMaxCopies fails before the first run.
base::Status printOfficeDoc(const std::string& queue, const std::string& file, int64_t copies);

// Removes the job's file when Cleanup is set; failures are ignored.
void cleanup(const Job& job);

// Text helpers of resolveCUPSPrinter.
std::string toLower(std::string_view s);                       // A-Z only
std::vector<std::string_view> splitLines(std::string_view s);  // at "\n"; a non-empty tail counts
std::string_view firstWord(std::string_view line);             // up to the first blank or tab
bool contains(std::string_view haystack, std::string_view needle);

}  // namespace print
