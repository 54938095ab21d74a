/*
 * Tests CheckLimits, which checks the box, letter and request size limits in bytes against each
 * other, and ParseAdmins, which turns a comma-separated list into addresses on the server's
 * domain. Errors are compared word for word, in the C locale set before each test and once in
 * Russian.
 */
#include "cmd/serve.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace cmd {
namespace {

class ServeChecks : public testing::Test {
 protected:
  void SetUp() override { setenv("LC_ALL", "C", 1); }
};

// One mebibyte, 1048576 bytes.
constexpr int64_t kMB = 1 << 20;

// The box must hold letter + 64KB, so a 100 MiB letter needs 104857600 + 65536 = 104923136 bytes.
// With a 2 MiB letter the least request limit accepted is 2949124. A letter limit whose + 64KB
// passes INT64_MAX is refused first. The box is checked before the request, as the first case
// shows with both too small.
TEST_F(ServeChecks, Limits) {
  EXPECT_TRUE(CheckLimits(100 * kMB, 2 * kMB, 4 * kMB));
  EXPECT_TRUE(CheckLimits(100 * kMB, 2 * kMB, 2949124));
  struct Case {
    int64_t box, letter, request;
    std::string error;
  } cases[] = {
      {100 * kMB, 100 * kMB, 4 * kMB,
       "--box-limit (104857600 bytes) is smaller than the largest letter: it must be at least "
       "--letter-limit + 64KB = 104923136 bytes"},
      {100 * kMB, 2 * kMB, 2949123,
       "--request-limit (2949123 bytes) cannot carry a letter of the largest size: it must be at "
       "least (--letter-limit + 64KB) x 4/3 + 64KB = about 2949124 bytes"},
      {100 * kMB, std::numeric_limits<int64_t>::max() - 65535, 4 * kMB,
       "--letter-limit is too large"},
  };
  for (const Case& c : cases) {
    auto st = CheckLimits(c.box, c.letter, c.request);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // The largest letter limit that is not too large leads to the box check.
  auto st = CheckLimits(100 * kMB, std::numeric_limits<int64_t>::max() - 65536, 4 * kMB);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("--box-limit")) << st.error().Message();
}

// A letter limit just below "too large" with a box that holds it: the least
// request limit the message names no longer fits in 63 bits, and is still
// computed and named exactly (it once overflowed a signed multiplication).
TEST_F(ServeChecks, LeastRequestLimitBeyondSignedRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto st = CheckLimits(kMax, kMax - 65536, 4 * kMB);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "--request-limit (4194304 bytes) cannot carry a letter of the largest size: it must "
            "be at least (--letter-limit + 64KB) x 4/3 + 64KB = about 12297829382473099948 bytes");
  // The least request limit exceeds any int64, so even INT64_MAX fails.
  EXPECT_FALSE(CheckLimits(kMax, kMax - 65536, kMax));
}

// The Russian message keeps the flag names and numbers and translates the rest, including the word
// for bytes.
TEST_F(ServeChecks, LimitsInRussian) {
  setenv("LC_ALL", "ru_RU.UTF-8", 1);
  auto st = CheckLimits(100 * kMB, 100 * kMB, 4 * kMB);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "--box-limit (104857600 байт) меньше предельного письма: нужно не меньше "
            "--letter-limit + 64KB = 104923136 байт");
}

// Items are split on commas, trimmed and lowercased, and empty ones are skipped, while order and
// duplicates stay. Each must be name@domain on the given domain, and the error quotes the trimmed
// bad item.
TEST_F(ServeChecks, Admins) {
  struct Case {
    std::string list;
    std::vector<std::string> want;
  } good[] = {
      {"", {}},
      {" , ,, ", {}},
      {" Boss@Example.org ,x@example.org,boss@example.org",
       {"boss@example.org", "x@example.org", "boss@example.org"}},
  };
  for (const Case& c : good) {
    auto admins = ParseAdmins(c.list, "example.org");
    ASSERT_TRUE(admins) << c.list;
    EXPECT_EQ(*admins, c.want);
  }
  for (std::string bad : {"boss@other.org", "boss", "a@example.org, Bad Name@example.org"}) {
    auto admins = ParseAdmins(bad, "example.org");
    ASSERT_FALSE(admins) << bad;
    EXPECT_TRUE(admins.error().Message().starts_with("--admins: address \""))
        << admins.error().Message();
    EXPECT_TRUE(admins.error().Message().ends_with("\" must look like name@example.org"));
  }
  EXPECT_EQ(ParseAdmins("x@other.org", "example.org").error().Message(),
            "--admins: address \"x@other.org\" must look like name@example.org");
}

}  // namespace
}  // namespace cmd
