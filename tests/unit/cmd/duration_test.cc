/*
 * Checks ParseDuration and FormatDuration against tables: the texts that parse and their
 * nanosecond values, the exact messages for texts that fail, and that each formatted value parses
 * back to itself.
 */
#include "cmd/duration.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Units are h, m, s, ms, us and ns, with micro also written as either of two mu signs. A number
// may omit digits on one side of the dot, and repeated units add up. The extremes are the int64
// nanosecond limits: 2562047h is 9223369200000000000 ns, under INT64_MAX.
TEST(Duration, Parse) {
  struct Case {
    std::string text;
    nanoseconds value;
  } cases[] = {
      {"720h", 720h},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-2m3.5s", -123500ms},
      {"+5s", 5s},
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"7ns", 7ns},
      {"1.s", 1s},
      {".5s", 500ms},
      {"1h1h", 2h},
      {"1m59s", 119s},
      {"0.1234567891s", 123456789ns},  // digits below a nanosecond are dropped
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.value) << c.text;
  }
}

// The unit named in an error is every character after the number up to the next digit or dot, so
// "1h-2m" reports "h-". Non-ASCII bytes and quotes are escaped. A value past the int64 nanosecond
// range, alone or as a sum, is invalid: 2562048h would be 9223372800000000000 ns.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1h-2m", "time: unknown unit \"h-\" in duration \"1h-2m\""},
      {"1h.", "time: invalid duration \"1h.\""},
      {"-1h-", "time: unknown unit \"h-\" in duration \"-1h-\""},
      {"1h 2m", "time: unknown unit \"h \" in duration \"1h 2m\""},
      {" 1h", "time: invalid duration \" 1h\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {"1\xc3\xa9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"\"1\"", "time: invalid duration \"\\\"1\\\"\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"-9223372036854775808ns1ns", "time: invalid duration \"-9223372036854775808ns1ns\""},
      {"9223372036854775807ns9223372036854775807ns",
       "time: invalid duration \"9223372036854775807ns9223372036854775807ns\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

// Hours and minutes are written even when zero once a larger unit is present. Values under a
// second use ms, µs or ns with a fraction, and zero is "0s".
TEST(Duration, Format) {
  struct Case {
    nanoseconds value;
    std::string text;
  } cases[] = {
      {720h, "720h0m0s"},
      {90min, "1h30m0s"},
      {61s, "1m1s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {1500ns, "1.5\u00b5s"},
      {1ns, "1ns"},
      {0ns, "0s"},
      {-123500ms, "-2m3.5s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.value), c.text);
    EXPECT_EQ(*ParseDuration(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace cmd
