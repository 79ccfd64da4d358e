// Print jobs that survive a stop or a crash (storage.resume_print_jobs): a small record beside
// every file waiting to print, in a hidden folder of storage.temp_dir, removed by the print
// worker once the job's print attempt is over. At start-up the jobs still on record are queued
// again in the order in which they arrived.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "print/dispatcher.h"
#include "print/job.h"

namespace storage {

// The folder of the records inside `temp_dir`.
std::string JobRecordDir(const std::string& temp_dir);

// Writes and syncs the record of `job` (its arrival order after every record on disk), with the
// identifier of the transfer that brought it when there is one, and returns its path.
base::Result<std::string> WriteJobRecord(const std::string& temp_dir, const print::Job& job,
                                         const std::string& transfer = "");

// Queues again every job whose record and file both exist, oldest first, each with the
// configuration's cleanup.after_print, and returns the files of the queued jobs. A record is
// read only when it is a regular file of the agent's user that nobody else may write (others
// are left in place, unused); its file must be a regular file of the agent's user directly
// inside storage.temp_dir, looked at without following a link. A record that does not parse,
// or names anything else, is removed and its file left alone. A job that CUPS already holds
// (its print attempt went through before the stop) is not queued again: Dispatcher::
// EnqueueRecovered. Logs one line per job and per record not used or removed. With
// storage.remember_transfers, the transfer identifiers of the queued jobs are remembered too (a
// remembered identifier is not delivered again).
std::vector<std::string> RecoverPrintJobs(const config::Config& cfg, print::Dispatcher& dispatcher);

}  // namespace storage
