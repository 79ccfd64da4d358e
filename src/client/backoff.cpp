#include "client/backoff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace client {

Backoff::Backoff(std::chrono::nanoseconds interval, std::optional<std::chrono::nanoseconds> max,
                 Random random)
    : interval_(interval), max_(max), random_(std::move(random)) {
  if (max_ && !random_) {
    random_ = [gen = std::mt19937_64(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    };
  }
}

std::chrono::nanoseconds Backoff::Next(bool lasted) {
  using std::chrono::nanoseconds;
  if (!max_) return interval_;
  if (lasted || current_ <= nanoseconds(0)) {
    current_ = interval_;
  } else {
    // Doubling stops at the ceiling, and never overflows on the way.
    current_ = current_ > *max_ / 2 ? std::max(*max_, interval_) : current_ * 2;
  }
  if (current_ <= nanoseconds(0)) return current_;
  const double factor = 0.8 + 0.4 * std::clamp(random_(), 0.0, 1.0);
  // Whole milliseconds from a second up, whole microseconds below: the log shows a short value.
  const double unit = current_ >= std::chrono::seconds(1) ? 1e6 : 1e3;
  const double wait = std::round(static_cast<double>(current_.count()) * factor / unit) * unit;
  // A ceiling of centuries must not overflow either (doubles near 2^63 round up past it).
  if (wait >= 9.2e18) return nanoseconds(std::numeric_limits<int64_t>::max());
  return nanoseconds(static_cast<int64_t>(wait));
}

}  // namespace client
