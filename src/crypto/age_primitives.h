// The primitives under age, HPKE and X-Wing: HKDF-SHA256 and HMAC-SHA256 over
// OpenSSL's SHA-256, OpenSSL's ChaCha20-Poly1305, and X25519 (RFC 7748) in
// constant time on our own field arithmetic. Internal to the crypto module.
// A failure inside OpenSSL that no input can cause (memory exhausted, a
// missing algorithm) aborts the process, like a failing random source.
#pragma once

#include <array>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace crypto::primitives {

inline constexpr size_t kChaChaKeySize = 32, kChaChaNonceSize = 12, kChaChaTagSize = 16;
inline constexpr size_t kX25519Size = 32;

// RFC 5869 with SHA-256. An empty salt is the all-zero salt.
util::SecretBytes HkdfExtract(util::ByteView salt, util::ByteView ikm);
util::SecretBytes HkdfExpand(util::ByteView prk, util::ByteView info, size_t length);
util::SecretBytes Hkdf(util::ByteView ikm, util::ByteView salt, util::ByteView info, size_t length);

std::array<uint8_t, 32> HmacSha256(util::ByteView key, util::ByteView data);

// One-shot ChaCha20-Poly1305 (RFC 8439): ciphertext || tag.
util::Bytes ChaChaSeal(util::ByteView key, util::ByteView nonce, util::ByteView aad,
                       util::ByteView plaintext);
// Fails when the input is shorter than a tag or does not authenticate.
util::Result<util::SecretBytes> ChaChaOpen(util::ByteView key, util::ByteView nonce,
                                           util::ByteView aad, util::ByteView sealed);

// X25519(scalar, point) of RFC 7748. Fails when the result is all zeros (a
// low-order or identity point) or an input is not 32 bytes. With
// scalar_public, also gives X25519(scalar, 9), the scalar's public key.
util::Result<util::SecretBytes> X25519(util::ByteView scalar, util::ByteView point,
                                       util::Bytes* scalar_public = nullptr);

// A private scalar with its public key computed once, for many agreements.
class X25519Key {
 public:
  // Fails on a scalar that is not 32 bytes.
  static util::Result<X25519Key> Load(util::ByteView scalar);

  const util::Bytes& PublicKey() const { return public_; }
  // X25519(scalar, point), failing as X25519 does.
  util::Result<util::SecretBytes> Agree(util::ByteView point) const;

 private:
  X25519Key(util::SecretBytes scalar, util::Bytes public_key)
      : scalar_(std::move(scalar)), public_(std::move(public_key)) {}

  util::SecretBytes scalar_;
  util::Bytes public_;
};

}  // namespace crypto::primitives
