// Receiving a pushed file: TRANSFER_META opens a temporary file, each TRANSFER_CHUNK goes to the
// file and a running SHA-256 in one pass, TRANSFER_COMPLETE checks the digest, acknowledges the
// file and hands it to delivery.
#pragma once

#include <memory>
#include <optional>

#include "base/cancel.h"
#include "base/files.h"
#include "base/result.h"
#include "config/config.h"
#include "net/conn.h"
#include "print/dispatcher.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "storage/recent_transfers.h"

namespace client {

class HashPipeline;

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

  // The transfer that the last onMeta or onComplete was about (empty members where it had no
  // readable META), and whether that onComplete's failure is a refusal still to be reported:
  // not a failure to send the acknowledgement, and not the end of a transfer whose META or
  // chunk already failed.
  struct Identity {
    std::string uuid;
    std::string printer_id;
  };
  const Identity& last() const { return last_; }
  bool refused() const { return refused_; }

 private:
  // After a verified file has been synced: the acknowledgement and delivery, in the order
  // that the storage keys ask for.
  base::Status AcknowledgeAndDeliver(const base::CancelToken& token, net::Conn& conn, uint32_t seq,
                                     const protocol::TransferMetaPayload& kept,
                                     const std::string& path);
  static base::Status SendAck(net::Conn& conn, uint32_t seq);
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
  Identity last_;
  bool refused_ = false;
  bool reported_ = false;  // the refusal of the current transfer is reported already
};

// A handler with no transfer active.
transferHandler newTransferHandler(const config::Config& cfg, print::Dispatcher& dispatcher);

}  // namespace client
