#include "util/encoding.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Hex, RoundTripAndRejects) {
  Bytes b = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), b);
  EXPECT_FALSE(HexDecode("0"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Base64, KnownTexts) {
  struct Case {
    std::string plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.std);
    EXPECT_EQ(Base64UrlEncode(AsBytes(c.plain)), c.url);
    EXPECT_EQ(Base64Decode(c.std, true), ToBytes(c.plain)) << c.std;
    EXPECT_EQ(Base64UrlDecode(c.url, true), ToBytes(c.plain)) << c.url;
  }
}

TEST(Base64, RejectsWhatIsNotCanonical) {
  const char* bad_std[] = {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "-_8=", "Zm=v", " Zm9v"};
  for (const char* s : bad_std) EXPECT_FALSE(Base64Decode(s)) << s;
  const char* bad_url[] = {"Zg==", "+/8", "Z", "Zm9v="};
  for (const char* s : bad_url) EXPECT_FALSE(Base64UrlDecode(s)) << s;
  // Unused low bits: accepted leniently, refused strictly.
  EXPECT_TRUE(Base64Decode("Zh=="));
  EXPECT_FALSE(Base64Decode("Zh==", true));
  EXPECT_TRUE(Base64UrlDecode("Zh"));
  EXPECT_FALSE(Base64UrlDecode("Zh", true));
}

// Every length through several groups of four, and a character outside the
// alphabet at any position of a longer text.
TEST(Base64, RoundTripsAndRefusesAnyBadCharacter) {
  Bytes data;
  for (size_t n = 0; n <= 70; ++n) {
    EXPECT_EQ(Base64Decode(Base64Encode(data), true), data) << n;
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(data), true), data) << n;
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
  std::string text = Base64UrlEncode(data);
  for (size_t i = 0; i < text.size(); ++i) {
    std::string bad = text;
    bad[i] = '+';
    EXPECT_FALSE(Base64UrlDecode(bad)) << i;
  }
}

}  // namespace
}  // namespace util
