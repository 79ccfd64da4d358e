// Delivery of a verified, acknowledged file: print it or store it. Every outcome is a log line.
#pragma once

#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "config/config.h"
#include "print/dispatcher.h"
#include "print/job.h"
#include "protocol/messages.h"

namespace client {

// Chooses the printer, gives the file its received name inside storage.temp_dir and puts a
// Job on that printer's queue (waiting while the queue is full): PreparePrint, then
// EnqueuePrint. A folder that cannot be synced or a record that cannot be written is logged,
// and nothing is queued.
void dispatchPrint(const config::Config& cfg, print::Dispatcher& dispatcher,
                   const base::CancelToken& token, const protocol::TransferMetaPayload& meta,
                   const std::string& temp_path);

// A print job ready for its queue, and the number of copies that the enqueue line shows.
struct PreparedPrint {
  print::Job job;
  int64_t copies = 1;
};

// The steps of dispatchPrint before the hand-off: chooses the printer, gives the file its
// print name (synced in its folder) and, with storage.resume_print_jobs, writes the job's
// record durably, with the transfer's identifier. Nothing when no printer can be chosen
// (logged; the file is then removed with cleanup.after_print). An error when the folder cannot
// be synced ("sync ...") or the record cannot be written ("print job record: ..."): the file is
// then removed too.
base::Result<std::optional<PreparedPrint>> PreparePrint(const config::Config& cfg,
                                                        const protocol::TransferMetaPayload& meta,
                                                        const std::string& temp_path);
// Hands a prepared job to its printer's queue and logs it; a stop ends a wait for room.
void EnqueuePrint(print::Dispatcher& dispatcher, const base::CancelToken& token,
                  const PreparedPrint& prepared);
// Gives up a prepared job that will not be handed over: removes its record and its file.
void DiscardPrint(const PreparedPrint& prepared);

// Moves (or copies, across file systems) the file into the save folder, syncs that folder and
// returns the saved file's path. In the temp folder the name of the agent's state folder is
// refused like an unusable name. An error when the folder cannot be created ("create
// transfer_dir ...") or the file cannot be saved and synced there ("save file ..."): the
// received file, and the saved one, are then removed.
base::Result<std::string> saveFile(const config::Config& cfg,
                                   const protocol::TransferMetaPayload& meta,
                                   const std::string& temp_path);
// Once everything before the acknowledgement is on disk: logs and reports the saved file, and
// removes it with cleanup.after_transfer.
void FinishSave(const config::Config& cfg, const protocol::TransferMetaPayload& meta,
                const std::string& target);

// Copies `src` over `dst`: the whole new file, synced in its folder, or, on any failure, the
// old `dst` untouched, except when only the folder cannot be synced: the new `dst` is then
// removed, the old one being replaced already.
base::Status copyFile(const std::string& src, const std::string& dst);

// The name of a file waiting to print in storage.temp_dir: the transfer identifier, "_" and the
// last element of the received name (and of that, the last element). An error when the name
// cannot be used. While a file already has that name, the file gets "-2" (or "-3"...) before
// its extension instead.
base::Result<std::string> PrintFileName(const protocol::TransferMetaPayload& meta);

}  // namespace client
