#include "util/encoding.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <random>
#include <vector>

#include "util/cpu.h"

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

// Long inputs go through the AVX2 encoder where the processor has it. These
// tests run the same encodings on that path and on the portable one.
class Base64PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpu::UseAvx2()) GTEST_SKIP() << "this processor has no AVX2";
  }
  void TearDown() override { cpu::ForcePortableForTesting(false); }

  // Every encoding of b, on the current path: standard (padded), URL-safe
  // (unpadded), and appended to text already in the string.
  static std::array<std::string, 3> EncodeAll(ByteView b) {
    std::string appended = "passports: ";
    AppendBase64(appended, b);
    return {Base64Encode(b), Base64UrlEncode(b), appended};
  }

  // Checks that both paths encode b alike, and that the text decodes back
  // to b.
  static void ExpectPathsAgree(ByteView b) {
    cpu::ForcePortableForTesting(true);
    const auto portable = EncodeAll(b);
    cpu::ForcePortableForTesting(false);
    const auto avx2 = EncodeAll(b);
    SCOPED_TRACE(b.size());
    for (size_t k = 0; k < avx2.size(); ++k) ASSERT_EQ(avx2[k], portable[k]) << "encoding " << k;
    EXPECT_EQ(avx2[2], "passports: " + avx2[0]);
    EXPECT_EQ(Base64Decode(avx2[0], true), Bytes(b.begin(), b.end()));
    EXPECT_EQ(Base64UrlDecode(avx2[1], true), Bytes(b.begin(), b.end()));
  }
};

TEST_F(Base64PathsTest, AgreeOnRandomBytesOfEveryLength) {
  std::mt19937 rng(20240611);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {255, 256, 1000, 4095, 4096, 5000, 5121, 65537}) lengths.push_back(n);
  for (size_t n : lengths) {
    // Exactly n bytes, so that a read past the end is a heap overflow for
    // the sanitizer build.
    Bytes data(n);
    for (auto& x : data) x = static_cast<uint8_t>(rng());
    ExpectPathsAgree(data);
  }
}

// Every byte value, and runs of the bytes that give the characters 62 and
// 63 (which differ between the alphabets) in every position of a step.
TEST_F(Base64PathsTest, AgreeOnEveryByteValueAndKnownText) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ExpectPathsAgree(all);
  const std::string want =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4"
      "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx"
      "cnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmq"
      "q6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj"
      "5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  EXPECT_EQ(Base64Encode(all), want);
  std::string url = want.substr(0, want.size() - 2);
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(Base64UrlEncode(all), url);

  for (uint8_t v : {0x00, 0xfb, 0xef, 0xbe, 0xff}) {
    ExpectPathsAgree(Bytes(100, v));
  }
  const Bytes ones(60, 0xff), pluses = {0xfb, 0xef, 0xbe};
  Bytes many_pluses;
  for (int i = 0; i < 20; ++i) many_pluses.insert(many_pluses.end(), pluses.begin(), pluses.end());
  EXPECT_EQ(Base64Encode(ones), std::string(80, '/'));
  EXPECT_EQ(Base64UrlEncode(ones), std::string(80, '_'));
  EXPECT_EQ(Base64Encode(many_pluses), std::string(80, '+'));
  EXPECT_EQ(Base64UrlEncode(many_pluses), std::string(80, '-'));
}

// Input that ends where readable memory ends: the encoder must not read a
// byte past it, on either path, whatever the length and alignment.
TEST_F(Base64PathsTest, ReadsNothingPastTheInput) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(map);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  for (size_t i = 0; i < page; ++i) base[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t n = 0; n <= 300; ++n) ExpectPathsAgree(ByteView(base + page - n, n));
  munmap(map, 2 * page);
}

}  // namespace
}  // namespace util
