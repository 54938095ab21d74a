/*
 * Tests that Size::Set turns text into a byte count with an optional unit, refuses malformed or
 * overflowing text with a localized message, and keeps the old value when it refuses. LC_ALL is
 * forced to "C" so the English messages can be compared exactly, then to a Russian locale for the
 * translated ones, and is removed at the end.
 */
#include "cmd/size.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cmd {
namespace {

TEST(Size, Set) {
  // Every later expectation compares exact message text, so the locale must be fixed before any
  // Set call.
  setenv("LC_ALL", "C", 1);
  const std::string kNumber = ": a number of bytes or 100MB, 512KB is needed";
  struct Case {
    std::string text;
    // Zero can mark a refusal because "0" is itself refused, so no accepted case yields zero
    // bytes.
    int64_t bytes;  // 0: rejected
    std::string error;
  } cases[] = {
      {"512kb", 524288},
      {" 100 MB ", 104857600},
      {"7", 7},
      {"+7", 7},
      {"\t2GB\n", 2147483648},
      {"1 gb", 1073741824},
      {"9223372036854775807", INT64_MAX},
      {"8589934591GB", 8589934591LL << 30},
      {"0", 0, "size \"0\"" + kNumber},
      {"-5", 0, "size \"-5\"" + kNumber},
      {"1.5MB", 0, "size \"1.5MB\"" + kNumber},
      {"5 B", 0, "size \"5 B\"" + kNumber},
      {"", 0, "size \"\"" + kNumber},
      {"KB", 0, "size \"KB\"" + kNumber},
      {"1KBKB", 0, "size \"1KBKB\"" + kNumber},  // one unit at most
      {"0x10", 0, "size \"0x10\"" + kNumber},
      {"1_000", 0, "size \"1_000\"" + kNumber},
      {"9223372036854775808", 0, "size \"9223372036854775808\"" + kNumber},
      {"9000000000GB", 0, "size \"9000000000GB\" is too large"},
      {"8589934592GB", 0, "size \"8589934592GB\" is too large"},
      {"9007199254740992 kb", 0, "size \"9007199254740992 kb\" is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at 99 shows that a refused Set leaves the stored value alone. Units scale by powers
    // of 1024: "512kb" gives 512 * 1024 = 524288. (2^33 - 1) GB stays below 2^63, but 2^33 GB is
    // exactly 2^63 and is "too large".
    Size size(99);
    auto set = size.Set(c.text);
    if (c.bytes == 0) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().Message(), c.error);
      EXPECT_EQ(size.Bytes(), 99);
    } else {
      ASSERT_TRUE(set) << set.error().Message();
      EXPECT_EQ(size.Bytes(), c.bytes);
      // String reports plain decimal bytes, not the unit form that was parsed.
      EXPECT_EQ(size.String(), std::to_string(c.bytes));
    }
  }

  setenv("LC_ALL", "ru_RU.UTF-8", 1);
  Size size;
  EXPECT_EQ(size.Set("abc").error().Message(), "размер \"abc\": нужно число байт или 100MB, 512KB");
  EXPECT_EQ(size.Set("9000000000GB").error().Message(), "размер \"9000000000GB\" слишком велик");
  // Removing the variable keeps the Russian locale from leaking into later tests in the same
  // process.
  unsetenv("LC_ALL");
}

}  // namespace
}  // namespace cmd
