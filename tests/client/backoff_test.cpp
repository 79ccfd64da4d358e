/*
 * Checks the waits that client::Backoff hands out, without ever sleeping, since Next only returns
 * a duration. The table fixes the random number, so each sequence is exact and compared as text;
 * the other tests go after overflow near the largest duration and the spread of the default random
 * source.
 */
#include "client/backoff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/duration.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The waits of one Backoff, as duration text; `greeted` lists which attempts reached HELLO_ACK.
std::vector<std::string> Waits(nanoseconds interval, std::optional<nanoseconds> max,
                               std::vector<bool> greeted, double random) {
  // The number r scales a wait by 0.8 + 0.4 * r: 0.0 gives 0.8, 0.25 gives 0.9 and 0.5 leaves it
  // as it is.
  client::Backoff b(interval, max, [random] { return random; });
  std::vector<std::string> out;
  for (bool g : greeted) out.push_back(base::FormatDuration(b.Next(g)));
  return out;
}

TEST(Backoff, Table) {
  const std::vector<bool> five_failures(5, false);
  struct Case {
    const char* name;
    nanoseconds interval;
    std::optional<nanoseconds> max;
    // Entry n goes to the nth Next call. A true makes that same wait the interval again, so
    // {false, false, false, true, false} from 1s gives 1s, 2s, 4s, 1s, 2s.
    std::vector<bool> greeted;
    double random;
    std::vector<std::string> want;
  } cases[] = {
      {"no ceiling: the interval every time",
       5s,
       std::nullopt,
       {false, true, false},
       0.0,
       {"5s", "5s", "5s"}},
      {"doubles up to the ceiling", 1s, 8s, five_failures, 0.5, {"1s", "2s", "4s", "8s", "8s"}},
      {"a ceiling between two steps is reached, not passed",
       1s,
       5s,
       five_failures,
       0.5,
       {"1s", "2s", "4s", "5s", "5s"}},
      {"a greeted connection starts again from the interval",
       1s,
       60s,
       {false, false, false, true, false},
       0.5,
       {"1s", "2s", "4s", "1s", "2s"}},
      {"the lowest jitter is 0.8 times the wait", 5s, 1h, {false, false}, 0.0, {"4s", "8s"}},
      {"the highest just under 1.2 times, in whole ms",
       5s,
       1h,
       {false, false},
       0.99999,
       {"6s", "12s"}},
      {"below a second in whole µs", 10ms, 1s, {false, false}, 0.25, {"9ms", "18ms"}},
      {"a ceiling below the interval keeps the interval",
       10s,
       1s,
       {false, false},
       0.5,
       {"10s", "10s"}},
      {"0 retries at once, ceiling or not", 0ns, 1s, {false, false}, 0.5, {"0s", "0s"}},
      {"a negative interval too", -5s, 1s, {false}, 0.5, {"-5s"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Waits(c.interval, c.max, c.greeted, c.random), c.want) << c.name;
  }
}

// A ceiling near the largest duration neither overflows while doubling nor when jittered.
TEST(Backoff, HugeCeilingDoesNotOverflow) {
  // From 1h the ceiling is reached after 22 doublings, so 80 calls run far past it, where a factor
  // near 1.2 would no longer fit in 64 bits.
  const nanoseconds huge(std::numeric_limits<int64_t>::max());
  client::Backoff b(1h, huge, [] { return 0.99999; });
  nanoseconds last(0);
  for (int i = 0; i < 80; ++i) {
    nanoseconds w = b.Next(false);
    EXPECT_GT(w, nanoseconds(0)) << i;
    EXPECT_GE(w, last) << i;
    last = w;
  }
  EXPECT_EQ(last, huge);
}

// With the system's random source, many agents' first waits spread over the whole band.
TEST(Backoff, DefaultRandomSourceSpreadsWithinTheBand) {
  nanoseconds lowest = 1h, highest(0);
  for (int i = 0; i < 200; ++i) {
    // A new object each turn, because a second Next would double the wait and leave the band of 8s
    // to 12s.
    client::Backoff b(10s, 1min);
    nanoseconds w = b.Next(false);
    ASSERT_GE(w, 8s);
    ASSERT_LE(w, 12s);
    lowest = std::min(lowest, w);
    highest = std::max(highest, w);
  }
  // 200 draws all in one fifth of the band would be a broken source (chance about 5^-199).
  EXPECT_GT(highest - lowest, 800ms);
}

}  // namespace
