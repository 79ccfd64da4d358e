#include "client/loop.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "client/timeouts.h"
#include "client/transfer.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "statusfile/statusfile.h"

namespace client {

base::Error readLoop(const base::CancelToken& token, net::Conn& conn, const config::Config& cfg,
                     print::Dispatcher& dispatcher) {
  transferHandler transfers = newTransferHandler(cfg, dispatcher);
  // A transfer still active when the connection ends is lost.
  struct CountCutOff {
    const transferHandler& t;
    ~CountCutOff() {
      if (t.active()) statusfile::TransferFailed();
    }
  } count_cut_off{transfers};
  // One frame for the whole connection: its payload buffer grows to the largest chunk once and
  // is reused, so receiving a file allocates nothing per chunk.
  protocol::Frame frame;
  for (;;) {
    if (token.Cancelled()) return base::CancelToken::Err();

    conn.SetReadDeadline(net::In(CurrentTimeouts().frame_read));
    if (auto st = protocol::ReadFrame(conn, frame); !st) {
      if (st.error().Is(base::ErrorKind::kTimeout)) {
        return base::Error("read timeout — server may be down");
      }
      return st.error();
    }
    statusfile::WritePending();

    switch (frame.MsgType) {
      case protocol::PING:
        conn.SetWriteDeadline(net::In(CurrentTimeouts().write));
        if (auto st = protocol::WriteFrame(conn, protocol::PONG, frame.SeqNo); !st) {
          return st.error().Wrap("send PONG");
        }
        break;
      case protocol::TRANSFER_META:
        if (transfers.active()) statusfile::TransferFailed();  // discarded for the new one
        if (auto st = transfers.onMeta(frame); !st) {
          base::log::Print(fmt::format("client: transfer meta error: {}",
                                       base::text::EscapeControls(st.error().message())));
        }
        break;
      case protocol::TRANSFER_CHUNK:
        transfers.onChunk(frame);
        break;
      case protocol::TRANSFER_COMPLETE:
        if (auto st = transfers.onComplete(token, conn, frame); !st) {
          base::log::Print(fmt::format("client: transfer complete error: {}",
                                       base::text::EscapeControls(st.error().message())));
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
      default:
        base::log::Print(
            fmt::format("client: unknown frame type 0x{:02X} — ignoring", frame.MsgType));
        break;
    }
  }
}

}  // namespace client
