// The AVX2 kernels of the crypto code, each computing exactly what the
// portable code beside its caller computes. Only call them when
// util::cpu::UseAvx2() is true.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto::avx2 {

// Keccak-f[1600] on four states at once, stored interleaved: word 4·i + k is
// lane i of state k.
void KeccakF1600x4(uint64_t* states);

// ML-KEM (mlkem768_avx2.cc), on polynomials of 256 coefficients.
void MlkemNtt(int16_t* f);
void MlkemInvNttTimesR(int16_t* f);
// out += a ∘ b, the base-case products.
void MlkemMulAccumulate(int16_t* out, const int16_t* a, const int16_t* b);
// BarrettReduce of every coefficient.
void MlkemReduce(int16_t* f);
// ByteDecode_12 of 384 bytes, without reduction.
void MlkemDecode12(const uint8_t* in, int16_t* out);
// SampleNTT's parsing: appends the 12-bit candidates of buf that are below q
// to out[n], n, ... in order, 24 bytes at a time while n < 256 and at least
// 28 bytes remain; returns the bytes used. out has room for n < 256 plus 16.
size_t MlkemSampleUniform(int16_t* out, int& n, const uint8_t* buf, size_t len);

// ML-DSA (mldsa65_avx2.cc), on polynomials of 256 coefficients.
void MldsaNtt(int32_t* a);
void MldsaInvNttOfProduct(int32_t* a);
// out[i] = MontReduce(sum over j < n of a[j][i] · b[j][i]).
void MldsaPointwise(int32_t* out, const int32_t* const* a, const int32_t* const* b, int n);

}  // namespace crypto::avx2
