// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203 at
// security category 3. Keys come from a 64-byte seed (d || z); encapsulation
// keys are checked (length, every coefficient below q) before use and
// decapsulation keys are checked (length, embedded hash of the encapsulation
// key). A ciphertext of the right length never fails to decapsulate: a forged
// one yields the implicit-rejection secret. Bad input is an error value, never
// an abort. No branch or memory index depends on a secret, and intermediate
// secrets are wiped.
#pragma once

#include <cstddef>
#include <memory>

#include "util/bytes.h"
#include "util/error.h"

namespace crypto::mlkem768 {

inline constexpr size_t kSeedSize = 64;  // d || z
inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kMessageSize = 32;  // the m of EncapsDerand

struct KeyPair {
  util::Bytes encapsulation_key;
  util::SecretBytes decapsulation_key;
};

// ML-KEM.KeyGen_internal(d, z) with seed = d || z. Fails only on a seed of the
// wrong length.
util::Result<KeyPair> KeyGen(util::ByteView seed);

struct Encapsulation {
  util::Bytes ciphertext;
  util::SecretBytes shared_secret;
};

// Encapsulates to a checked encapsulation key with a fresh random m.
util::Result<Encapsulation> Encaps(util::ByteView encapsulation_key);

// The deterministic core of Encaps, taking m (32 bytes); for tests.
util::Result<Encapsulation> EncapsDerand(util::ByteView encapsulation_key, util::ByteView m);

namespace internal {
struct ExpandedKey;
}  // namespace internal

// A decapsulation key checked and expanded once (the hash check, the decoded
// vectors, the matrix), for repeated use. Copies share the expanded form,
// which is only read, so threads may use it at once; it is wiped when the
// last copy goes.
class DecapsulationKey {
 public:
  // Fails on a decapsulation key that is malformed or whose hash check fails.
  static util::Result<DecapsulationKey> Parse(util::ByteView decapsulation_key);

  // Fails on a ciphertext of the wrong length; otherwise returns the shared
  // secret (the implicit-rejection one for a ciphertext that does not
  // re-encrypt).
  util::Result<util::SecretBytes> Decaps(util::ByteView ciphertext) const;

 private:
  explicit DecapsulationKey(std::shared_ptr<const internal::ExpandedKey> key)
      : key_(std::move(key)) {}

  std::shared_ptr<const internal::ExpandedKey> key_;
};

// Parse and Decaps in one: the key's failures first, then the ciphertext's.
util::Result<util::SecretBytes> Decaps(util::ByteView decapsulation_key, util::ByteView ciphertext);

}  // namespace crypto::mlkem768
