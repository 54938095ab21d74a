// ML-DSA's NTT, inverse NTT and pointwise products with AVX2: eight 32-bit
// coefficients a register. Each function performs the very operations of its
// portable counterpart in mldsa65.cc (the same Montgomery reductions at the
// same places), so the results are equal to the bit.
//
// A Montgomery product of 32-bit lanes needs 64-bit intermediate products,
// which AVX2 makes for the even lanes of a register at a time
// (_mm256_mul_epi32): the odd lanes are shifted down, multiplied apart and
// blended back.
#include <immintrin.h>

#include <array>

#include "crypto/avx2.h"
#include "crypto/avx2_shuffle.h"
#include "crypto/mldsa65_ntt.h"
#include "util/cpu.h"

namespace crypto::avx2 {
namespace {

using mldsa65::internal::kInvNttFactor;
using mldsa65::internal::kQ;
using mldsa65::internal::kQinv;
using mldsa65::internal::kZetas;

// The pair (zeta, zeta · q^-1 mod 2^32) of one multiplier, for each lane.
struct Multiplier {
  __m256i zeta;
  __m256i zeta_qinv;
};

ULVANE_AVX2 [[gnu::always_inline]] inline Multiplier Broadcast(int32_t zeta) {
  return {_mm256_set1_epi32(zeta),
          _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(zeta) * kQinv))};
}

// MontReduce(x · zeta) in every lane, as the portable MontReduce computes it:
// t = (x · zeta mod 2^32) · q^-1 mod 2^32, taken as signed, and the result
// (x · zeta - t · q) / 2^32, the high half of a difference whose low half is
// zero.
ULVANE_AVX2 [[gnu::always_inline]] inline __m256i MontMul(__m256i x, const Multiplier& m) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i t = _mm256_mullo_epi32(x, m.zeta_qinv);
  const __m256i even = _mm256_sub_epi64(_mm256_mul_epi32(x, m.zeta), _mm256_mul_epi32(t, q));
  const __m256i odd =
      _mm256_sub_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(m.zeta, 32)),
                       _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

ULVANE_AVX2 [[gnu::always_inline]] inline __m256i Load(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
ULVANE_AVX2 [[gnu::always_inline]] inline void Store(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The last three layers (len 4, 2, 1) work inside a block of 16 coefficients
// held in two registers A (the first eight) and B. Each layer first rearranges
// them into X and Y so that lane i of X and lane i of Y are the two inputs of
// one butterfly, and back afterwards:
//   len 4: X = A0-3 B0-3,              Y = A4-7 B4-7
//   len 2: X = A0 A1 B0 B1 A4 A5 B4 B5, Y = A2 A3 B2 B3 A6 A7 B6 B7
//   len 1: X = A0 B0 A2 B2 A4 B4 A6 B6, Y = A1 B1 A3 B3 A5 B5 A7 B7
// Layer len ≥ 8 pairs whole registers.
enum class Split { kLen4, kLen2, kLen1 };

// The coefficient (0..15 within the block) that lane i of X holds.
constexpr int XLaneCoefficient(Split split, int i) {
  switch (split) {
    case Split::kLen4:
      return i < 4 ? i : 8 + (i - 4);
    case Split::kLen2:
      return (i % 4 < 2 ? 0 : 8) + (i / 4) * 4 + i % 2;
    case Split::kLen1:
      return (i % 2 == 0 ? 0 : 8) + (i / 2) * 2;
  }
  return 0;
}

constexpr int LayerLen(Split split) {
  return split == Split::kLen4 ? 4 : split == Split::kLen2 ? 2 : 1;
}

// Per block of 16 and per lane, the index into kZetas of the butterfly: for
// a layer of length len, group g = coefficient / (2·len) uses 256 / (2·len) + g
// in the NTT and 256 / len - 1 - g in the inverse.
struct LaneZetas {
  int32_t zeta[16][8];
  int32_t zeta_qinv[16][8];
};

constexpr LaneZetas MakeLaneZetas(Split split, bool inverse) {
  LaneZetas z{};
  const int len = LayerLen(split);
  for (int block = 0; block < 16; ++block) {
    for (int i = 0; i < 8; ++i) {
      const int g = (16 * block + XLaneCoefficient(split, i)) / (2 * len);
      const int32_t zeta = inverse ? -kZetas.v[256 / len - 1 - g] : kZetas.v[256 / (2 * len) + g];
      z.zeta[block][i] = zeta;
      z.zeta_qinv[block][i] = static_cast<int32_t>(static_cast<uint32_t>(zeta) * kQinv);
    }
  }
  return z;
}

constexpr LaneZetas kNtt4 = MakeLaneZetas(Split::kLen4, false);
constexpr LaneZetas kNtt2 = MakeLaneZetas(Split::kLen2, false);
constexpr LaneZetas kNtt1 = MakeLaneZetas(Split::kLen1, false);
constexpr LaneZetas kInv4 = MakeLaneZetas(Split::kLen4, true);
constexpr LaneZetas kInv2 = MakeLaneZetas(Split::kLen2, true);
constexpr LaneZetas kInv1 = MakeLaneZetas(Split::kLen1, true);

ULVANE_AVX2 [[gnu::always_inline]] inline Multiplier LaneMultiplier(const LaneZetas& z, int block) {
  return {Load(z.zeta[block]), Load(z.zeta_qinv[block])};
}

// The register block of a layer: its pairs are this many bits apart.
constexpr Block BlockOf(Split split) {
  return split == Split::kLen4 ? Block::k128 : split == Split::kLen2 ? Block::k64 : Block::k32;
}

// Cooley-Tukey: t = MontReduce(zeta · y); y = x - t; x = x + t.
ULVANE_AVX2 [[gnu::always_inline]] inline void Forward(__m256i& x, __m256i& y,
                                                       const Multiplier& m) {
  const __m256i t = MontMul(y, m);
  y = _mm256_sub_epi32(x, t);
  x = _mm256_add_epi32(x, t);
}

// Gentleman-Sande: t = x; x = t + y; y = MontReduce(zeta · (t - y)).
ULVANE_AVX2 [[gnu::always_inline]] inline void Inverse(__m256i& x, __m256i& y,
                                                       const Multiplier& m) {
  const __m256i t = x;
  x = _mm256_add_epi32(t, y);
  y = MontMul(_mm256_sub_epi32(t, y), m);
}

template <Split split>
ULVANE_AVX2 [[gnu::always_inline]] inline void ForwardSplit(__m256i& a, __m256i& b,
                                                            const LaneZetas& z, int block) {
  __m256i x, y;
  ToXY<BlockOf(split)>(a, b, x, y);
  Forward(x, y, LaneMultiplier(z, block));
  FromXY<BlockOf(split)>(x, y, a, b);
}

template <Split split>
ULVANE_AVX2 [[gnu::always_inline]] inline void InverseSplit(__m256i& a, __m256i& b,
                                                            const LaneZetas& z, int block) {
  __m256i x, y;
  ToXY<BlockOf(split)>(a, b, x, y);
  Inverse(x, y, LaneMultiplier(z, block));
  FromXY<BlockOf(split)>(x, y, a, b);
}

}  // namespace

ULVANE_AVX2 void MldsaNtt(int32_t* a) {
  // Layers len = 128 to 16 pair whole registers, with one zeta per group.
  int m = 0;
  for (int len = 128; len >= 16; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const Multiplier zeta = Broadcast(kZetas.v[++m]);
      for (int j = start; j < start + len; j += 8) {
        __m256i x = Load(a + j), y = Load(a + j + len);
        Forward(x, y, zeta);
        Store(a + j, x);
        Store(a + j + len, y);
      }
    }
  }
  // Layers len = 8 to 1 within each block of 16.
  for (int block = 0; block < 16; ++block) {
    int32_t* p = a + 16 * block;
    __m256i x = Load(p), y = Load(p + 8);
    Forward(x, y, Broadcast(kZetas.v[16 + block]));
    ForwardSplit<Split::kLen4>(x, y, kNtt4, block);
    ForwardSplit<Split::kLen2>(x, y, kNtt2, block);
    ForwardSplit<Split::kLen1>(x, y, kNtt1, block);
    Store(p, x);
    Store(p + 8, y);
  }
}

ULVANE_AVX2 void MldsaInvNttOfProduct(int32_t* a) {
  for (int block = 0; block < 16; ++block) {
    int32_t* p = a + 16 * block;
    __m256i x = Load(p), y = Load(p + 8);
    InverseSplit<Split::kLen1>(x, y, kInv1, block);
    InverseSplit<Split::kLen2>(x, y, kInv2, block);
    InverseSplit<Split::kLen4>(x, y, kInv4, block);
    Inverse(x, y, Broadcast(-kZetas.v[31 - block]));
    Store(p, x);
    Store(p + 8, y);
  }
  int m = 16;
  for (int len = 16; len < 256; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const Multiplier zeta = Broadcast(-kZetas.v[--m]);
      for (int j = start; j < start + len; j += 8) {
        __m256i x = Load(a + j), y = Load(a + j + len);
        Inverse(x, y, zeta);
        Store(a + j, x);
        Store(a + j + len, y);
      }
    }
  }
  const Multiplier scale = Broadcast(kInvNttFactor);
  for (int i = 0; i < 256; i += 8) Store(a + i, MontMul(Load(a + i), scale));
}

ULVANE_AVX2 void MldsaPointwise(int32_t* out, const int32_t* const* a, const int32_t* const* b,
                                int n) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(static_cast<int32_t>(kQinv));
  for (int i = 0; i < 256; i += 8) {
    // Sums of 64-bit products, for the even lanes and the odd ones.
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (int j = 0; j < n; ++j) {
      const __m256i x = Load(a[j] + i), y = Load(b[j] + i);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd,
                             _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    // MontReduce of each sum: t = sum · q^-1 mod 2^32, (sum - t · q) / 2^32.
    even = _mm256_sub_epi64(even, _mm256_mul_epi32(_mm256_mul_epu32(even, qinv), q));
    odd = _mm256_sub_epi64(odd, _mm256_mul_epi32(_mm256_mul_epu32(odd, qinv), q));
    Store(out + i, _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA));
  }
}

}  // namespace crypto::avx2
