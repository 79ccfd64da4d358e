// The wait between connection attempts. Without a ceiling it is the configured interval every
// time. With one (server.reconnect_max), it doubles after each failed attempt up to the ceiling,
// is spread by a random factor between 0.8 and 1.2 so that many agents that lost the same server
// do not come back in step, and starts again from the interval after a connection that lasted
// (Timeouts::lasting, a minute up after HELLO_ACK): a server that greets and then drops every
// connection at once is waited for longer and longer, like one that refuses it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace client {

class Backoff {
 public:
  // A number in [0, 1), called once per jittered wait.
  using Random = std::function<double()>;

  // `random` empty: a generator seeded from the system's random device.
  Backoff(std::chrono::nanoseconds interval, std::optional<std::chrono::nanoseconds> max,
          Random random = {});

  // The wait before the next attempt. `lasted`: the connection that just ended had been up,
  // past its HELLO_ACK, for long enough to count (see the client's Timeouts::lasting).
  std::chrono::nanoseconds Next(bool lasted);

 private:
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::nanoseconds> max_;
  Random random_;
  std::chrono::nanoseconds current_{0};  // the un-jittered wait last used; 0 before the first
};

}  // namespace client
