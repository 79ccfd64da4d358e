// One print request, handed by value from delivery to a printer's worker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace print {

struct Job {
  std::string SystemName;  // CUPS destination as configured; keys the print queue
  // SystemName is a CUPS queue's exact name (a printer found in CUPS), printed on as it is:
  // not resolved to the first queue whose name holds it.
  bool ExactQueue = false;
  std::string FilePath;  // the file to print; the worker owns it from the hand-off on
  int64_t Copies = 1;
  bool Landscape = false;
  bool Cleanup = false;  // remove the file after the print attempt, whatever its outcome
  // The job's record on disk (storage.resume_print_jobs), removed once the print attempt is
  // over; empty when the job has none.
  std::string Record;
  // Who asked for the job, for the reports on it (print/job_events.h); the worker and CUPS never
  // see them.
  std::string TransferUUID;
  std::string PrinterID;  // "" when none
  // The options the server asked for (a JSON object's text; "" when none), checked by the
  // worker against the printer's capabilities when it prints the job (ApplyJobOptions).
  std::string RequestedOptions;
  bool CopiesAsked = false;  // the server's own number of copies (1 or more): options don't change it
  // What that check gave: lp's and lpr's arguments ("-o", "sides=two-sided-long-edge", ...) and
  // the names of the options not applied.
  std::vector<std::string> Options;
  std::vector<std::string> IgnoredOptions;
};

}  // namespace print
