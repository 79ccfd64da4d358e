// A connection: a byte stream with absolute read and write deadlines.
#pragma once

#include <chrono>
#include <optional>

#include "base/stream.h"

namespace net {

using Clock = std::chrono::steady_clock;
// A point in time after which a read or write fails with an error of kind kTimeout;
// std::nullopt means no deadline.
using Deadline = std::optional<Clock::time_point>;

inline Deadline In(std::chrono::nanoseconds d) {
  return Clock::now() + d;
}

// What ended a WaitReadable.
enum class Ready {
  kData,  // a read can make progress (or will fail at once)
  kStop,  // the stop descriptor is readable
  kWake,  // the wake-up descriptor is readable
  kTime,  // the time given has passed
};

class Conn : public base::Reader, public base::Writer {
 public:
  // Waits, before a read, until the read can make progress, `stop` or `wake` (each unless -1) is
  // readable, or `until` passes; a readable `stop` comes first, then a readable `wake`. A
  // connection that cannot wait this way says kData at once, and its reads then wait as usual.
  virtual Ready WaitReadable(int stop, int wake, Deadline until) {
    (void)stop;
    (void)wake;
    (void)until;
    return Ready::kData;
  }

  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  // Idempotent. Reads and writes after Close fail.
  virtual void Close() = 0;
};

}  // namespace net
