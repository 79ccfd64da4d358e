#include "client/loop.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "client/agent_state.h"
#include "client/outbox.h"
#include "client/renewal.h"
#include "client/timeouts.h"
#include "client/transfer.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/printers.h"
#include "statusfile/statusfile.h"

namespace client {
namespace {

std::string_view FrameName(uint8_t type) {
  return type == protocol::JOB_STATUS ? "JOB_STATUS" : "PRINTER_STATUS";
}

// Writes what the outbox holds for this connection.
base::Status SendReports(net::Conn& conn, Outbox& outbox) {
  for (const Outbox::Frame& f : outbox.Take()) {
    if (auto st = SendFrame(conn, f.type, f.seq, f.payload, FrameName(f.type)); !st) return st;
  }
  return base::Ok();
}

}  // namespace

base::Error readLoop(const base::CancelToken& token, net::Conn& conn, const config::Config& cfg,
                     print::Dispatcher& dispatcher, AgentState& state, Extensions ext) {
  const print::PrinterCatalog* printers = state.printers.get();
  transferHandler transfers = newTransferHandler(cfg, dispatcher);
  transfers.setShared(&state.outbox, printers, ext.printer_details);
  // A transfer still active when the connection ends is lost.
  struct CountCutOff {
    const transferHandler& t;
    ~CountCutOff() {
      if (t.active()) statusfile::TransferFailed();
    }
  } count_cut_off{transfers};
  Outbox& outbox = state.outbox;
  // One frame for the whole connection: its payload buffer grows to the largest chunk once and
  // is reused, so receiving a file allocates nothing per chunk.
  protocol::Frame frame;
  // The next frame is due within 90 seconds of the end of the one before; waking up in between
  // for reports or the status file does not move that.
  net::Deadline frame_due = net::In(CurrentTimeouts().frame_read);
  // With server.prompt_stop the wait for the next frame also ends when the token is set. Once
  // the wait has ended for data, the frame is read and handled whole, whatever the token says.
  const int stop = cfg.Server.PromptStop ? token.fd() : -1;
  Renewal& renewal = state.renewal;
  uint64_t printers_sent = 0;  // the version of the printers last sent
  for (;;) {
    if (token.Cancelled()) return base::CancelToken::Err();

    if (ext.cert_renewal) {
      if (auto st = renewal.Poll(conn); !st) return st.error();
      if (renewal.SwitchDue() && !transfers.active()) {
        return base::Error("switching to the renewed certificate");
      }
    }

    if (outbox.HasWork()) {
      if (auto st = SendReports(conn, outbox); !st) return st.error();
    }
    if (ext.printer_details && printers != nullptr) {
      // The whole list, each time it changed (the first time: as soon as CUPS was asked).
      const std::shared_ptr<const print::PrinterSet> set = printers->Current();
      if (set->version != printers_sent) {
        if (auto st = SendFrame(conn, protocol::PRINTERS, 0,
                                protocol::MarshalPrinters(set->printers), "PRINTERS");
            !st) {
          return st.error();
        }
        printers_sent = set->version;
      }
    }
    statusfile::WritePending();
    net::Deadline until = frame_due;
    if (auto due = statusfile::PendingDue()) until = std::min(*until, *due);
    if (auto due = ext.cert_renewal ? renewal.AnswerDue() : std::nullopt) {
      until = std::min(*until, *due);
    }
    switch (conn.WaitReadable(stop, outbox.WakeFd(), until)) {
      case net::Ready::kStop:
        return base::CancelToken::Err();
      case net::Ready::kWake:
        if (auto st = SendReports(conn, outbox); !st) return st.error();
        continue;
      case net::Ready::kTime:
        if (net::Clock::now() < *frame_due) continue;
        return base::Error("read timeout — server may be down");
      case net::Ready::kData:
        break;
    }

    conn.SetReadDeadline(frame_due);
    if (auto st = protocol::ReadFrame(conn, frame); !st) {
      if (st.error().Is(base::ErrorKind::kTimeout)) {
        return base::Error("read timeout — server may be down");
      }
      return st.error();
    }
    statusfile::WritePending();

    switch (frame.MsgType) {
      case protocol::PING:
        if (auto st = SendFrame(conn, protocol::PONG, frame.SeqNo, {}, "PONG"); !st) {
          return st.error();
        }
        break;
      case protocol::TRANSFER_META:
        if (transfers.active()) statusfile::TransferFailed();  // discarded for the new one
        if (auto st = transfers.onMeta(frame); !st) {
          base::log::Print(fmt::format("client: transfer meta error: {}",
                                       base::text::EscapeControls(st.error().message())));
          ReportRejected(&outbox, transfers.outcome().uuid, transfers.outcome().printer_id,
                         st.error().message());
        }
        break;
      case protocol::TRANSFER_CHUNK:
        transfers.onChunk(frame);
        break;
      case protocol::TRANSFER_COMPLETE:
        if (auto st = transfers.onComplete(token, conn, frame); !st) {
          base::log::Print(fmt::format("client: transfer complete error: {}",
                                       base::text::EscapeControls(st.error().message())));
          if (transfers.refused()) {
            ReportRejected(&outbox, transfers.outcome().uuid, transfers.outcome().printer_id,
                           st.error().message());
          }
          transfers.reset();
          statusfile::TransferFailed();
        } else {
          statusfile::TransferReceived();
        }
        break;
      case protocol::ERROR: {
        protocol::ErrorPayload err;
        (void)protocol::Unmarshal(frame.Payload, err);  // an unreadable reason is left empty
        return base::Error(
            fmt::format("server sent error: {}", base::text::EscapeControls(err.Error)));
      }
      case protocol::JOB_STATUS_ACK:
        if (ext.job_status) {
          outbox.Acknowledged(frame.SeqNo);
          break;
        }
        base::log::Print(
            fmt::format("client: unknown frame type 0x{:02X} — ignoring", frame.MsgType));
        break;
      case protocol::CERT_RESPONSE:
      case protocol::CERT_RENEW_NOW:
        if (ext.cert_renewal) {
          if (frame.MsgType == protocol::CERT_RESPONSE) {
            renewal.OnResponse(frame);
          } else {
            renewal.OnRenewNow();
          }
          break;
        }
        [[fallthrough]];
      default:
        base::log::Print(
            fmt::format("client: unknown frame type 0x{:02X} — ignoring", frame.MsgType));
        break;
    }
    if (ext.cert_renewal) renewal.Look();
    frame_due = net::In(CurrentTimeouts().frame_read);
  }
}

}  // namespace client
