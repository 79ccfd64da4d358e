/*
 * Checks that duration text becomes an exact signed 64-bit count of nanoseconds, and that such a
 * count becomes text again. Tables pair an input with the wanted count, text or error message, and
 * a loop feeds the rows one by one to base::ParseDuration or base::FormatDuration. The last test
 * chains the two, so what is formatted must parse to the count it came from. The tests share only
 * constants and can run in any order.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using std::chrono::nanoseconds;

// Each unit is a whole multiple of the one before, so the wanted values are exact integer sums:
// "5.6s" is 5 * kS + 600 * kMs = 5,600,000,000.
constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1000 * kNs;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kM = 60 * kS;
constexpr int64_t kH = 60 * kM;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The sign covers the whole sum: "-2m3.4s" is -(120 s + 3.4 s), not -120 s + 3.4 s. Units may come
// in any order and zero needs no unit. 2^53 + 1 is the first whole number a double cannot hold, so
// that row fails if whole digits pass through floating point. "0.3333333333333333333h" is a hair
// under 20 minutes, but its product in double precision is exactly 1.2e12 ns.
TEST(ParseDuration, Accepted) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-0s", 0},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.0s", 1 * kS},
      {"1.00s", 1 * kS},
      {"1.004s", 1 * kS + 4 * kMs},
      {"1.0040s", 1 * kS + 4 * kMs},
      {"100.00100s", 100 * kS + 1 * kMs},
      {"10ns", 10 * kNs},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},  // micro sign
      {"12\u03bcs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"14s", 14 * kS},
      {"15m", 15 * kM},
      {"16h", 16 * kH},
      {"1m30s", 90 * kS},
      {"90s", 90 * kS},
      {"3h30m", 3 * kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", 1 * kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6 * kNs},
      {"39h9m14.425s", 39 * kH + 9 * kM + 14 * kS + 425 * kMs},
      // Fractions are rounded down to the nanosecond, with double precision for the product.
      {"52763797000ns", 52763797000 * kNs},
      {"0.3333333333333333333h", 20 * kM},
      {"1.000000000000000000000000000000000000000001s", 1 * kS},
      {"0.100000000000000000000h", 6 * kM},
      {"0.830103483285477580700h", 49 * kM + 48 * kS + 372539827 * kNs},
      // The limits of int64 nanoseconds.
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const Case& c : cases) {
    auto got = base::ParseDuration(c.in);
    // A refused input must end the test here, because the next check reads a count that would not
    // exist. The error is read only when this check fails.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
}

// The message text is part of what is checked. A unit runs on to the next digit or dot, so "1s-2s"
// names "s-" as the unknown one. The sign decides at the limit: 9223372036854775808ns is refused
// here but accepted with a minus. 18446744073709551616 is 2^64, which would wrap to 0 in an
// unsigned 64-bit sum.
TEST(ParseDuration, Refused) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"five", R"(time: invalid duration "five")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"18446744073709551616ns", R"(time: invalid duration "18446744073709551616ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"\xff"
       "s",
       R"(time: invalid duration "\xffs")"},
  };
  for (const Case& c : cases) {
    auto got = base::ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

// Under one second a single unit is used, with trailing zeros dropped: 1100 ns gives 1.1 of the
// micro unit. From one second up, the smaller units are written even when zero once a larger one
// is present, hence "1h0m0s".
TEST(FormatDuration, Table) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1 * kNs, "1ns"},
      {1100 * kNs, "1.1\u00b5s"},
      {250 * kUs, "250\u00b5s"},
      {1500 * kUs, "1.5ms"},
      {500 * kMs, "500ms"},
      {999999999, "999.999999ms"},
      {1 * kS, "1s"},
      {5 * kS, "5s"},
      {1500 * kMs, "1.5s"},
      {90 * kS, "1m30s"},
      {2 * kH + 45 * kM, "2h45m0s"},
      {1 * kH, "1h0m0s"},
      {2 * kH, "2h0m0s"},
      {1 * kH + 1 * kNs, "1h0m0.000000001s"},
      {-5 * kS, "-5s"},
      {-1 * kNs, "-1ns"},
      {-1500 * kUs, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FormatDuration(nanoseconds(c.in)), c.want) << c.in;
  }
}

// 90 * kS + 5 needs all nine decimals of the seconds to survive the trip. The magnitude of kMin is
// one more than kMax, so it cannot be negated in int64_t; -kMax is its nearest neighbour but one
// in size.
TEST(FormatDuration, ParsesBackToTheSameValue) {
  for (int64_t v :
       {int64_t{0}, 7 * kNs, 123456 * kNs, 90 * kS + 5, 26 * kH + 7 * kM, kMax, kMin, -kMax}) {
    auto back = base::ParseDuration(base::FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(back.has_value()) << v;
    EXPECT_EQ(back->count(), v);
  }
}

}  // namespace
