// Print jobs that survive a stop or a crash (storage.resume_print_jobs): a small record beside
// every file waiting to print, in a hidden folder of storage.temp_dir, removed by the print
// worker once the job's print attempt is over. At start-up the jobs still on record are queued
// again in the order in which they arrived.
#pragma once

#include <string>

#include "base/result.h"
#include "config/config.h"
#include "print/dispatcher.h"
#include "print/job.h"

namespace client {

// The folder of the records inside `temp_dir`.
std::string jobRecordDir(const std::string& temp_dir);

// Writes and syncs the record of `job` (its arrival order after every record on disk) and
// returns its path.
base::Result<std::string> writeJobRecord(const std::string& temp_dir, const print::Job& job);

// Queues again every job whose record and file both exist, oldest first, each with the
// configuration's cleanup.after_print; removes records whose file is gone. Logs one line per
// job and per removed record.
void recoverPrintJobs(const config::Config& cfg, print::Dispatcher& dispatcher);

}  // namespace client
