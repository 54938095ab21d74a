// The field GF(2^255 - 19) of Curve25519 and Edwards25519, in five limbs of
// 51 bits. Every function takes and gives limbs below 2^52. Internal to the
// crypto module. No branch or memory index depends on a value, so the
// functions may handle secrets; Equal and IsNegative answer about a value,
// and branching on the answer is the caller's affair.
#pragma once

#include <array>
#include <cstdint>

namespace crypto::field25519 {

using U64 = uint64_t;
__extension__ typedef unsigned __int128 U128;
using Bytes32 = std::array<uint8_t, 32>;

constexpr U64 kMask = (U64{1} << 51) - 1;

struct Fe {
  U64 v[5];
};

constexpr Fe kZero{{0, 0, 0, 0, 0}};
constexpr Fe kOne{{1, 0, 0, 0, 0}};

[[gnu::always_inline]] inline Fe Carry(Fe a) {
  U64 c = a.v[0] >> 51;
  a.v[0] &= kMask;
  for (int i = 1; i < 5; ++i) {
    a.v[i] += c;
    c = a.v[i] >> 51;
    a.v[i] &= kMask;
  }
  a.v[0] += 19 * c;
  return a;
}

[[gnu::always_inline]] inline Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return Carry(r);
}

// a - b + 4p, which keeps every limb positive.
[[gnu::always_inline]] inline Fe Sub(const Fe& a, const Fe& b) {
  Fe r;
  r.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 0x1FFFFFFFFFFFFC - b.v[i];
  return Carry(r);
}

[[gnu::always_inline]] inline Fe Neg(const Fe& a) { return Sub(kZero, a); }

// The five column sums of a product, carried into limbs.
[[gnu::always_inline]] inline Fe Reduce(U128 r0, U128 r1, U128 r2, U128 r3, U128 r4) {
  Fe out;
  r1 += static_cast<U64>(r0 >> 51);
  out.v[0] = static_cast<U64>(r0) & kMask;
  r2 += static_cast<U64>(r1 >> 51);
  out.v[1] = static_cast<U64>(r1) & kMask;
  r3 += static_cast<U64>(r2 >> 51);
  out.v[2] = static_cast<U64>(r2) & kMask;
  r4 += static_cast<U64>(r3 >> 51);
  out.v[3] = static_cast<U64>(r3) & kMask;
  U64 c = static_cast<U64>(r4 >> 51);
  out.v[4] = static_cast<U64>(r4) & kMask;
  out.v[0] += 19 * c;
  out.v[1] += out.v[0] >> 51;
  out.v[0] &= kMask;
  return out;
}

[[gnu::always_inline]] inline Fe Mul(const Fe& a, const Fe& b) {
  const U64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const U64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const U64 b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  U128 r0 =
      U128{a0} * b0 + U128{a1} * b4_19 + U128{a2} * b3_19 + U128{a3} * b2_19 + U128{a4} * b1_19;
  U128 r1 = U128{a0} * b1 + U128{a1} * b0 + U128{a2} * b4_19 + U128{a3} * b3_19 + U128{a4} * b2_19;
  U128 r2 = U128{a0} * b2 + U128{a1} * b1 + U128{a2} * b0 + U128{a3} * b4_19 + U128{a4} * b3_19;
  U128 r3 = U128{a0} * b3 + U128{a1} * b2 + U128{a2} * b1 + U128{a3} * b0 + U128{a4} * b4_19;
  U128 r4 = U128{a0} * b4 + U128{a1} * b3 + U128{a2} * b2 + U128{a3} * b1 + U128{a4} * b0;
  return Reduce(r0, r1, r2, r3, r4);
}

[[gnu::always_inline]] inline Fe Sq(const Fe& a) {
  const U64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const U64 d0 = 2 * a0, d1 = 2 * a1;
  const U64 a3_19 = 19 * a3, a4_19 = 19 * a4, a3_38 = 38 * a3, a4_38 = 38 * a4;
  U128 r0 = U128{a0} * a0 + U128{a1} * a4_38 + U128{a2} * a3_38;
  U128 r1 = U128{d0} * a1 + U128{a2} * a4_38 + U128{a3} * a3_19;
  U128 r2 = U128{d0} * a2 + U128{a1} * a1 + U128{a3} * a4_38;
  U128 r3 = U128{d0} * a3 + U128{d1} * a2 + U128{a4} * a4_19;
  U128 r4 = U128{d0} * a4 + U128{d1} * a3 + U128{a2} * a2;
  return Reduce(r0, r1, r2, r3, r4);
}

// a · c for a constant c below 2^32: five products instead of 25.
[[gnu::always_inline]] inline Fe MulSmall(const Fe& a, U64 c) {
  return Reduce(U128{a.v[0]} * c, U128{a.v[1]} * c, U128{a.v[2]} * c, U128{a.v[3]} * c,
                U128{a.v[4]} * c);
}

inline Fe Pow2k(Fe a, int k) {
  for (int i = 0; i < k; ++i) a = Sq(a);
  return a;
}

// z^(2^250 - 1), and z^11 on the way.
inline Fe Pow250(const Fe& z, Fe* z11) {
  Fe z2 = Sq(z);
  Fe z9 = Mul(z, Pow2k(z2, 2));
  *z11 = Mul(z2, z9);
  Fe z_5 = Mul(z9, Sq(*z11));  // 2^5 - 1
  Fe z_10 = Mul(Pow2k(z_5, 5), z_5);
  Fe z_20 = Mul(Pow2k(z_10, 10), z_10);
  Fe z_40 = Mul(Pow2k(z_20, 20), z_20);
  Fe z_50 = Mul(Pow2k(z_40, 10), z_10);
  Fe z_100 = Mul(Pow2k(z_50, 50), z_50);
  Fe z_200 = Mul(Pow2k(z_100, 100), z_100);
  return Mul(Pow2k(z_200, 50), z_50);
}

// z^(p - 2) = 1/z.
inline Fe Invert(const Fe& z) {
  Fe z11;
  Fe z_250 = Pow250(z, &z11);
  return Mul(Pow2k(z_250, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
inline Fe Pow22523(const Fe& z) {
  Fe z11;
  return Mul(Pow2k(Pow250(z, &z11), 2), z);
}

// The canonical encoding: the value below p, little-endian.
inline Bytes32 ToBytes(const Fe& a) {
  Fe h = Carry(Carry(a));
  // q = 1 exactly when h >= p, that is when h + 19 reaches 2^255.
  U64 q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[4] &= kMask;
  U64 w[4] = {h.v[0] | h.v[1] << 51, h.v[1] >> 13 | h.v[2] << 38, h.v[2] >> 26 | h.v[3] << 25,
              h.v[3] >> 39 | h.v[4] << 12};
  Bytes32 out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  }
  return out;
}

inline U64 Load64(const uint8_t* p) {
  U64 w = 0;
  for (int j = 7; j >= 0; --j) w = w << 8 | p[j];
  return w;
}

// The low 255 bits of s; the top bit is ignored.
inline Fe FromBytes(const uint8_t* s) {
  U64 w0 = Load64(s), w1 = Load64(s + 8), w2 = Load64(s + 16), w3 = Load64(s + 24);
  return Fe{{w0 & kMask, (w0 >> 51 | w1 << 13) & kMask, (w1 >> 38 | w2 << 26) & kMask,
             (w2 >> 25 | w3 << 39) & kMask, (w3 >> 12) & kMask}};
}

inline bool Equal(const Fe& a, const Fe& b) { return ToBytes(a) == ToBytes(b); }
inline bool IsNegative(const Fe& a) { return ToBytes(a)[0] & 1; }

}  // namespace crypto::field25519
