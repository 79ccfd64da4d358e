// The connection's deadlines. They are constants of the program; only tests change them, so that
// a silent server is caught in milliseconds instead of a minute and a half.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/scoped_override.h"
#include "net/conn.h"

namespace client {

struct Timeouts {
  std::chrono::nanoseconds write = std::chrono::seconds(10);        // each frame the agent writes
  std::chrono::nanoseconds hello_reply = std::chrono::seconds(10);  // the answer to HELLO
  std::chrono::nanoseconds frame_read = std::chrono::seconds(90);   // each frame of the read loop
  // The TLS handshake of a dial, counted from the end of the TCP connect.
  std::chrono::nanoseconds tls_handshake = std::chrono::seconds(90);
  // How long a connection must stay up after its HELLO_ACK for the back-off to start again from
  // reconnect_interval when it ends.
  std::chrono::nanoseconds lasting = std::chrono::minutes(1);
  // The server's answer to a CERT_REQUEST.
  std::chrono::nanoseconds cert_answer = std::chrono::seconds(60);
  // How often the printers are looked at in CUPS while connected ([cups] discover, or a server
  // that asked for printer details).
  std::chrono::nanoseconds printers_look = std::chrono::seconds(30);
};

const Timeouts& CurrentTimeouts();

// Writes one frame of the agent's within the write limit: "send <name>: ..." when it cannot.
// The deadline is cleared again after a write that succeeded.
base::Status SendFrame(net::Conn& conn, uint8_t type, uint32_t seq, std::string_view payload,
                       std::string_view name);

// For tests only: replaces the deadlines until the returned guard goes out of scope. Call it
// while no connection is running.
class ScopedTimeoutsForTesting : public base::ScopedOverride<Timeouts> {
 public:
  explicit ScopedTimeoutsForTesting(const Timeouts& t);
};

}  // namespace client
