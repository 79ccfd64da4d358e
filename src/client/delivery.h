// Delivery of a verified, acknowledged file: print it or store it. Every outcome is a log line.
#pragma once

#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "config/config.h"
#include "print/catalog.h"
#include "print/dispatcher.h"
#include "print/job.h"
#include "protocol/messages.h"

namespace client {

// Job reports go to the outbox given to each function (none: no report), which takes them for a
// server that asked for them.
class Outbox;

// Chooses the printer, gives the file its received name inside storage.temp_dir and puts a
// Job on that printer's queue (waiting while the queue is full): PreparePrint, then
// EnqueuePrint. A folder that cannot be synced or a record that cannot be written is logged,
// and nothing is queued.
void dispatchPrint(const config::Config& cfg, print::Dispatcher& dispatcher,
                   const base::CancelToken& token, const protocol::TransferMetaPayload& meta,
                   const std::string& temp_path, Outbox* outbox = nullptr);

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
// With `printers` (printers found in CUPS), a printer_id that names no configured printer but
// one of those prints on that queue, by its exact name.
// `options` (the META's "options" as JSON text, on a connection with printer details) go with
// the job; its worker checks them against the printer's capabilities when it prints it.
base::Result<std::optional<PreparedPrint>> PreparePrint(
    const config::Config& cfg, const protocol::TransferMetaPayload& meta,
    const std::string& temp_path, const print::PrinterCatalog* printers = nullptr,
    std::string_view options = {}, Outbox* outbox = nullptr);
// Hands a prepared job to its printer's queue and logs it; a stop ends a wait for room.
void EnqueuePrint(print::Dispatcher& dispatcher, const base::CancelToken& token,
                  const PreparedPrint& prepared);
// Gives up a prepared job that will not be handed over: removes its record and its file.
void DiscardPrint(const PreparedPrint& prepared);

// What became of a file to save. Saved: `error` is empty and `target` names the file. Not
// saved: `error` says why, in the words of its log line ("create transfer_dir <folder>: ...",
// "save file \"<name>\": ..."), and the file stays at its temporary path, unless it has its
// name in the save folder already (`target` set) and only the folder's sync failed.
struct SaveResult {
  std::string target;
  std::optional<base::Error> error;
};

// Moves (or copies, across file systems) the file into the save folder under the last element
// of its received name and syncs that folder. A file of that name is replaced by the whole new
// one or not at all. In the temp folder the name of the agent's state folder is refused like an
// unusable name.
SaveResult saveFile(const config::Config& cfg, const protocol::TransferMetaPayload& meta,
                    const std::string& temp_path);
// Once the saved file is on disk: logs and reports it, and removes it with
// cleanup.after_transfer.
void FinishSave(const config::Config& cfg, const protocol::TransferMetaPayload& meta,
                const std::string& target, Outbox* outbox = nullptr);
// A save that failed: its log line, and its "failed" report.
void SaveFailed(const protocol::TransferMetaPayload& meta, const base::Error& why,
                Outbox* outbox = nullptr);

// Copies `src` over `dst`: the whole new file, synced in its folder, or, on any failure before
// it has the name `dst`, the old `dst` untouched. Once the copy has that name, `*placed` (when
// given) is set to `dst`: a failed sync of the folder after that leaves the new file in place.
base::Status copyFile(const std::string& src, const std::string& dst,
                      std::string* placed = nullptr);

// The name of a file waiting to print in storage.temp_dir: the transfer identifier, "_" and the
// last element of the received name (and of that, the last element). An error when the name
// cannot be used. While a file already has that name, the file gets "-2" (or "-3"...) before
// its extension instead.
base::Result<std::string> PrintFileName(const protocol::TransferMetaPayload& meta);

}  // namespace client
