/*
 * Keeps the one set of deadlines that callers read by reference, and writes frames under its write
 * limit, naming the frame in the error.
 */
#include "client/timeouts.h"

#include <span>
#include <string>

#include "protocol/frame.h"

namespace client {
namespace {

Timeouts g_timeouts;

}  // namespace

const Timeouts& CurrentTimeouts() { return g_timeouts; }

base::Status SendFrame(net::Conn& conn, uint8_t type, uint32_t seq, std::string_view payload,
                       std::string_view name) {
  conn.SetWriteDeadline(net::In(g_timeouts.write));
  const auto bytes = std::as_bytes(std::span<const char>(payload.data(), payload.size()));
  if (auto st = protocol::WriteFrame(conn, type, seq, bytes); !st) {
    return st.error().Wrap("send " + std::string(name));
  }
  // A failed write has returned above with its deadline still set.
  conn.SetWriteDeadline(std::nullopt);
  return base::Ok();
}

// Overrides g_timeouts itself, so CurrentTimeouts and SendFrame both see the test's values.
ScopedTimeoutsForTesting::ScopedTimeoutsForTesting(const Timeouts& t)
    : base::ScopedOverride<Timeouts>(g_timeouts, t) {}

}  // namespace client
