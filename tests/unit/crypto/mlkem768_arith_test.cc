// ML-KEM's NTT, inverse NTT, base-case products and Barrett reduction: the
// AVX2 code against the portable code on random inputs and on inputs at the
// edges of each function's range (they must agree to the bit), and both
// against a plain multiplication modulo X^256 + 1 and q.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "crypto/mlkem768_ntt.h"
#include "paths.h"
#include "util/cpu.h"

namespace crypto::mlkem768::internal {
namespace {

using Poly = std::array<int16_t, 256>;
using Inputs = crypto_test::Inputs<int16_t>;
using crypto_test::BothPaths;

TEST(MlKem768ArithTest, NttAgreesOnBothPaths) {
  Inputs in(1);
  for (int trial = 0; trial < 200; ++trial) {
    const Poly a = in.Next(-(kQ - 1), kQ - 1);
    auto [portable, avx2] = BothPaths([&] {
      Poly p = a;
      Ntt(p.data());
      return p;
    });
    ASSERT_EQ(portable, avx2) << "trial " << trial;
    for (int16_t x : portable) ASSERT_LT(std::abs(x), 8 * kQ);
  }
}

TEST(MlKem768ArithTest, InverseNttAgreesOnBothPaths) {
  Inputs in(2);
  for (int trial = 0; trial < 200; ++trial) {
    const Poly a = in.Next(-(kQ - 1), kQ - 1);
    auto [portable, avx2] = BothPaths([&] {
      Poly p = a;
      InvNttTimesR(p.data());
      return p;
    });
    ASSERT_EQ(portable, avx2) << "trial " << trial;
    for (int16_t x : portable) ASSERT_LT(std::abs(x), kQ);
  }
}

// A matrix entry in [0, q) against an NTT output (|c| < 8q), added to a sum
// of earlier products.
TEST(MlKem768ArithTest, BaseCaseProductsAgreeOnBothPaths) {
  Inputs in(3);
  for (int trial = 0; trial < 200; ++trial) {
    const Poly a = in.Next(0, kQ - 1);
    const Poly b = in.Next(-(8 * kQ - 1), 8 * kQ - 1);
    const Poly sum = in.Next(-4 * kQ, 4 * kQ);
    auto [portable, avx2] = BothPaths([&] {
      Poly out = sum;
      MulAccumulate(out.data(), a.data(), b.data());
      return out;
    });
    ASSERT_EQ(portable, avx2) << "trial " << trial;
  }
}

TEST(MlKem768ArithTest, ReductionAgreesOnBothPaths) {
  // Every int16_t value once.
  for (int start = INT16_MIN; start <= INT16_MAX; start += 256) {
    Poly a;
    for (int i = 0; i < 256; ++i) a[i] = static_cast<int16_t>(start + i);
    auto [portable, avx2] = BothPaths([&] {
      Poly p = a;
      Reduce(p.data());
      return p;
    });
    ASSERT_EQ(portable, avx2) << "from " << start;
  }
}

int Mod(int x) { return ((x % kQ) + kQ) % kQ; }

// NTT, base-case products, inverse NTT: the product modulo X^256 + 1 and q.
TEST(MlKem768ArithTest, NttMultipliesPolynomials) {
  crypto_test::OnEveryPath([] {
    Inputs in(4);
    for (int trial = 0; trial < 8; ++trial) {
      const Poly a = in.Next(-(kQ - 1) / 2, (kQ - 1) / 2);
      const Poly b = in.Next(-(kQ - 1) / 2, (kQ - 1) / 2);
      std::array<int, 256> want{};
      for (int i = 0; i < 256; ++i) {
        for (int j = 0; j < 256; ++j) {
          const int p = Mod(a[i] * b[j]);
          if (i + j < 256) {
            want[i + j] = Mod(want[i + j] + p);
          } else {
            want[i + j - 256] = Mod(want[i + j - 256] - p);
          }
        }
      }
      Poly a_hat = a, b_hat = b, product{};
      Ntt(a_hat.data());
      Reduce(a_hat.data());
      Ntt(b_hat.data());
      MulAccumulate(product.data(), a_hat.data(), b_hat.data());
      Reduce(product.data());
      InvNttTimesR(product.data());
      for (int i = 0; i < 256; ++i) ASSERT_EQ(Mod(product[i]), want[i]) << "coefficient " << i;
    }
  });
}

}  // namespace
}  // namespace crypto::mlkem768::internal
