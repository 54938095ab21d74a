// The constant-time helpers against plain comparisons: every pair of bytes,
// and the edges of the wider types.
#include "crypto/ct.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace crypto::ct {
namespace {

// Builds the expected form of every helper's result: all ones for true and zero for false.
template <class T>
T Mask(bool b) {
  return b ? std::numeric_limits<T>::max() : T{0};
}

// All 65536 byte pairs are checked, so the byte helpers match plain comparisons everywhere.
TEST(ConstantTimeTest, ByteMasksAgreeWithComparisons) {
  for (unsigned a = 0; a < 256; ++a) {
    const auto x = static_cast<uint8_t>(a);
    ASSERT_EQ(MsbMask(x), Mask<uint8_t>(a >= 128)) << a;
    ASSERT_EQ(IsZeroMask(x), Mask<uint8_t>(a == 0)) << a;
    for (unsigned b = 0; b < 256; ++b) {
      const auto y = static_cast<uint8_t>(b);
      ASSERT_EQ(EqMask(x, y), Mask<uint8_t>(a == b)) << a << " " << b;
      ASSERT_EQ(LessThanMask(x, y), Mask<uint8_t>(a < b)) << a << " " << b;
      ASSERT_EQ(GreaterOrEqualMask(x, y), Mask<uint8_t>(a >= b)) << a << " " << b;
      ASSERT_EQ(Select(Mask<uint8_t>(true), x, y), x);
      ASSERT_EQ(Select(Mask<uint8_t>(false), x, y), y);
    }
  }
}

template <class T>
class WideMaskTest : public testing::Test {};
using WideTypes = testing::Types<uint16_t, uint32_t, uint64_t, size_t>;
TYPED_TEST_SUITE(WideMaskTest, WideTypes);

TYPED_TEST(WideMaskTest, AgreeWithComparisonsAtTheEdges) {
  using T = TypeParam;
  constexpr T kMax = std::numeric_limits<T>::max();
  // kTop is the value with only the top bit set, for example 0x8000 for uint16_t.
  constexpr T kTop = static_cast<T>(kMax / 2 + 1);
  // The values cluster around zero, the top bit and the maximum, where borrow and sign tricks go
  // wrong.
  const std::vector<T> values = {0,        1,        2,    7,        kTop - 1,     kTop,
                                 kTop + 1, kMax - 1, kMax, kMax / 3, 0x5a5a % kMax};
  for (T a : values) {
    EXPECT_EQ(MsbMask(a), Mask<T>(a >= kTop)) << a;
    EXPECT_EQ(IsZeroMask(a), Mask<T>(a == 0)) << a;
    EXPECT_EQ(MaskFromBit(static_cast<T>(a & 1)), Mask<T>(a & 1)) << a;
    for (T b : values) {
      EXPECT_EQ(EqMask(a, b), Mask<T>(a == b)) << a << " " << b;
      EXPECT_EQ(LessThanMask(a, b), Mask<T>(a < b)) << a << " " << b;
      EXPECT_EQ(GreaterOrEqualMask(a, b), Mask<T>(a >= b)) << a << " " << b;
      for (T c : values) {
        // With b > c the range is empty, and the mask must then be zero for every a.
        EXPECT_EQ(InRangeMask(a, b, c), Mask<T>(b <= a && a <= c)) << a << " " << b << " " << c;
      }
      // CondSwap works in place: a zero mask leaves both values as they were, and an all-ones mask
      // exchanges them.
      T x = a, y = b;
      CondSwap(Mask<T>(false), x, y);
      EXPECT_TRUE(x == a && y == b);
      CondSwap(Mask<T>(true), x, y);
      EXPECT_TRUE(x == b && y == a);
    }
  }
}

TEST(ConstantTimeTest, ByteStrings) {
  const std::array<uint8_t, 5> a = {1, 2, 3, 4, 5};
  std::array<uint8_t, 5> b = a;
  EXPECT_EQ(EqualBytesMask(a.data(), b.data(), a.size()), 0xFF);
  // A zero length compares nothing and counts as equal.
  EXPECT_EQ(EqualBytesMask(a.data(), b.data(), 0), 0xFF);
  for (size_t i = 0; i < b.size(); ++i) {
    b = a;
    // Flipping the top bit at each position in turn, the last one included, shows that a
    // difference anywhere is found.
    b[i] ^= 0x80;
    EXPECT_EQ(EqualBytesMask(a.data(), b.data(), a.size()), 0) << i;
  }

  std::array<uint8_t, 5> zero{};
  EXPECT_EQ(ZeroBytesMask(zero.data(), zero.size()), 0xFF);
  zero[4] = 1;
  EXPECT_EQ(ZeroBytesMask(zero.data(), zero.size()), 0);

  const std::array<uint8_t, 5> c = {9, 8, 7, 6, 5};
  std::array<uint8_t, 5> out{};
  // An all-ones mask selects the first source and a zero mask the second.
  SelectBytes(0xFF, a.data(), c.data(), out.data(), out.size());
  EXPECT_EQ(out, a);
  SelectBytes(0, a.data(), c.data(), out.data(), out.size());
  EXPECT_EQ(out, c);
}

TEST(ConstantTimeTest, DeclassifyKeepsTheValue) {
  // Declassify must return its argument unchanged, for integers and bools alike.
  EXPECT_EQ(Declassify(uint32_t{0xdeadbeef}), 0xdeadbeefu);
  EXPECT_TRUE(Declassify(true));
}

}  // namespace
}  // namespace crypto::ct
