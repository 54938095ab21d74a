// Plain Ed25519 (RFC 8032, no context or pre-hash variant) for the signature
// pair of a mailbox key: signing through OpenSSL, verification in crypto.
#pragma once

#include "crypto/ed25519.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/openssl.h"

namespace keys {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// A public key: any 32 bytes; a key that is not a point on the curve simply
// never verifies.
class Ed25519PublicKey {
 public:
  static util::Result<Ed25519PublicKey> Parse(util::ByteView encoded);

  const util::Bytes& Bytes() const { return encoded_; }
  bool Verify(util::ByteView message, util::ByteView signature) const;

 private:
  Ed25519PublicKey(util::Bytes encoded, crypto::ed25519::VerifyingKey key)
      : encoded_(std::move(encoded)), key_(std::move(key)) {}

  util::Bytes encoded_;
  crypto::ed25519::VerifyingKey key_;
};

// A private key expanded from its 32-byte seed. Move-only; OpenSSL wipes its
// copy of the key when it is freed.
class Ed25519PrivateKey {
 public:
  static util::Result<Ed25519PrivateKey> FromSeed(util::ByteView seed);

  // The 64-byte form: the seed followed by the public key.
  util::ByteView Bytes() const { return bytes_.View(); }
  util::ByteView Seed() const { return Bytes().first(kEd25519SeedSize); }
  const Ed25519PublicKey& PublicKey() const { return public_key_; }

  util::Result<util::Bytes> Sign(util::ByteView message) const;

 private:
  Ed25519PrivateKey(util::SecretBytes bytes, Ed25519PublicKey public_key,
                    util::UniquePtr<EVP_PKEY> key)
      : bytes_(std::move(bytes)), public_key_(std::move(public_key)), key_(std::move(key)) {}

  util::SecretBytes bytes_;
  Ed25519PublicKey public_key_;
  util::UniquePtr<EVP_PKEY> key_;
};

}  // namespace keys
