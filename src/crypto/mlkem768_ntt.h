// ML-KEM's arithmetic modulo q and the tables of its NTT, shared by the
// portable code (mlkem768.cc) and the AVX2 code (mlkem768_avx2.cc), and the
// polynomial operations that have both forms.
// Coefficients are int16_t, not always fully reduced; each function states its
// range. Montgomery form uses R = 2^16.
#pragma once

#include <array>
#include <cstdint>

namespace crypto::mlkem768::internal {

inline constexpr int16_t kQ = 3329;
inline constexpr int16_t kQInv = -3327;  // q^-1 mod 2^16, as a signed value

// The high 16 bits of a 16 × 16-bit product.
constexpr int16_t MulHigh(int16_t a, int16_t b) {
  return static_cast<int16_t>((static_cast<int32_t>(a) * b) >> 16);
}

// a · b · R^-1 mod q for |a · b| < q · 2^15; result in (-q, q). With
// t = a·b·q^-1 mod 2^16, a·b - t·q is a multiple of 2^16, so its top half is
// the difference of the top halves: the whole computation stays in 16-bit
// lanes, which the compiler can vectorise.
constexpr int16_t MulMont(int16_t a, int16_t b) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a * b) * kQInv);
  return static_cast<int16_t>(MulHigh(a, b) - MulHigh(t, kQ));
}

// a mod q in [-(q-1)/2, (q-1)/2] for any int16_t a: subtracts
// round(a · v / 2^26) · q with v ≈ 2^26 / q.
inline constexpr int16_t kBarrettV = ((1 << 26) + kQ / 2) / kQ;
constexpr int16_t BarrettReduce(int16_t a) {
  const int16_t t = static_cast<int16_t>((MulHigh(a, kBarrettV) + (1 << 9)) >> 10);
  return static_cast<int16_t>(a - t * kQ);
}

// Maps (-q, q) to [0, q) without a branch.
constexpr int16_t AddQIfNegative(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & kQ)); }

// Table generation at compile time: powers of ζ = 17, the primitive 256th
// root of unity mod q, in bit-reversed order, kept in Montgomery form and
// centred so that products stay inside MulMont's range.
constexpr int32_t PowMod(int32_t base, int exp) {
  int32_t r = 1;
  for (int i = 0; i < exp; ++i) r = r * base % kQ;
  return r;
}
constexpr int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
constexpr int16_t ToMontCentred(int32_t x) {
  int32_t m = (x << 16) % kQ;
  if (m > kQ / 2) m -= kQ;
  return static_cast<int16_t>(m);
}

// kZetas[i] = ζ^BitRev7(i) · R, for the NTT layers.
inline constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = ToMontCentred(PowMod(17, BitRev7(i)));
  return z;
}();

// kGammas[i] = ζ^(2·BitRev7(i)+1) · R, the moduli X^2 - γ of the base case.
inline constexpr std::array<int16_t, 128> kGammas = [] {
  std::array<int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = ToMontCentred(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();

inline constexpr int16_t kRSquared = ToMontCentred(PowMod(2, 16));  // R^2 mod q
// R^2 / 128 mod q: undoes the inverse NTT's factor 128 and the R^-1 that the
// base-case products leave behind.
inline constexpr int16_t kInvNttScale = ToMontCentred(PowMod(2, 16) * 3303 % kQ);

static_assert(PowMod(17, 128) == kQ - 1, "17 has order 256");
static_assert(128 * 3303 % kQ == 1);
static_assert(static_cast<int16_t>(kQ * kQInv) == 1);

// The polynomial arithmetic that has an AVX2 form (mlkem768.cc picks one),
// on 256 coefficients; exposed for the tests that compare the two forms.
//
// Forward NTT (FIPS 203 Algorithm 9). Input |c| < q; output |c| < 8q, in the
// normal domain.
void Ntt(int16_t* f);
// Inverse NTT (FIPS 203 Algorithm 10) times R: input |c| < q, output |c| < q.
void InvNttTimesR(int16_t* f);
// out += a ∘ b in the NTT domain, times R^-1 (FIPS 203 Algorithm 11 with 12).
// One input in [0, q), the other |c| < 8q (an NTT output), so that the
// products fit MulMont; out grows by less than 2q per call.
void MulAccumulate(int16_t* out, const int16_t* a, const int16_t* b);
// BarrettReduce of every coefficient.
void Reduce(int16_t* f);

}  // namespace crypto::mlkem768::internal
