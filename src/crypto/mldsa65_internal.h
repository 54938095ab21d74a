// The expanded keys behind crypto/mldsa65.h and the internal algorithms that
// work on the message representative mu. Used by mldsa65.cc and by the tests
// that run vectors written for these internal functions (mu given directly, or
// a private key given in the 4032-byte expanded encoding).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "util/bytes.h"
#include "util/error.h"

namespace crypto::mldsa65::internal {

inline constexpr int kK = 6;  // rows of A
inline constexpr int kL = 5;  // columns of A
inline constexpr size_t kPrivateKeySize = 4032;
inline constexpr size_t kMuSize = 64;
inline constexpr size_t kTrSize = 64;

using Poly = std::array<int32_t, 256>;

// The matrix A in the NTT domain, coefficients in [0, q).
struct Matrix {
  Poly a[kK][kL];
};

struct VerifyingKey {
  std::shared_ptr<const Matrix> a;
  std::array<uint8_t, kTrSize> tr;  // H(pk, 64)
  Poly t1_hat[kK];                  // NTT(t1 * 2^d)
};

// Everything signing needs; wiped on destruction.
struct SigningKey {
  SigningKey() = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  std::shared_ptr<const Matrix> a;
  std::array<uint8_t, 32> key;  // K
  std::array<uint8_t, kTrSize> tr;
  Poly s1_hat[kL];
  Poly s2_hat[kK];
  Poly t0_hat[kK];
};

struct KeyPair {
  util::Bytes public_key;  // 1952-byte encoding
  std::shared_ptr<const VerifyingKey> verifying;
  std::unique_ptr<SigningKey> signing;
};

// ML-DSA.KeyGen_internal from the 32-byte seed (size checked by the caller).
KeyPair GenerateKey(util::ByteView seed);

// Expands a 1952-byte public key encoding (size checked by the caller).
std::shared_ptr<const VerifyingKey> ExpandPublicKey(util::ByteView encoded);

// Decodes the 4032-byte private key encoding; refuses a wrong length and s1 or
// s2 coefficients outside [-eta, eta].
util::Result<std::unique_ptr<SigningKey>> DecodePrivateKey(util::ByteView encoded);

// mu = H(tr || 0 || len(ctx) || ctx || message, 64); the context is at most
// 255 bytes (checked by the caller).
std::array<uint8_t, kMuSize> MessageRepresentative(std::span<const uint8_t, kTrSize> tr,
                                                   util::ByteView context, util::ByteView message);

// ML-DSA.Sign_internal on mu with the 32-byte randomness.
util::Bytes SignMu(const SigningKey& key, std::span<const uint8_t, kMuSize> mu,
                   std::span<const uint8_t, 32> rnd);

// The arithmetic that has an AVX2 form, exposed for the tests that compare
// it with the portable form.
//
// The NTT in place: input |a| < q, output |a| < 9q.
void Ntt(Poly& a);
// The inverse NTT of a pointwise product of NTT forms, in place: input
// |a| < q, output the plain product polynomial in (-q, q).
void InvNttOfProduct(Poly& a);
// out = MontReduce(sum over j of a[j] * b[j]), pointwise, for at most
// kMaxPointwiseTerms terms (more are ignored), each product below 2^50 in
// size.
inline constexpr size_t kMaxPointwiseTerms = 8;
void PointwiseSum(Poly& out, std::span<const Poly* const> a, std::span<const Poly* const> b);

// ML-DSA.Verify_internal on mu; false for any malformed signature.
bool VerifyMu(const VerifyingKey& key, std::span<const uint8_t, kMuSize> mu,
              util::ByteView signature);

}  // namespace crypto::mldsa65::internal
