// X-Wing, the hybrid KEM of ML-KEM-768 and X25519 combined with SHA3-256
// (draft-connolly-cfrg-xwing-kem; MLKEM768-X25519, HPKE KEM 0x647a). The
// private key is a 32-byte seed expanded with SHAKE256 into both component
// keys; the public key is the ML-KEM encapsulation key followed by the X25519
// public key (1216 bytes); a ciphertext is the ML-KEM ciphertext followed by
// the ephemeral X25519 share (1120 bytes).
#pragma once

#include <cstddef>

#include "crypto/age_primitives.h"
#include "crypto/mlkem768.h"
#include "util/bytes.h"
#include "util/error.h"

namespace crypto::xwing {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kEncapsulationKeySize = 1216;
inline constexpr size_t kCiphertextSize = 1120;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kEncapsulationSeedSize = 64;  // ML-KEM m || X25519 ephemeral

// A decapsulation key expanded from its seed once, for repeated use.
struct DecapsulationKey {
  util::SecretBytes seed;
  mlkem768::DecapsulationKey mlkem;
  primitives::X25519Key x25519;
  util::Bytes encapsulation_key;
};

// Expands a 32-byte seed; fails only on a seed of another length.
util::Result<DecapsulationKey> KeyGen(util::ByteView seed);

// Checks the length and that every ML-KEM coefficient is below q, as
// encapsulation requires.
util::Status CheckEncapsulationKey(util::ByteView encapsulation_key);

struct Encapsulation {
  util::Bytes ciphertext;
  util::SecretBytes shared_secret;
};

// Encapsulates to a checked encapsulation key with fresh randomness.
util::Result<Encapsulation> Encaps(util::ByteView encapsulation_key);
// The same with the 64 random bytes given; for tests.
util::Result<Encapsulation> EncapsDerand(util::ByteView encapsulation_key, util::ByteView eseed);

// Fails on a ciphertext of the wrong length and when the X25519 share gives
// the all-zero secret (a low-order point); a forged ML-KEM ciphertext yields
// an unrelated secret instead, as ML-KEM's implicit rejection does.
util::Result<util::SecretBytes> Decaps(const DecapsulationKey& key, util::ByteView ciphertext);

}  // namespace crypto::xwing
