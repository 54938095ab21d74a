// Register shuffles shared by the AVX2 NTTs of ML-KEM and ML-DSA. A butterfly
// layer pairs blocks of coefficients; these move the first block of each pair
// of two registers into x and the second into y, and back.
#pragma once

#include <immintrin.h>

#include "util/cpu.h"

namespace crypto::avx2 {

// The size of one block: a 128-bit half, 64 bits, or 32 bits of a register.
enum class Block { k128, k64, k32 };

template <Block block>
ULVANE_AVX2 [[gnu::always_inline]] inline void ToXY(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  if constexpr (block == Block::k128) {
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
  } else if constexpr (block == Block::k64) {
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else {
    x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
  }
}

// The inverse of ToXY.
template <Block block>
ULVANE_AVX2 [[gnu::always_inline]] inline void FromXY(__m256i x, __m256i y, __m256i& a,
                                                      __m256i& b) {
  ToXY<block>(x, y, a, b);
}

}  // namespace crypto::avx2
