// The AVX2 kernel of base64 encoding, used by encoding.cc for the bulk of
// long inputs. Only call it when util::cpu::UseAvx2() is true.
#pragma once

#include <cstddef>
#include <cstdint>

namespace util::avx2 {

// Encodes the longest prefix of in[0, n) that is a whole number of 24-byte
// blocks and that it can read without going past in + n (each block reads 28
// bytes, so n - 4 bytes at most are encoded), writing 4 characters for every
// 3 bytes at out, exactly as the portable encoder does. alphabet is one of
// the system's two: A-Z, a-z, 0-9, then its own two characters. Returns the
// number of bytes encoded, a multiple of 24.
size_t Base64EncodeBlocks(char* out, const uint8_t* in, size_t n, const char* alphabet);

}  // namespace util::avx2
