// The constants of ML-DSA's arithmetic modulo q and of its NTT, shared by the
// portable code (mldsa65.cc) and the AVX2 code (mldsa65_avx2.cc).
#pragma once

#include <cstdint>

namespace crypto::mldsa65::internal {

inline constexpr int32_t kQ = 8380417;

// Montgomery reduction uses R = 2^32.
constexpr uint32_t ComputeQinv() {
  uint32_t q = kQ, x = q;  // Newton's iteration doubles the correct low bits
  for (int i = 0; i < 5; ++i) x *= 2 - q * x;
  return x;
}
inline constexpr uint32_t kQinv = ComputeQinv();
static_assert(kQinv * static_cast<uint32_t>(kQ) == 1);

constexpr uint64_t PowMod(uint64_t base, uint64_t exp) {
  uint64_t result = 1;
  base %= kQ;
  for (; exp != 0; exp >>= 1) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
  }
  return result;
}

inline constexpr uint64_t kR = (uint64_t{1} << 32) % kQ;

// The zetas of the NTT, zeta^BitRev8(m) for zeta = 1753, in Montgomery form
// and centred.
struct Zetas {
  int32_t v[256];
};
constexpr Zetas MakeZetas() {
  Zetas z{};
  for (int m = 0; m < 256; ++m) {
    int rev = 0;
    for (int b = 0; b < 8; ++b) rev |= ((m >> b) & 1) << (7 - b);
    int64_t mont = static_cast<int64_t>(PowMod(1753, rev) * kR % kQ);
    if (mont > kQ / 2) mont -= kQ;
    z.v[m] = static_cast<int32_t>(mont);
  }
  return z;
}
inline constexpr Zetas kZetas = MakeZetas();
static_assert(PowMod(1753, 128) == 4808194);
static_assert(PowMod(1753, 256) == kQ - 1);

// 256^-1 * R^2 mod q: the last step of the inverse NTT divides by 256 and
// cancels the 2^-32 that one Montgomery product left behind.
inline constexpr int32_t kInvNttFactor =
    static_cast<int32_t>(PowMod(256, kQ - 2) * (kR * kR % kQ) % kQ);

}  // namespace crypto::mldsa65::internal
