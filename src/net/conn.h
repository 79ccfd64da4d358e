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

inline Deadline In(std::chrono::nanoseconds d) { return Clock::now() + d; }

class Conn : public base::Reader, public base::Writer {
 public:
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
