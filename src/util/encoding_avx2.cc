// Base64 encoding with AVX2, 24 bytes into 32 characters a step. Each 32-bit
// lane of a register takes one group of 3 bytes, is split into its four 6-bit
// indices with two multiplications, and every index then becomes its
// character by adding an offset looked up from the index's range.
#include "util/encoding_avx2.h"

#include <immintrin.h>

#include "util/cpu.h"

namespace util::avx2 {
namespace {

// The 24 bytes at in, 12 in each 128-bit half (bytes 0-11 of either half);
// reads 28 bytes.
ULVANE_AVX2 [[gnu::always_inline]] inline __m256i LoadBlock(const uint8_t* in) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Each group of bytes a, b, c (bits aaaaaabb bbbbcccc ccdddddd) as the four
// indices 00aaaaaa 00bbbbbb 00cccccc 00dddddd, first index in the lowest byte.
ULVANE_AVX2 [[gnu::always_inline]] inline __m256i SplitIndices(__m256i block) {
  // Lane k of each half gets the bytes b, a, c, b of group k: its low 16 bits
  // are a·256 + b, holding the first index at bits 10-15 and the second at
  // bits 4-9; its high 16 bits are b·256 + c, holding the third at bits 6-11
  // and the fourth at bits 0-5.
  const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                         1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i v = _mm256_shuffle_epi8(block, order);
  // First and third: the high half of a product by 2^6 (low 16 bits) and by
  // 2^10 (high 16 bits) shifts them right by 10 and by 6, to bits 0-5 of
  // their 16 bits.
  const __m256i first_third = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)),
                                                 _mm256_set1_epi32(0x04000040));
  // Second and fourth: the low half of a product by 2^4 and by 2^8 shifts
  // them left by 4 and by 8, to bits 8-13 of their 16 bits.
  const __m256i second_fourth = _mm256_mullo_epi16(
      _mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(first_third, second_fourth);
}

// Every index (0-63) as its character: the index plus the offset of its
// range. The range's number is the index minus 51 (at least 0), plus 1 above
// 25: 0-25 give 0, 26-51 give 1, the digits 52-61 give 2-11, 62 and 63 give
// 12 and 13.
ULVANE_AVX2 [[gnu::always_inline]] inline __m256i ToCharacters(__m256i indices, __m256i offsets) {
  const __m256i above_25 = _mm256_cmpgt_epi8(indices, _mm256_set1_epi8(25));  // -1 or 0
  const __m256i range = _mm256_sub_epi8(_mm256_subs_epu8(indices, _mm256_set1_epi8(51)), above_25);
  return _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, range));
}

}  // namespace

ULVANE_AVX2 size_t Base64EncodeBlocks(char* out, const uint8_t* in, size_t n,
                                      const char* alphabet) {
  // Offsets by range: 'A' - 0, 'a' - 26, '0' - 52 (ten times), then those of
  // the alphabet's own last two characters.
  const char u = 'A', l = 'a' - 26, d = '0' - 52;
  const auto c62 = static_cast<char>(alphabet[62] - 62);
  const auto c63 = static_cast<char>(alphabet[63] - 63);
  const __m256i offsets = _mm256_setr_epi8(u, l, d, d, d, d, d, d, d, d, d, d, c62, c63, 0, 0,  //
                                           u, l, d, d, d, d, d, d, d, d, d, d, c62, c63, 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m256i chars = ToCharacters(SplitIndices(LoadBlock(in + i)), offsets);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

}  // namespace util::avx2
