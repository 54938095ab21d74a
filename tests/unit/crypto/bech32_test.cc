#include "crypto/bech32.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "util/encoding.h"

namespace crypto::bech32 {
namespace {

// Valid strings from BIP-173; each must decode and encode back to itself.
TEST(Bech32Test, ValidStringsRoundTrip) {
  for (std::string s : {
           "A12UEL5L",
           "a12uel5l",
           "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5"
           "tgs",
           "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
           "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc82"
           "47j",
           "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
           "?1ezyfcl",
       }) {
    SCOPED_TRACE(s);
    auto decoded = Decode(s);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    auto encoded = Encode(decoded->hrp, decoded->data.View());
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, s);
  }
}

TEST(Bech32Test, RejectsInvalidStrings) {
  for (std::string s : std::initializer_list<std::string>{
           std::string("\x20") + "1nwldj5",  // prefix character out of range
           "\x7f"
           "1axkwrx",
           "de1lg7wt\xff",
           "pzry9x0s0muk",   // no separator
           "1pzry9x0s0muk",  // empty prefix
           "x1b4n0q5v",      // 'b' is not a data character
           "li1dgmt3",       // checksum too short
           "A1G7SGD8",       // checksum computed over the upper-case prefix
           "10a06t8",        // empty prefix
           "1qzzfhee",
           "A12uEL5L",                                       // mixed case
           "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxx",  // checksum off by one character
           "a12uel5",                                        // truncated
       }) {
    SCOPED_TRACE(util::HexEncode(util::AsBytes(s)));
    EXPECT_FALSE(Decode(s).has_value());
  }
}

TEST(Bech32Test, EncodesDataAndPadsWithZeros) {
  // One byte 0xff is 11111 111(00): the last group must carry zero padding.
  util::Bytes data = {0xff};
  auto lower = Encode("age", data);
  ASSERT_TRUE(lower.has_value());
  auto upper = Encode("AGE", data);
  ASSERT_TRUE(upper.has_value());
  std::string folded = *upper;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(folded, *lower);

  auto back = Decode(*lower);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->hrp, "age");
  EXPECT_EQ(util::Bytes(back->data.View().begin(), back->data.View().end()), data);
  back = Decode(*upper);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->hrp, "AGE");
}

TEST(Bech32Test, PaddingMustBeZeroAndShort) {
  // Valid checksums over the groups {31, 28}, {31, 31} and {0, 0, 0}: one byte
  // with two zero padding bits, one byte with two non-zero padding bits, and
  // one byte with seven padding bits.
  auto ok = Decode("a1lu9cgf6y");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(util::HexEncode(ok->data.View()), "ff");
  EXPECT_FALSE(Decode("a1llttal5m").has_value());
  EXPECT_FALSE(Decode("a1qqqd87cpp").has_value());
}

TEST(Bech32Test, NoLengthLimit) {
  util::Bytes data(1216, 0x5a);
  auto s = Encode("age1pq", data);
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->size(), 1900u);
  auto back = Decode(*s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->hrp, "age1pq");
  EXPECT_EQ(back->data.size(), data.size());
}

}  // namespace
}  // namespace crypto::bech32
