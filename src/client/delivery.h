// Delivery of a verified, acknowledged file: print it or store it. Every outcome is a log line.
#pragma once

#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "config/config.h"
#include "print/dispatcher.h"
#include "protocol/messages.h"

namespace client {

// Chooses the printer, gives the file its received name inside storage.temp_dir and puts a
// Job on that printer's queue (waiting while the queue is full).
void dispatchPrint(const config::Config& cfg, print::Dispatcher& dispatcher,
                   const base::CancelToken& token, const protocol::TransferMetaPayload& meta,
                   const std::string& temp_path);

// Moves (or copies, across file systems) the file into the save folder.
void saveFile(const config::Config& cfg, const protocol::TransferMetaPayload& meta,
              const std::string& temp_path);

// Copies `src` over `dst`: the whole new file or, on any failure, the old `dst` untouched.
base::Status copyFile(const std::string& src, const std::string& dst);

// The name of a file waiting to print in storage.temp_dir: the transfer identifier, "_" and the
// last element of the received name (and of that, the last element). An error when the name
// cannot be used.
base::Result<std::string> printFileName(const protocol::TransferMetaPayload& meta);

}  // namespace client
