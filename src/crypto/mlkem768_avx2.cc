// ML-KEM's NTT, inverse NTT, base-case products and reductions with AVX2:
// sixteen 16-bit coefficients a register. Each function performs the very
// operations of its portable counterpart in mlkem768.cc, so the results are
// equal to the bit.
#include <immintrin.h>

#include <cstring>

#include "crypto/avx2.h"
#include "crypto/avx2_shuffle.h"
#include "crypto/mlkem768_ntt.h"
#include "util/cpu.h"

namespace crypto::avx2 {
namespace {

using mlkem768::internal::kBarrettV;
using mlkem768::internal::kGammas;
using mlkem768::internal::kInvNttScale;
using mlkem768::internal::kQ;
using mlkem768::internal::kQInv;
using mlkem768::internal::kZetas;

ULVANE_AVX2 [[gnu::always_inline]] inline __m256i Load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
ULVANE_AVX2 [[gnu::always_inline]] inline void Store(int16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// A multiplier b with b · q^-1 mod 2^16 beside it.
struct Multiplier {
  __m256i b;
  __m256i b_qinv;
};

ULVANE_AVX2 [[gnu::always_inline]] inline Multiplier Broadcast(int16_t b) {
  return {_mm256_set1_epi16(b), _mm256_set1_epi16(static_cast<int16_t>(b * kQInv))};
}

// MulMont(a, b) in every lane: t = a·b·q^-1 mod 2^16, MulHigh(a, b) -
// MulHigh(t, q).
ULVANE_AVX2 [[gnu::always_inline]] inline __m256i MulMont(__m256i a, const Multiplier& m) {
  const __m256i t = _mm256_mullo_epi16(a, m.b_qinv);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, m.b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

ULVANE_AVX2 [[gnu::always_inline]] inline __m256i MulMont(__m256i a, __m256i b) {
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kQInv));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// BarrettReduce in every lane.
ULVANE_AVX2 [[gnu::always_inline]] inline __m256i Barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(kBarrettV));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// The last three layers (len 8, 4, 2) work inside a block of 32 coefficients
// held in two registers A (the first sixteen) and B. Each layer first
// rearranges them into X and Y so that lane i of X and lane i of Y are the two
// inputs of one butterfly, and back afterwards:
//   len 8: X = A0-7 B0-7,                  Y = A8-15 B8-15
//   len 4: X = A0-3 B0-3 A8-11 B8-11,      Y = A4-7 B4-7 A12-15 B12-15
//   len 2: X = A0 A1 B0 B1 A4 A5 B4 B5 …,  Y = A2 A3 B2 B3 A6 A7 B6 B7 …
// Layers len ≥ 16 pair whole registers.
enum class Split { kLen8, kLen4, kLen2 };

constexpr int LayerLen(Split split) {
  return split == Split::kLen8 ? 8 : split == Split::kLen4 ? 4 : 2;
}

// The coefficient (0..31 within the block) that lane i of X holds.
constexpr int XLaneCoefficient(Split split, int i) {
  switch (split) {
    case Split::kLen8:
      return i < 8 ? i : 16 + (i - 8);
    case Split::kLen4:
      return (i % 8 < 4 ? 0 : 16) + (i / 8) * 8 + i % 4;
    case Split::kLen2:
      return ((i / 2) % 2 == 0 ? 0 : 16) + (i / 4) * 4 + i % 2;
  }
  return 0;
}

// Per block of 32 and per lane, the zeta of the butterfly: for a layer of
// length len, group g = coefficient / (2·len) uses kZetas[128 / len + g] in
// the NTT and kZetas[256 / len - 1 - g] in the inverse.
struct LaneZetas {
  int16_t zeta[8][16];
  int16_t zeta_qinv[8][16];
};

constexpr LaneZetas MakeLaneZetas(Split split, bool inverse) {
  LaneZetas z{};
  const int len = LayerLen(split);
  for (int block = 0; block < 8; ++block) {
    for (int i = 0; i < 16; ++i) {
      const int g = (32 * block + XLaneCoefficient(split, i)) / (2 * len);
      const int16_t zeta = kZetas[inverse ? 256 / len - 1 - g : 128 / len + g];
      z.zeta[block][i] = zeta;
      z.zeta_qinv[block][i] = static_cast<int16_t>(zeta * kQInv);
    }
  }
  return z;
}

constexpr LaneZetas kNtt8 = MakeLaneZetas(Split::kLen8, false);
constexpr LaneZetas kNtt4 = MakeLaneZetas(Split::kLen4, false);
constexpr LaneZetas kNtt2 = MakeLaneZetas(Split::kLen2, false);
constexpr LaneZetas kInv8 = MakeLaneZetas(Split::kLen8, true);
constexpr LaneZetas kInv4 = MakeLaneZetas(Split::kLen4, true);
constexpr LaneZetas kInv2 = MakeLaneZetas(Split::kLen2, true);

// kGammas[i] at coefficients 2i and 2i + 1.
struct PairGammas {
  int16_t v[256];
};
constexpr PairGammas kPairGammas = [] {
  PairGammas g{};
  for (int i = 0; i < 256; ++i) g.v[i] = kGammas[i / 2];
  return g;
}();

// The register block of a layer: its pairs are this many bits apart.
constexpr Block BlockOf(Split split) {
  return split == Split::kLen8 ? Block::k128 : split == Split::kLen4 ? Block::k64 : Block::k32;
}

// NTT butterfly: t = MulMont(zeta, y); y = x - t; x = x + t.
ULVANE_AVX2 [[gnu::always_inline]] inline void Forward(__m256i& x, __m256i& y,
                                                       const Multiplier& zeta) {
  const __m256i t = MulMont(y, zeta);
  y = _mm256_sub_epi16(x, t);
  x = _mm256_add_epi16(x, t);
}

// Inverse butterfly: t = x; x = Barrett(t + y); y = MulMont(zeta, y - t).
ULVANE_AVX2 [[gnu::always_inline]] inline void Inverse(__m256i& x, __m256i& y,
                                                       const Multiplier& zeta) {
  const __m256i t = x;
  x = Barrett(_mm256_add_epi16(t, y));
  y = MulMont(_mm256_sub_epi16(y, t), zeta);
}

ULVANE_AVX2 [[gnu::always_inline]] inline Multiplier LaneMultiplier(const LaneZetas& z, int block) {
  return {Load(z.zeta[block]), Load(z.zeta_qinv[block])};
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

// For each mask of eight lanes, the byte shuffle that moves the 16-bit lanes
// whose bit is set to the front, in order, and how many there are.
struct Compaction {
  uint8_t shuffle[256][16];
  uint8_t count[256];
};
constexpr Compaction kCompaction = [] {
  Compaction c{};
  for (int mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1) {
        c.shuffle[mask][2 * n] = static_cast<uint8_t>(2 * lane);
        c.shuffle[mask][2 * n + 1] = static_cast<uint8_t>(2 * lane + 1);
        ++n;
      }
    }
    for (int rest = 2 * n; rest < 16; ++rest) c.shuffle[mask][rest] = 0x80;
    c.count[mask] = static_cast<uint8_t>(n);
  }
  return c;
}();

// Eight 16-bit lanes of v, those whose bit of mask is set, stored at out in
// order; returns their number. Always writes 16 bytes.
ULVANE_AVX2 [[gnu::always_inline]] inline int StoreKept(int16_t* out, __m128i v, unsigned mask) {
  const __m128i shuffle =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompaction.shuffle[mask]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, shuffle));
  return kCompaction.count[mask];
}

// The sixteen 12-bit values packed in 24 bytes, two 16-byte loads at p and
// p + 12 (of which the last four bytes are not used): within each 128-bit
// half, lane 2i takes bytes 3i and 3i + 1 (the low 12 bits), lane 2i + 1
// bytes 3i + 1 and 3i + 2 (the high 12 bits).
ULVANE_AVX2 [[gnu::always_inline]] inline __m256i Unpack12(const uint8_t* p) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1,
                                          1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
  const __m256i bytes = _mm256_shuffle_epi8(
      _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1), spread);
  return _mm256_blend_epi16(_mm256_and_si256(bytes, _mm256_set1_epi16(0x0FFF)),
                            _mm256_srli_epi16(bytes, 4), 0xAA);
}

}  // namespace

ULVANE_AVX2 void MlkemDecode12(const uint8_t* in, int16_t* out) {
  // The last group is read from a copy, as its loads would pass the end.
  for (int g = 0; g < 15; ++g) Store(out + 16 * g, Unpack12(in + 24 * g));
  uint8_t last[28] = {};
  std::memcpy(last, in + 24 * 15, 24);
  Store(out + 16 * 15, Unpack12(last));
}

ULVANE_AVX2 size_t MlkemSampleUniform(int16_t* out, int& n, const uint8_t* buf, size_t len) {
  const __m256i q = _mm256_set1_epi16(kQ);
  size_t k = 0;
  for (; n < 256 && k + 28 <= len; k += 24) {
    const __m256i d = Unpack12(buf + k);
    const __m256i below_q = _mm256_cmpgt_epi16(q, d);
    // One bit a lane: bits 0-7 for the first half, 16-23 for the second.
    const auto bits = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_packs_epi16(below_q, _mm256_setzero_si256())));
    n += StoreKept(out + n, _mm256_castsi256_si128(d), bits & 0xFF);
    n += StoreKept(out + n, _mm256_extracti128_si256(d, 1), (bits >> 16) & 0xFF);
  }
  return k;
}

ULVANE_AVX2 void MlkemNtt(int16_t* f) {
  // Layers len = 128 to 16 pair whole registers, one zeta per group.
  int i = 1;
  for (int len = 128; len >= 16; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const Multiplier zeta = Broadcast(kZetas[i++]);
      for (int j = start; j < start + len; j += 16) {
        __m256i x = Load(f + j), y = Load(f + j + len);
        Forward(x, y, zeta);
        Store(f + j, x);
        Store(f + j + len, y);
      }
    }
  }
  // Layers len = 8, 4, 2 within each block of 32.
  for (int block = 0; block < 8; ++block) {
    int16_t* p = f + 32 * block;
    __m256i a = Load(p), b = Load(p + 16);
    ForwardSplit<Split::kLen8>(a, b, kNtt8, block);
    ForwardSplit<Split::kLen4>(a, b, kNtt4, block);
    ForwardSplit<Split::kLen2>(a, b, kNtt2, block);
    Store(p, a);
    Store(p + 16, b);
  }
}

ULVANE_AVX2 void MlkemInvNttTimesR(int16_t* f) {
  for (int block = 0; block < 8; ++block) {
    int16_t* p = f + 32 * block;
    __m256i a = Load(p), b = Load(p + 16);
    InverseSplit<Split::kLen2>(a, b, kInv2, block);
    InverseSplit<Split::kLen4>(a, b, kInv4, block);
    InverseSplit<Split::kLen8>(a, b, kInv8, block);
    Store(p, a);
    Store(p + 16, b);
  }
  int i = 15;
  for (int len = 16; len <= 128; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const Multiplier zeta = Broadcast(kZetas[i--]);
      for (int j = start; j < start + len; j += 16) {
        __m256i x = Load(f + j), y = Load(f + j + len);
        Inverse(x, y, zeta);
        Store(f + j, x);
        Store(f + j + len, y);
      }
    }
  }
  const Multiplier scale = Broadcast(kInvNttScale);
  for (int j = 0; j < 256; j += 16) Store(f + j, MulMont(Load(f + j), scale));
}

ULVANE_AVX2 void MlkemMulAccumulate(int16_t* out, const int16_t* a, const int16_t* b) {
  for (int j = 0; j < 256; j += 16) {
    const __m256i va = Load(a + j), vb = Load(b + j);
    // Lanes 2i and 2i + 1 hold a0, a1 (and b0, b1) of pair i.
    const __m256i b_swapped = _mm256_or_si256(_mm256_slli_epi32(vb, 16), _mm256_srli_epi32(vb, 16));
    const __m256i p = MulMont(va, vb);                      // a0·b0, a1·b1
    const __m256i c = MulMont(va, b_swapped);               // a0·b1, a1·b0
    const __m256i r = MulMont(p, Load(kPairGammas.v + j));  // (a1·b1)·γ in the odd lanes
    // c0 = (a1·b1)·γ + a0·b0 in the even lanes, c1 = a0·b1 + a1·b0 in the odd.
    const __m256i c0 = _mm256_add_epi16(p, _mm256_srli_epi32(r, 16));
    const __m256i c1 = _mm256_add_epi16(c, _mm256_slli_epi32(c, 16));
    Store(out + j, _mm256_add_epi16(Load(out + j), _mm256_blend_epi16(c0, c1, 0xAA)));
  }
}

ULVANE_AVX2 void MlkemReduce(int16_t* f) {
  for (int j = 0; j < 256; j += 16) Store(f + j, Barrett(Load(f + j)));
}

}  // namespace crypto::avx2
