// Receiving a pushed file: TRANSFER_META opens a temporary file, each TRANSFER_CHUNK goes to the
// file and a running SHA-256 in one pass, TRANSFER_COMPLETE checks the digest, acknowledges the
// file and hands it to delivery.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/files.h"
#include "base/result.h"
#include "config/config.h"
#include "net/conn.h"
#include "print/catalog.h"
#include "print/dispatcher.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "storage/recent_transfers.h"

namespace client {

class HashPipeline;
class Outbox;

// The transfer state of one connection: idle, or receiving one file. `meta`, `file` and `hash`
// are set together by a successful onMeta and cleared together by onComplete and reset.
class transferHandler {
 public:
  transferHandler(const config::Config& cfg, print::Dispatcher& dispatcher);
  ~transferHandler();
  transferHandler(transferHandler&&) noexcept;
  transferHandler(const transferHandler&) = delete;
  transferHandler& operator=(const transferHandler&) = delete;
  transferHandler& operator=(transferHandler&&) = delete;

  // Starts a transfer, discarding an unfinished one first.
  base::Status onMeta(const protocol::Frame& frame);
  // Appends a chunk; logs its own failures.
  void onChunk(const protocol::Frame& frame);
  // Verifies the digest, sends TRANSFER_ACK through `conn` and delivers the file.
  base::Status onComplete(const base::CancelToken& token, net::Conn& conn,
                          const protocol::Frame& frame);
  // Abandons the active transfer, removing its temporary file.
  void reset();

  bool active() const { return meta.has_value(); }

  // What the connection shares with the agent: the outbox that takes job reports, and the
  // printers found in CUPS, to which a transfer may be sent by id; none by default. With
  // `details` (a server that asked for printer details), a META's "options" are honoured.
  void setShared(Outbox* outbox, const print::PrinterCatalog* printers, bool details) {
    outbox_ = outbox;
    printers_ = printers;
    details_ = details;
  }

  // What became of the transfer that the last META, chunk or COMPLETE was about, as far as
  // its "rejected" report goes.
  struct Outcome {
    enum class Kind {
      kNone,         // none ended yet, or one is being received
      kDelivered,    // acknowledged, and printed or saved (or known already)
      kAckUnsent,    // verified and kept, but its acknowledgement could not be written
      kRefused,      // its COMPLETE was refused: the caller reports it, with the error
      kMetaRefused,  // its META was refused: the caller reports it, with the error; the
                     // COMPLETE that follows is no new refusal
      kAbandoned,    // a chunk could not be written: reported then; the COMPLETE that follows
                     // is no new refusal
    };
    Kind kind = Kind::kNone;
    std::string uuid;        // "" where no readable META named it
    std::string printer_id;  // the META's own printer_id
  };
  const Outcome& outcome() const { return outcome_; }
  bool refused() const { return outcome_.kind == Outcome::Kind::kRefused; }

 private:
  // After a verified file has been synced: the acknowledgement and delivery, in the order
  // that the storage keys ask for.
  base::Status AcknowledgeAndDeliver(const base::CancelToken& token, net::Conn& conn, uint32_t seq,
                                     const protocol::TransferMetaPayload& kept,
                                     const std::string& path);
  // "transfer <id> not acknowledged: <why>".
  static base::Error NotAcknowledged(const protocol::TransferMetaPayload& kept,
                                     const base::Error& why);

  const config::Config& cfg;
  print::Dispatcher& dispatcher;
  std::optional<protocol::TransferMetaPayload> meta;
  std::optional<base::files::TempFile> file;
  std::unique_ptr<HashPipeline> hash;
  std::optional<storage::RecentTransfers> recent_;  // with storage.remember_transfers only
  uint64_t written_ = 0;                            // bytes of the active transfer in its file
  uint64_t writeback_ = 0;                          // bytes whose writeback has been started
  Outcome outcome_;
  Outbox* outbox_ = nullptr;
  const print::PrinterCatalog* printers_ = nullptr;
  bool details_ = false;
  std::string options_;  // the active transfer's "options", as JSON text; "" when none
};

// A handler with no transfer active.
transferHandler newTransferHandler(const config::Config& cfg, print::Dispatcher& dispatcher);

}  // namespace client
