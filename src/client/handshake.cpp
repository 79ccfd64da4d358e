/*
 * Opens a connection by sending one HELLO frame and judging the single frame that answers it. The
 * payload is built from the configuration plus the discovered printers, and a failed send or read
 * ends the exchange at once. Only an acknowledgement yields success and fills the caller's
 * extension list; on every other path that list is left untouched.
 */
#include "client/handshake.h"

#include <fmt/format.h>

#include "base/text.h"
#include "client/timeouts.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/reports.h"

namespace client {
namespace {

constexpr uint32_t kHelloSeqNo = 1;

protocol::HelloPayload BuildHello(const config::Config& cfg,
                                  const std::vector<protocol::PrinterInfo>& discovered) {
  protocol::HelloPayload hello;
  hello.ClientKey = cfg.Server.ClientKey;
  hello.Version = "1.0";
  for (const auto& p : cfg.Printers) hello.Printers.push_back({p.ID, p.Name, p.SystemName});
  for (const auto& p : discovered) hello.Printers.push_back(p);
  return hello;
}

}  // namespace

base::Status handshake(net::Conn& conn, const config::Config& cfg,
                       std::vector<std::string>* extensions,
                       const std::vector<protocol::PrinterInfo>& discovered) {
  const std::string json = protocol::Marshal(BuildHello(cfg, discovered));
  if (auto st = SendFrame(conn, protocol::HELLO, kHelloSeqNo, json, "HELLO"); !st) return st;

  // Set after the send, so time spent writing HELLO is not taken from the server's time to answer.
  conn.SetReadDeadline(net::In(CurrentTimeouts().hello_reply));
  auto reply = protocol::ReadFrame(conn);
  if (!reply) return reply.error().Wrap("read HELLO_ACK");

  switch (reply->MsgType) {
    case protocol::HELLO_ACK:
      // Without this, the handshake's deadlines would still hang over the traffic that follows.
      conn.SetDeadline(std::nullopt);
      if (extensions) *extensions = protocol::RequestedExtensions(reply->Payload);
      return base::Ok();
    case protocol::ERROR: {
      protocol::ErrorPayload err;
      (void)protocol::Unmarshal(reply->Payload, err);  // a reply we cannot read gives no reason
      // The kRefused kind sets a server's explicit no apart from the other errors here.
      return base::Error(
          fmt::format("server rejected HELLO: {}", base::text::EscapeControls(err.Error)),
          base::ErrorKind::kRefused);
    }
    default:
      return base::Error(
          fmt::format("unexpected frame type 0x{:02X} during handshake", reply->MsgType));
  }
}

}  // namespace client
