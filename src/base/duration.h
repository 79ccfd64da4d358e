// Duration text: "1m30s", "1.5s", "250µs", "-5s", "0".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// An optional sign, then one or more number+unit pairs (ns, us, µs, μs, ms, s, m, h); numbers
// may have a fraction (1.5, .5, 5.). "0" alone is zero. Fails on anything else, and on values
// beyond the range of int64 nanoseconds (about 292 years): time: invalid duration "five".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "0s", "500ms", "1.5ms", "250µs", "5s", "1m30s", "2h0m0s", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The timeout for poll(2) until `deadline`, in milliseconds rounded up so that a wake-up never
// comes early: -1 without a deadline, 0 once it has passed, at most a billion (about 11 days;
// the caller polls again).
int PollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace base
