// ML-DSA-65 signatures (FIPS 204): key generation from a 32-byte seed, signing
// with a context string of up to 255 bytes in the pure form, and verification.
// A private key keeps the seed it was made from and wipes itself. Keys hold
// their expanded form (the matrix A and the NTT forms of the vectors), so each
// signature or verification skips that work.
#pragma once

#include <cstddef>
#include <memory>

#include "util/bytes.h"
#include "util/error.h"

namespace crypto::mldsa65 {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 1952;
inline constexpr size_t kSignatureSize = 3309;
inline constexpr size_t kMaxContextSize = 255;
inline constexpr size_t kRandomnessSize = 32;

namespace internal {
struct VerifyingKey;
struct SigningKey;
}  // namespace internal

class PublicKey {
 public:
  // Accepts any 1952-byte string (every such string is a valid encoding).
  static util::Result<PublicKey> Parse(util::ByteView encoded);

  const util::Bytes& Bytes() const { return encoded_; }

  // ML-DSA.Verify with a context string. False for a signature of the wrong
  // length, a malformed hint, z out of range, or a context over 255 bytes.
  bool Verify(util::ByteView message, util::ByteView context, util::ByteView signature) const;

 private:
  friend class PrivateKey;
  PublicKey(util::Bytes encoded, std::shared_ptr<const internal::VerifyingKey> key)
      : encoded_(std::move(encoded)), key_(std::move(key)) {}

  util::Bytes encoded_;
  std::shared_ptr<const internal::VerifyingKey> key_;  // immutable, shared by copies
};

// Move-only; the seed and every expanded secret are wiped on destruction.
class PrivateKey {
 public:
  // ML-DSA.KeyGen from the 32-byte seed xi.
  static util::Result<PrivateKey> FromSeed(util::ByteView seed);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  util::ByteView Seed() const { return seed_.View(); }
  const mldsa65::PublicKey& PublicKey() const { return public_key_; }

  // Hedged ML-DSA.Sign: fresh 32-byte randomness from the system's random
  // source. Fails only for a context over 255 bytes.
  util::Result<util::Bytes> Sign(util::ByteView message, util::ByteView context) const;
  // The same with the given 32-byte randomness; all zeros gives the
  // deterministic variant.
  util::Result<util::Bytes> SignWithRandomness(util::ByteView message, util::ByteView context,
                                               util::ByteView rnd) const;

 private:
  PrivateKey(util::SecretBytes seed, mldsa65::PublicKey public_key,
             std::unique_ptr<internal::SigningKey> key);

  util::SecretBytes seed_;
  mldsa65::PublicKey public_key_;
  std::unique_ptr<internal::SigningKey> key_;
};

}  // namespace crypto::mldsa65
