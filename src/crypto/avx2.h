// The AVX2 kernels of the crypto code, each computing exactly what the
// portable code beside its caller computes. Only call them when
// cpu::UseAvx2() is true.
#pragma once

#include <cstdint>

namespace crypto::avx2 {

// Keccak-f[1600] on four states at once, stored interleaved: word 4·i + k is
// lane i of state k.
void KeccakF1600x4(uint64_t* states);

}  // namespace crypto::avx2
