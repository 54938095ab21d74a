/*
 * Checks the X-Wing KEM against three fixed vectors, each driving KeyGen, EncapsDerand and Decaps
 * in turn, with the public key and ciphertext compared through their SHA-256 digests and the
 * shared secret compared directly. Further tests flip single bytes on both sides of the boundary
 * between the ML-KEM ciphertext and the X25519 share, expecting a different secret, and feed
 * inputs that must be refused: a short seed, a short ciphertext, a zero X25519 share and
 * encapsulation keys that are malformed or one byte short.
 */
#include "crypto/xwing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "support/vectors.h"
#include "util/encoding.h"

namespace crypto::xwing {
namespace {

using testing_support::Hex;
using testing_support::Sha256Hex;

// The test vectors published with draft-connolly-cfrg-xwing-kem,
// with the public key and ciphertext given by their SHA-256.
struct Vector {
  // All fields are hex; eseed supplies the encapsulation randomness, and the digests stand in for
  // the long key and ciphertext.
  std::string seed, eseed, pk_sha256, ct_sha256, ss;
};

const Vector kVectors[] = {
    {"7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26",
     "3cb1eea988004b93103cfb0aeefd2a686e01fa4a58e8a3639ca8a1e3f9ae57e235b8cc873c23dc62b8d260169afa2"
     "f"
     "75ab916a58d974918835d25e6a435085b2",
     "2e816deebcd76c5c80d0cd2d174478871658e8e2ff42bc9d4a6e486372e856bb",
     "17cd532d657e44c897ca6583e548a5424fc70bf54f99515a4d2bcf99e3469f33",
     "d2df0522128f09dd8e2c92b1e905c793d8f57a54c3da25861f10bf4ca613e384"},
    {"badfd6dfaac359a5efbb7bcc4b59d538df9a04302e10c8bc1cbf1a0b3a5120ea",
     "17cda7cfad765f5623474d368ccca8af0007cd9f5e4c849f167a580b14aabdefaee7eef47cb0fca9767be1fda6941"
     "9"
     "dfb927e9df07348b196691abaeb580b32d",
     "c42ba5f8430d7d2c83739338203819f090e8303ce9c8b02107c272bfa5376916",
     "1661ea86d608a1924ba30840cb0a65f13ae051e3aec9cf0f064efc0bc92f2154",
     "f2e86241c64d60f6649fbc6c5b7d17180b780a3f34355e64a85749949c45f150"},
    {"ef58538b8d23f87732ea63b02b4fa0f4873360e2841928cd60dd4cee8cc0d4c9",
     "22a96188d032675c8ac850933c7aff1533b94c834adbb69c6115bad4692d8619f90b0cdf8a7b9c264029ac185b70b"
     "8"
     "3f2801f2f4b3f70c593ea3aeeb613a7f1b",
     "6b080d6b84f095342092fa7a22423e58bd681397ad0ef00eac92bd254db4fa95",
     "d3ca5578500344b5896cffc4fd740c9311946b82951df155e6fd86a7966b43c6",
     "953f7f4e8c5b5049bdc771d1dffada0dd961477d1a2ae0988baa7ea6898d893f"},
};

TEST(XWingTest, DraftVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.seed);
    // The seed alone fixes the key pair, so the encapsulation key's digest must match exactly.
    auto key = KeyGen(Hex(v.seed));
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    ASSERT_EQ(key->encapsulation_key.size(), kEncapsulationKeySize);
    EXPECT_EQ(Sha256Hex(key->encapsulation_key), v.pk_sha256);

    // EncapsDerand takes its randomness from eseed instead of the system, which is what makes the
    // ciphertext reproducible.
    auto enc = EncapsDerand(key->encapsulation_key, Hex(v.eseed));
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    ASSERT_EQ(enc->ciphertext.size(), kCiphertextSize);
    EXPECT_EQ(Sha256Hex(enc->ciphertext), v.ct_sha256);
    EXPECT_EQ(util::HexEncode(enc->shared_secret.View()), v.ss);

    // Decaps takes the whole key pair returned by KeyGen, not just a decapsulation-key byte
    // string.
    auto ss = Decaps(*key, enc->ciphertext);
    ASSERT_TRUE(ss.has_value()) << ss.error().Message();
    EXPECT_EQ(util::HexEncode(ss->View()), v.ss);
  }
}

TEST(XWingTest, AlteredCiphertextGivesAnotherSecret) {
  auto key = KeyGen(Hex(kVectors[0].seed)).value();
  auto enc = Encaps(key.encapsulation_key).value();
  // 0 and 1087 are the first and last bytes of the 1088-byte ML-KEM ciphertext; 1088 and 1119 are
  // the first and last bytes of the 32-byte X25519 share that ends the 1120-byte ciphertext.
  for (size_t at : {size_t{0}, size_t{1087}, size_t{1088}, size_t{1119}}) {
    util::Bytes ct = enc.ciphertext;
    ct[at] ^= 0x01;
    auto ss = Decaps(key, ct);
    ASSERT_TRUE(ss.has_value()) << "byte " << at;
    // Decaps still succeeds after the change, but must not return the original secret.
    EXPECT_NE(util::HexEncode(ss->View()), util::HexEncode(enc.shared_secret.View())) << at;
  }
}

TEST(XWingTest, RejectsBadInputs) {
  auto key = KeyGen(Hex(kVectors[0].seed)).value();
  // The seed must be 32 bytes; 31 is refused.
  EXPECT_FALSE(KeyGen(util::Bytes(31)).has_value());
  EXPECT_FALSE(Decaps(key, util::Bytes(kCiphertextSize - 1)).has_value());

  // An X25519 share of a low-order point (here zero) makes the all-zero
  // secret, which is refused.
  util::Bytes ct = Encaps(key.encapsulation_key).value().ciphertext;
  // The last 32 bytes of the ciphertext are the X25519 share.
  std::fill(ct.end() - 32, ct.end(), 0);
  EXPECT_FALSE(Decaps(key, ct).has_value());

  util::Bytes ek = key.encapsulation_key;
  EXPECT_TRUE(CheckEncapsulationKey(ek).has_value());
  // The key opens with the ML-KEM encapsulation key, whose first coefficient is byte 0 plus the
  // low nibble of byte 1 shifted up by 8, so these two lines make it 0xFFF.
  ek[0] = 0xff;
  ek[1] |= 0x0f;  // first coefficient 4095, not below q
  EXPECT_FALSE(CheckEncapsulationKey(ek).has_value());
  EXPECT_FALSE(Encaps(ek).has_value());
  // A key one byte short of its full 1216 bytes (1184 for ML-KEM plus 32 for X25519) is refused
  // too.
  EXPECT_FALSE(
      CheckEncapsulationKey(util::ByteView(key.encapsulation_key).first(1215)).has_value());
}

}  // namespace
}  // namespace crypto::xwing
