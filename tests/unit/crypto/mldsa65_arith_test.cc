// ML-DSA's NTT, inverse NTT and pointwise sums: the AVX2 code against the
// portable code on random inputs and on inputs at the edges of each
// function's range (they must agree to the bit), and both against a plain
// multiplication modulo X^256 + 1 and q.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/mldsa65_internal.h"
#include "paths.h"
#include "util/cpu.h"

namespace crypto::mldsa65::internal {
namespace {

constexpr int32_t kQ = 8380417;

using Inputs = crypto_test::Inputs<int32_t>;
using crypto_test::BothPaths;

TEST(MlDsa65ArithTest, NttAgreesOnBothPaths) {
  Inputs in(1);
  for (int trial = 0; trial < 200; ++trial) {
    const Poly a = in.Next(-(kQ - 1), kQ - 1);
    auto [portable, avx2] = BothPaths([&] {
      Poly p = a;
      Ntt(p);
      return p;
    });
    ASSERT_EQ(portable, avx2) << "trial " << trial;
    for (int32_t x : portable) ASSERT_LT(std::abs(x), 9 * kQ);
  }
}

TEST(MlDsa65ArithTest, InverseNttAgreesOnBothPaths) {
  Inputs in(2);
  for (int trial = 0; trial < 200; ++trial) {
    const Poly a = in.Next(-(kQ - 1), kQ - 1);
    auto [portable, avx2] = BothPaths([&] {
      Poly p = a;
      InvNttOfProduct(p);
      return p;
    });
    ASSERT_EQ(portable, avx2) << "trial " << trial;
    for (int32_t x : portable) ASSERT_LT(std::abs(x), kQ);
  }
}

// Up to the most terms a caller uses (verification sums six): matrix entries
// in [0, q) against NTT outputs, |b| < 9q.
TEST(MlDsa65ArithTest, PointwiseSumsAgreeOnBothPaths) {
  Inputs in(3);
  for (int trial = 0; trial < 100; ++trial) {
    const size_t n = 1 + trial % 6;
    std::vector<Poly> a, b;
    for (size_t j = 0; j < n; ++j) {
      a.push_back(in.Next(0, kQ - 1));
      b.push_back(in.Next(-(9 * kQ - 1), 9 * kQ - 1));
    }
    std::vector<const Poly*> pa, pb;
    for (size_t j = 0; j < n; ++j) {
      pa.push_back(&a[j]);
      pb.push_back(&b[j]);
    }
    auto [portable, avx2] = BothPaths([&] {
      Poly out;
      PointwiseSum(out, pa, pb);
      return out;
    });
    ASSERT_EQ(portable, avx2) << "trial " << trial << ", " << n << " terms";
  }
}

int64_t Mod(int64_t x) { return ((x % kQ) + kQ) % kQ; }

// NTT, pointwise product, inverse NTT: the product modulo X^256 + 1 and q.
TEST(MlDsa65ArithTest, NttMultipliesPolynomials) {
  crypto_test::OnEveryPath([] {
    Inputs in(4);
    for (int trial = 0; trial < 8; ++trial) {
      const Poly a = in.Next(-(kQ - 1) / 2, (kQ - 1) / 2);
      const Poly b = in.Next(-(kQ - 1) / 2, (kQ - 1) / 2);
      std::array<int64_t, 256> want{};
      for (int i = 0; i < 256; ++i) {
        for (int j = 0; j < 256; ++j) {
          const int64_t p = Mod(int64_t{a[i]} * b[j]);
          if (i + j < 256) {
            want[i + j] = Mod(want[i + j] + p);
          } else {
            want[i + j - 256] = Mod(want[i + j - 256] - p);
          }
        }
      }
      Poly a_hat = a, b_hat = b, product;
      Ntt(a_hat);
      Ntt(b_hat);
      const Poly* pa[1] = {&a_hat};
      const Poly* pb[1] = {&b_hat};
      PointwiseSum(product, pa, pb);
      InvNttOfProduct(product);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(Mod(product[i]), want[i]) << "coefficient " << i;
    }
  });
}

}  // namespace
}  // namespace crypto::mldsa65::internal
