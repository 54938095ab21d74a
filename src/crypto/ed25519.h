// Ed25519 signature verification (RFC 8032, the plain variant without
// context or pre-hash): [S]B = R + [k]A checked without the cofactor, S
// below the group order L, A and R in their canonical encodings. Everything
// here is public, so the arithmetic may take time that depends on the data.
// Signing stays with OpenSSL; verification is here because a listing checks
// thousands of signatures and OpenSSL's is several times slower.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "util/bytes.h"

namespace crypto::ed25519 {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

struct Prepared;

// A public key decoded once, with what each verification needs from it.
// Copies share the decoded form, which is only read.
class VerifyingKey {
 public:
  // Decodes any 32 bytes; a key that is not the canonical encoding of a
  // point on the curve gives a key that never verifies.
  static VerifyingKey Decode(util::ByteView encoded);

  bool Verify(util::ByteView message, util::ByteView signature) const;

 private:
  explicit VerifyingKey(std::shared_ptr<const Prepared> key) : key_(std::move(key)) {}

  std::shared_ptr<const Prepared> key_;  // null for a key that never verifies
};

}  // namespace crypto::ed25519
