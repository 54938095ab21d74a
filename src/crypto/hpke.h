// HPKE (RFC 9180) in base mode, single-shot, for the one suite age's hybrid
// recipient uses: KEM MLKEM768-X25519 (X-Wing, 0x647a), KDF HKDF-SHA256,
// AEAD ChaCha20-Poly1305. One message per encapsulation (sequence number 0).
#pragma once

#include "crypto/xwing.h"
#include "util/bytes.h"
#include "util/error.h"

namespace crypto::hpke {

// The ciphertext does not authenticate under the key the encapsulation gave:
// the message was sealed to someone else, or altered.
extern const util::Error ErrOpen;

struct Sealed {
  util::Bytes enc;         // the KEM ciphertext, 1120 bytes
  util::Bytes ciphertext;  // the AEAD ciphertext and tag
};

// Fails on a public key that is not a valid X-Wing encapsulation key.
util::Result<Sealed> SealBase(util::ByteView pk_r, util::ByteView info, util::ByteView aad,
                              util::ByteView plaintext);

// Fails with ErrOpen when the ciphertext does not authenticate, and with
// another error when enc itself is unusable (wrong length, low-order X25519
// share).
util::Result<util::SecretBytes> OpenBase(const xwing::DecapsulationKey& sk_r, util::ByteView enc,
                                         util::ByteView info, util::ByteView aad,
                                         util::ByteView ciphertext);

}  // namespace crypto::hpke
