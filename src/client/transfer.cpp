#include "client/transfer.h"

#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "client/delivery.h"
#include "client/hash_pipeline.h"
#include "client/outbox.h"
#include "client/timeouts.h"
#include "storage/state_dir.h"

namespace client {
namespace {

// Values from the wire, written with plain %s, have their control characters escaped: a line
// feed in a name must not start a forged log line.
using base::text::EscapeControls;

// Removing a temporary file is best effort throughout: its result is ignored.
constexpr mode_t kTempDirMode = 0750;
// A large file's bytes start on their way to the disk every few MiB while it arrives, so that
// the sync before the acknowledgement waits only for the tail.
constexpr uint64_t kWritebackStep = 8 << 20;

// Writes the whole chunk to the file, then into the digest; stops at the first that fails.
base::Status WriteChunk(const base::files::TempFile& file, HashPipeline& hash,
                        std::span<const std::byte> data) {
  if (auto st = base::files::WriteAll(file.fd.get(), data); !st) {
    const base::Error& e = st.error();
    if (e.sys_errno() != 0) return base::Error::FromErrno(e.sys_errno(), "write " + file.path);
    return base::Error(fmt::format("write {}: {}", file.path, e.message()));
  }
  return hash.update(data);
}

}  // namespace

transferHandler::transferHandler(const config::Config& cfg, print::Dispatcher& dispatcher)
    : cfg(cfg), dispatcher(dispatcher) {
  if (cfg.Storage.RememberTransfers > 0 && !cfg.Storage.TempDir.empty()) {
    recent_.emplace(cfg.Storage.TempDir, static_cast<size_t>(cfg.Storage.RememberTransfers));
  }
}

transferHandler::~transferHandler() = default;
transferHandler::transferHandler(transferHandler&&) noexcept = default;

transferHandler newTransferHandler(const config::Config& cfg, print::Dispatcher& dispatcher) {
  return transferHandler(cfg, dispatcher);
}

base::Status transferHandler::onMeta(const protocol::Frame& frame) {
  if (meta) {
    base::log::Print(
        "client: new TRANSFER_META arrived while previous transfer was in progress — discarding "
        "old");
    ReportRejected(outbox_, meta->TransferUUID, meta->PrinterID,
                   "new TRANSFER_META arrived while previous transfer was in progress");
    reset();
  }

  protocol::TransferMetaPayload m;
  base::Status parsed = protocol::Unmarshal(frame.Payload, m);
  // Until this META is taken, a failure is its refusal, with what it named, if anything.
  outcome_ = {Outcome::Kind::kMetaRefused, m.TransferUUID, m.PrinterID};
  if (!parsed) return parsed.error().Wrap("unmarshal TRANSFER_META");
  const std::string& dir = cfg.Storage.TempDir;
  if (auto st = base::files::MkdirAll(dir, kTempDirMode); !st) {
    return st.error().Wrap("create temp dir");
  }
  auto temp = base::files::CreateTemp(dir, "xfer-");
  if (!temp) return temp.error().Wrap("create temp file");

  auto h = HashPipeline::Start();
  if (!h) {
    (void)base::files::Remove(temp->path);
    return h.error().Wrap("create temp file");
  }

  options_ = details_ ? protocol::MetaOptions(frame.Payload) : "";
  meta = std::move(m);
  file = std::move(*temp);
  hash = std::move(*h);
  outcome_.kind = Outcome::Kind::kNone;
  written_ = writeback_ = 0;
  base::log::Print(
      fmt::format("client: receiving transfer {} ({}, {} bytes, is_print={}, printer={})",
                  EscapeControls(meta->TransferUUID), EscapeControls(meta->Filename),
                  meta->FileSize, meta->IsPrint, base::text::Quote(meta->PrinterID)));
  return base::Ok();
}

void transferHandler::onChunk(const protocol::Frame& frame) {
  if (!meta) {
    base::log::Print("client: TRANSFER_CHUNK received but no active transfer — ignoring");
    return;
  }
  if (auto st = WriteChunk(*file, *hash, frame.Payload); !st) {
    base::log::Print(fmt::format("client: write chunk error: {}", st.error().message()));
    ReportRejected(outbox_, meta->TransferUUID, meta->PrinterID, st.error().message());
    outcome_.kind = Outcome::Kind::kAbandoned;
    reset();
    return;
  }
  written_ += frame.Payload.size();
  if (written_ - writeback_ >= kWritebackStep) {
    base::files::StartWriteback(file->fd.get(), static_cast<off_t>(writeback_),
                                static_cast<off_t>(written_ - writeback_));
    writeback_ = written_;
  }
}

base::Status transferHandler::onComplete(const base::CancelToken& token, net::Conn& conn,
                                         const protocol::Frame& frame) {
  if (!file || !meta) {
    // The end of a transfer refused or abandoned before is not a new refusal.
    const bool ends_refused =
        outcome_.kind == Outcome::Kind::kMetaRefused || outcome_.kind == Outcome::Kind::kAbandoned;
    outcome_ = {ends_refused ? Outcome::Kind::kNone : Outcome::Kind::kRefused, "", ""};
    return base::Error("TRANSFER_COMPLETE received but no active transfer");
  }
  outcome_ = {Outcome::Kind::kRefused, meta->TransferUUID, meta->PrinterID};

  const std::string path = file->path;
  const protocol::TransferMetaPayload kept = *meta;
  // Waits for the helper, if one hashes this file, to take in the last bytes.
  unsigned char digest[HashPipeline::kDigestSize];
  const size_t digest_len = hash->finish(digest);
  base::Fd fd = std::move(file->fd);  // closed on every way out
  file.reset();
  meta.reset();
  hash.reset();

  if (frame.Payload.size() != HashPipeline::kDigestSize) {
    (void)base::files::Remove(path);
    return base::Error(fmt::format("invalid TRANSFER_COMPLETE payload length: expected 32, got {}",
                                   frame.Payload.size()));
  }
  if (digest_len != HashPipeline::kDigestSize ||
      std::memcmp(frame.Payload.data(), digest, HashPipeline::kDigestSize) != 0) {
    (void)base::files::Remove(path);
    return base::Error(fmt::format(
        "SHA-256 mismatch for transfer {}: expected {}, got {}", EscapeControls(kept.TransferUUID),
        base::text::Hex(frame.Payload),
        base::text::Hex(std::as_bytes(std::span<const unsigned char>(digest, digest_len)))));
  }

  // What the server is told is safe must survive a crash: the bytes, and the file's name in its
  // folder, reach stable storage before the acknowledgement leaves.
  base::Status synced = base::files::Sync(fd.get(), path);
  fd.Reset();
  if (synced) synced = base::files::SyncDir(cfg.Storage.TempDir);
  if (!synced) {
    (void)base::files::Remove(path);
    return synced;
  }

  // From here on, a failure is one to send the acknowledgement, unless what it promises could
  // not be put on disk.
  outcome_.kind = Outcome::Kind::kAckUnsent;
  base::Status delivered = AcknowledgeAndDeliver(token, conn, frame.SeqNo, kept, path);
  if (delivered) outcome_.kind = Outcome::Kind::kDelivered;
  return delivered;
}

// What is on disk when the TRANSFER_ACK leaves, and what is left for after it. P stands for
// storage.resume_print_jobs, R for storage.remember_transfers with a transfer identifier:
//
//   transfer  keys   on disk before the acknowledgement                  after it
//   print     -      the file under its print name                        the job queued
//   print     P      the file under its print name, the job's record      the job queued
//   print     R      the file under its print name                        the identifier, the
//                                                                         job queued
//   print     P R    the file under its print name, the job's record      the job queued
//                    (with the identifier), the identifier
//   save      -, P   the file saved in its place                          -
//   save      R, PR  the file saved in its place, the identifier          -
//
// Each step is synced before the next one starts, in the order of the table. A kill at any
// point therefore leaves one of these:
// - no acknowledgement: the server sends the file again. Without R that copy is delivered
//   like a new file (at least once: a job already on record prints after the restart too, and
//   a file already under its print name stays there while the copy takes a name of its own).
//   With R it is delivered once: the identifier is written last, and a job on record adds its
//   identifier to the remembered ones when it is recovered.
// - the acknowledgement, or the identifier without it: the file is saved, or the job is on
//   record and prints after the restart (P), or, without P, the job is dropped like any job
//   waiting in a queue at a stop, its file staying in the temp folder under its print name.
// A print job without P has nothing on disk that a restart could print, so its identifier
// waits for the acknowledgement: written before it, a kill in between would leave the server
// without an acknowledgement and its copy taken for one already received, never printed.
// The acknowledgement says that the verified bytes are kept: where a file cannot be saved (its
// folder cannot be made, its name cannot be used, it cannot be moved or copied there), it stays
// at its temporary path, synced, and is acknowledged all the same; the failure is logged and
// reported as "failed", and its identifier is not written, so that a copy sent again is saved.
// What cannot be made durable (a sync, a print job's record or identifier) is not acknowledged:
// the print file and its record go, and the error ends the transfer without an acknowledgement,
// reported only as its refusal. A saved file whose folder cannot be synced stays in place, as
// it replaced an older one already, and is not acknowledged either. A saved file is logged and
// reported once its identifier is written; an identifier that cannot be written then is only
// logged, as the file is safe.
//
// An acknowledgement that cannot be sent ends the transfer the same way, except once the
// identifier is remembered: the server's next copy will then only be acknowledged, so this one
// is queued all the same.
base::Status transferHandler::AcknowledgeAndDeliver(const base::CancelToken& token, net::Conn& conn,
                                                    uint32_t seq,
                                                    const protocol::TransferMetaPayload& kept,
                                                    const std::string& path) {
  // A transfer without an identifier cannot be told from another one: it is never remembered,
  // so that it does not stand for every later transfer without one.
  storage::RecentTransfers* const known =
      recent_ && !kept.TransferUUID.empty() ? &*recent_ : nullptr;
  if (known && known->contains(kept.TransferUUID)) {
    // Sent again, typically after a connection was lost before its acknowledgement arrived:
    // the server has it acknowledged now, and it is not printed or saved a second time.
    base::Status acked = SendFrame(conn, protocol::TRANSFER_ACK, seq, {}, "TRANSFER_ACK");
    (void)base::files::Remove(path);
    if (!acked) return acked;
    base::log::Print(fmt::format(
        "client: transfer {} was already received — acknowledged again, not delivered twice",
        EscapeControls(kept.TransferUUID)));
    return base::Ok();
  }

  // The file in its place: under its print name (with its record), or saved.
  std::optional<PreparedPrint> prepared;
  std::string saved;
  std::optional<base::Error> save_failed;
  if (kept.IsPrint) {
    base::Result<std::optional<PreparedPrint>> placed =
        PreparePrint(cfg, kept, path, printers_, options_, outbox_);
    if (!placed) {
      outcome_.kind = Outcome::Kind::kRefused;
      return NotAcknowledged(kept, placed.error());
    }
    prepared = std::move(*placed);  // nothing when no printer could be chosen: dropped
  } else {
    SaveResult result = saveFile(cfg, kept, path);
    if (result.error && !result.target.empty()) {
      // In its place, but its name there may not survive a crash: the server sends it again,
      // and that copy replaces this one.
      outcome_.kind = Outcome::Kind::kRefused;
      return NotAcknowledged(kept, *result.error);
    }
    if (result.error) {
      save_failed = std::move(result.error);  // kept, synced, at the temporary path
    } else {
      saved = std::move(result.target);
    }
  }

  // Then its identifier: for a saved file, and for a print job with its record (see above). A
  // file that could not be saved, or printed for want of a printer, is not remembered, so that
  // a copy sent again is delivered.
  const bool remember_first =
      known && (kept.IsPrint ? prepared && cfg.Storage.ResumePrintJobs : !saved.empty());
  if (remember_first) {
    if (base::Status st = known->remember(kept.TransferUUID); !st) {
      if (kept.IsPrint) {
        if (prepared) DiscardPrint(*prepared);
        outcome_.kind = Outcome::Kind::kRefused;
        return NotAcknowledged(kept, st.error().Wrap("remember transfer"));
      }
      // The saved file is on disk, and it stays: a copy sent again is saved again.
      base::log::Print(fmt::format("client: remember transfer {}: {}",
                                   EscapeControls(kept.TransferUUID),
                                   EscapeControls(st.error().message())));
    }
  }
  if (!saved.empty()) FinishSave(cfg, kept, saved, outbox_);
  if (save_failed) {
    storage::KeepReceivedFile(path);
    SaveFailed(kept, *save_failed, outbox_);
  }

  // Then the acknowledgement, and the job's hand-off to its queue.
  base::Status acked = SendFrame(conn, protocol::TRANSFER_ACK, seq, {}, "TRANSFER_ACK");
  if (!acked && !remember_first) {
    if (prepared) DiscardPrint(*prepared);
    return acked;
  }
  if (known && prepared && !remember_first) {
    // Not written: a copy the server sends again is printed again, as without the key.
    if (base::Status st = known->remember(kept.TransferUUID); !st) {
      base::log::Print(fmt::format("client: remember transfer {}: {}",
                                   EscapeControls(kept.TransferUUID),
                                   EscapeControls(st.error().message())));
    }
  }
  if (prepared) EnqueuePrint(dispatcher, token, *prepared);
  return acked;
}

base::Error transferHandler::NotAcknowledged(const protocol::TransferMetaPayload& kept,
                                             const base::Error& why) {
  return base::Error(fmt::format("transfer {} not acknowledged: {}",
                                 EscapeControls(kept.TransferUUID), why.message()));
}

void transferHandler::reset() {
  if (file) {
    std::string path = file->path;
    file.reset();
    (void)base::files::Remove(path);
  }
  meta.reset();
  hash.reset();
}

}  // namespace client
