// The connection's deadlines. They are constants of the program; only tests change them, so that
// a silent server is caught in milliseconds instead of a minute and a half.
#pragma once

#include <chrono>

#include "base/scoped_override.h"

namespace client {

struct Timeouts {
  std::chrono::nanoseconds write = std::chrono::seconds(10);        // HELLO, PONG, TRANSFER_ACK
  std::chrono::nanoseconds hello_reply = std::chrono::seconds(10);  // the answer to HELLO
  std::chrono::nanoseconds frame_read = std::chrono::seconds(90);   // each frame of the read loop
  // The TLS handshake of a dial, counted from the end of the TCP connect.
  std::chrono::nanoseconds tls_handshake = std::chrono::seconds(90);
};

const Timeouts& CurrentTimeouts();

// For tests only: replaces the deadlines until the returned guard goes out of scope. Call it
// while no connection is running.
class ScopedTimeoutsForTesting : public base::ScopedOverride<Timeouts> {
 public:
  explicit ScopedTimeoutsForTesting(const Timeouts& t);
};

}  // namespace client
