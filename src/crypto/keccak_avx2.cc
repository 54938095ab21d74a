// Keccak-f[1600] on four states side by side: each 256-bit register holds
// the same lane of the four states, so that every step of the permutation is
// one instruction for all four.
#include <immintrin.h>

#include "crypto/avx2.h"
#include "crypto/keccak_rounds.h"
#include "util/cpu.h"

namespace crypto::avx2 {
namespace {

// Rotation of each 64-bit lane left by n. Rotations by whole bytes are one
// byte shuffle; the others two shifts and an or.
template <int n>
ULVANE_AVX2 [[gnu::always_inline]] inline __m256i Rotl(__m256i x) {
  static_assert(n > 0 && n < 64);
  if constexpr (n == 8) {
    const __m256i k = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0,
                                       1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(x, k);
  } else if constexpr (n == 56) {
    const __m256i k = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2,
                                       3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(x, k);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
  }
}

// χ on one plane of five lanes, written to out[0..4].
ULVANE_AVX2 [[gnu::always_inline]] inline void Chi(__m256i* out, __m256i b0, __m256i b1, __m256i b2,
                                                   __m256i b3, __m256i b4) {
  out[0] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
  out[1] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
  out[2] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
  out[3] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
  out[4] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
}

ULVANE_AVX2 [[gnu::always_inline]] inline __m256i Xor5(__m256i a, __m256i b, __m256i c, __m256i d,
                                                       __m256i e) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// One round from a into e, the same steps as the portable Round in
// keccak.cc: θ, then ρ and π gathered per output plane, χ and ι.
ULVANE_AVX2 [[gnu::always_inline]] inline void Round(const __m256i* a, __m256i* e, uint64_t rc) {
  const __m256i c0 = Xor5(a[0], a[5], a[10], a[15], a[20]);
  const __m256i c1 = Xor5(a[1], a[6], a[11], a[16], a[21]);
  const __m256i c2 = Xor5(a[2], a[7], a[12], a[17], a[22]);
  const __m256i c3 = Xor5(a[3], a[8], a[13], a[18], a[23]);
  const __m256i c4 = Xor5(a[4], a[9], a[14], a[19], a[24]);
  const __m256i d0 = _mm256_xor_si256(c4, Rotl<1>(c1));
  const __m256i d1 = _mm256_xor_si256(c0, Rotl<1>(c2));
  const __m256i d2 = _mm256_xor_si256(c1, Rotl<1>(c3));
  const __m256i d3 = _mm256_xor_si256(c2, Rotl<1>(c4));
  const __m256i d4 = _mm256_xor_si256(c3, Rotl<1>(c0));
  Chi(e, _mm256_xor_si256(a[0], d0), Rotl<44>(_mm256_xor_si256(a[6], d1)),
      Rotl<43>(_mm256_xor_si256(a[12], d2)), Rotl<21>(_mm256_xor_si256(a[18], d3)),
      Rotl<14>(_mm256_xor_si256(a[24], d4)));
  e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
  Chi(e + 5, Rotl<28>(_mm256_xor_si256(a[3], d3)), Rotl<20>(_mm256_xor_si256(a[9], d4)),
      Rotl<3>(_mm256_xor_si256(a[10], d0)), Rotl<45>(_mm256_xor_si256(a[16], d1)),
      Rotl<61>(_mm256_xor_si256(a[22], d2)));
  Chi(e + 10, Rotl<1>(_mm256_xor_si256(a[1], d1)), Rotl<6>(_mm256_xor_si256(a[7], d2)),
      Rotl<25>(_mm256_xor_si256(a[13], d3)), Rotl<8>(_mm256_xor_si256(a[19], d4)),
      Rotl<18>(_mm256_xor_si256(a[20], d0)));
  Chi(e + 15, Rotl<27>(_mm256_xor_si256(a[4], d4)), Rotl<36>(_mm256_xor_si256(a[5], d0)),
      Rotl<10>(_mm256_xor_si256(a[11], d1)), Rotl<15>(_mm256_xor_si256(a[17], d2)),
      Rotl<56>(_mm256_xor_si256(a[23], d3)));
  Chi(e + 20, Rotl<62>(_mm256_xor_si256(a[2], d2)), Rotl<55>(_mm256_xor_si256(a[8], d3)),
      Rotl<39>(_mm256_xor_si256(a[14], d4)), Rotl<41>(_mm256_xor_si256(a[15], d0)),
      Rotl<2>(_mm256_xor_si256(a[21], d1)));
}

}  // namespace

ULVANE_AVX2 void KeccakF1600x4(uint64_t* states) {
  __m256i a[25];
  __m256i e[25];
  for (int i = 0; i < 25; ++i) {
    a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 4 * i));
  }
  for (int round = 0; round < 24; round += 2) {
    Round(a, e, kKeccakRoundConstants[round]);
    Round(e, a, kKeccakRoundConstants[round + 1]);
  }
  for (int i = 0; i < 25; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + 4 * i), a[i]);
  }
}

}  // namespace crypto::avx2
