// ML-KEM-768 against the Wycheproof sets (key generation from seeds, and
// encapsulation with modulus-check failures and wrong lengths), decapsulation
// of those ciphertexts with the matching keys, implicit rejection, and the
// input checks on both key forms.
#include "crypto/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <map>
#include <string>

#include "support/process.h"
#include "support/vectors.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/random.h"

namespace crypto::mlkem768 {
namespace {

using testing_support::Hex;
using testing_support::LoadWycheproof;

namespace json = boost::json;

// Hex-encodes bytes so they compare directly with the vector files' hex strings and print readably
// when an expectation fails.
std::string HexOf(util::ByteView b) { return util::HexEncode(b); }

// J(z ‖ c) = SHAKE256(z ‖ c, 32), computed by OpenSSL: the implicit-rejection secret.
util::Bytes RejectionSecret(util::ByteView dk, util::ByteView ct) {
  // J's output is 32 bytes, the size of an ML-KEM shared secret, so it compares byte for byte with
  // what Decaps returns on rejection.
  util::Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  // z is the last 32 bytes of an ML-KEM decapsulation key, so dk must hold at least 32 bytes; the
  // whole ciphertext follows it into the hash.
  EVP_DigestUpdate(ctx, dk.data() + dk.size() - 32, 32);
  EVP_DigestUpdate(ctx, ct.data(), ct.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

// Keys of the keygen set, by encapsulation key, for decapsulating the
// encapsulation set's ciphertexts.
std::map<std::string, util::Bytes> KeygenVectorKeys() {
  // Keyed by the ek hex text exactly as the JSON spells it, so the lookup in the encapsulation
  // test matches only identical spelling; a repeated ek keeps the last dk seen.
  std::map<std::string, util::Bytes> keys;
  json::value v = LoadWycheproof("mlkem_768_keygen_seed_test.json");
  for (const auto& group : v.at("testGroups").as_array()) {
    for (const auto& t : group.at("tests").as_array()) {
      keys[std::string(t.at("ek").as_string())] = Hex(t.at("dk").as_string());
    }
  }
  return keys;
}

// Every keygen vector is expected valid; the final count of 100 catches a vector file that loads
// fewer tests than expected.
TEST(MlKem768Test, KeygenVectors) {
  json::value v = LoadWycheproof("mlkem_768_keygen_seed_test.json");
  int count = 0;
  for (const auto& group : v.at("testGroups").as_array()) {
    ASSERT_EQ(group.at("parameterSet").as_string(), "ML-KEM-768");
    for (const auto& t : group.at("tests").as_array()) {
      SCOPED_TRACE("tcId " + json::serialize(t.at("tcId")));
      ASSERT_EQ(t.at("result").as_string(), "valid");
      auto kp = KeyGen(Hex(t.at("seed").as_string()));
      ASSERT_TRUE(kp.has_value());
      EXPECT_EQ(HexOf(kp->encapsulation_key), t.at("ek").as_string());
      EXPECT_EQ(HexOf(kp->decapsulation_key.View()), t.at("dk").as_string());
      ++count;
    }
  }
  EXPECT_EQ(count, 100);
}

// Invalid vectors must be refused by EncapsDerand; valid ones must reproduce c and K, and are then
// decapsulated wherever the keygen set holds the matching dk.
TEST(MlKem768Test, EncapsVectorsAndDecapsOfTheirCiphertexts) {
  const auto keys = KeygenVectorKeys();
  json::value v = LoadWycheproof("mlkem_768_encaps_test.json");
  int count = 0, decapsulated = 0;
  for (const auto& group : v.at("testGroups").as_array()) {
    ASSERT_EQ(group.at("parameterSet").as_string(), "ML-KEM-768");
    for (const auto& t : group.at("tests").as_array()) {
      SCOPED_TRACE("tcId " + json::serialize(t.at("tcId")));
      ++count;
      auto enc = EncapsDerand(Hex(t.at("ek").as_string()), Hex(t.at("m").as_string()));
      if (t.at("result").as_string() == "invalid") {
        EXPECT_FALSE(enc.has_value());
        continue;
      }
      ASSERT_TRUE(enc.has_value()) << enc.error().Message();
      EXPECT_EQ(HexOf(enc->ciphertext), t.at("c").as_string());
      EXPECT_EQ(HexOf(enc->shared_secret.View()), t.at("K").as_string());

      auto key = keys.find(std::string(t.at("ek").as_string()));
      // Vectors whose ek is not in the keygen set are checked for encapsulation only.
      if (key == keys.end()) continue;
      auto ss = Decaps(key->second, enc->ciphertext);
      ASSERT_TRUE(ss.has_value());
      EXPECT_EQ(HexOf(ss->View()), t.at("K").as_string());
      ++decapsulated;
    }
  }
  EXPECT_EQ(count, 265);
  // Requires at least one ek shared by the two sets, so the decapsulation half cannot pass by
  // skipping every vector.
  EXPECT_GT(decapsulated, 0);
}

TEST(MlKem768Test, RandomEncapsRoundTrips) {
  for (int i = 0; i < 20; ++i) {
    auto kp = KeyGen(util::RandomBytes(kSeedSize));
    ASSERT_TRUE(kp.has_value());
    auto enc = Encaps(kp->encapsulation_key);
    ASSERT_TRUE(enc.has_value());
    ASSERT_EQ(enc->ciphertext.size(), kCiphertextSize);
    auto ss = Decaps(kp->decapsulation_key.View(), enc->ciphertext);
    ASSERT_TRUE(ss.has_value());
    EXPECT_EQ(HexOf(ss->View()), HexOf(enc->shared_secret.View()));
  }
}

// Any change to a ciphertext, in u or in v, yields J(z ‖ c') instead.
TEST(MlKem768Test, TamperedCiphertextGivesRejectionSecret) {
  // Fixed seed and message make the ciphertext and every tampered copy the same on each run.
  auto kp = KeyGen(util::Bytes(kSeedSize, 0x5a)).value();
  auto enc = EncapsDerand(kp.encapsulation_key, util::Bytes(32, 0x11)).value();
  // Bits 0 and 7 are the ends of byte 0; 8*500+3 lies inside u; 8*959+7 is the last bit of u,
  // which fills the first 960 bytes; 8*960 is the first bit of v; the last entry is the
  // ciphertext's final bit.
  for (size_t bit : {size_t{0}, size_t{7}, size_t{8 * 500 + 3}, size_t{8 * 959 + 7},
                     size_t{8 * 960}, size_t{8 * kCiphertextSize - 1}}) {
    util::Bytes ct = enc.ciphertext;
    ct[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    auto ss = Decaps(kp.decapsulation_key.View(), ct);
    ASSERT_TRUE(ss.has_value());
    // Decaps still succeeds, and its output must be exactly J(z ‖ c') over the tampered
    // ciphertext.
    EXPECT_EQ(HexOf(ss->View()), HexOf(RejectionSecret(kp.decapsulation_key.View(), ct)))
        << "bit " << bit;
  }
}

// Each length sits on both sides of the right size: seed kSeedSize (64 here, with 32 as a half
// seed), ek 1184, m 32, dk 2400, ciphertext 1088.
TEST(MlKem768Test, WrongLengthsAreErrors) {
  auto kp = KeyGen(util::Bytes(kSeedSize, 1)).value();
  const util::Bytes& ek = kp.encapsulation_key;
  const util::Bytes dk(kp.decapsulation_key.View().begin(), kp.decapsulation_key.View().end());
  const util::Bytes m(32, 2);
  const util::Bytes ct = EncapsDerand(ek, m).value().ciphertext;
  // Takes its argument by value, so each call truncates or zero-pads a fresh copy.
  auto resized = [](util::Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  for (size_t n : {size_t{0}, size_t{32}, size_t{63}, size_t{65}}) {
    EXPECT_FALSE(KeyGen(util::Bytes(n, 1)).has_value()) << n;
  }
  for (size_t n : {size_t{0}, size_t{1183}, size_t{1185}}) {
    EXPECT_FALSE(EncapsDerand(resized(ek, n), m).has_value()) << n;
    EXPECT_FALSE(Encaps(resized(ek, n)).has_value()) << n;
  }
  for (size_t n : {size_t{0}, size_t{31}, size_t{33}}) {
    EXPECT_FALSE(EncapsDerand(ek, resized(m, n)).has_value()) << n;
  }
  for (size_t n : {size_t{0}, size_t{2399}, size_t{2401}}) {
    EXPECT_FALSE(Decaps(resized(dk, n), ct).has_value()) << n;
  }
  for (size_t n : {size_t{0}, size_t{1087}, size_t{1089}}) {
    EXPECT_FALSE(Decaps(dk, resized(ct, n)).has_value()) << n;
  }
}

// Sets the 12-bit coefficient i of an encoded vector.
void SetCoefficient(uint8_t* vec, int i, uint16_t value) {
  // Two 12-bit coefficients share 3 bytes: even i fills p[0] and the low nibble of p[1]; odd i
  // fills the high nibble of p[1] and p[2]. For i = 3 and 3329 (0xD01), the high nibble of byte 4
  // becomes 1 and byte 5 becomes 0xD0, with the neighbouring nibble kept.
  uint8_t* p = vec + 3 * (i / 2);
  if (i % 2 == 0) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>((p[1] & 0xF0) | (value >> 8));
  } else {
    p[1] = static_cast<uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
    p[2] = static_cast<uint8_t>(value >> 4);
  }
}

TEST(MlKem768Test, EncapsulationKeyModulusCheck) {
  auto kp = KeyGen(util::Bytes(kSeedSize, 3)).value();
  const util::Bytes m(32, 4);
  // q itself and the largest 12-bit value, at the first, a middle and the
  // last coefficient; q - 1 is in range.
  for (int i : {0, 1, 385, 767}) {
    for (uint16_t value : {uint16_t{3329}, uint16_t{4095}, uint16_t{3328}}) {
      util::Bytes ek = kp.encapsulation_key;
      SetCoefficient(ek.data(), i, value);
      // Only q − 1 (3328) leaves the key acceptable.
      EXPECT_EQ(EncapsDerand(ek, m).has_value(), value == 3328) << i << " " << value;
    }
  }
}

// The decapsulation key's hash of ek must match; z is not covered by it.
// Coefficients of q or more in either of its vectors are refused.
TEST(MlKem768Test, DecapsulationKeyChecks) {
  auto kp = KeyGen(util::Bytes(kSeedSize, 5)).value();
  const util::Bytes dk(kp.decapsulation_key.View().begin(), kp.decapsulation_key.View().end());
  const auto enc = EncapsDerand(kp.encapsulation_key, util::Bytes(32, 6)).value();
  auto decaps = [&](const util::Bytes& key) { return Decaps(key, enc.ciphertext); };
  ASSERT_TRUE(decaps(dk).has_value());

  util::Bytes bad_hash = dk;
  // 1152 + 1184 + 31 is the last byte of H(ek), which sits after the encoded s (1152 bytes) and
  // the embedded ek (1184 bytes).
  bad_hash[1152 + 1184 + 31] ^= 0x80;
  EXPECT_FALSE(decaps(bad_hash).has_value());

  util::Bytes ek_changed = dk;  // breaks the hash too
  ek_changed[1152 + 10] ^= 1;
  EXPECT_FALSE(decaps(ek_changed).has_value());

  util::Bytes other_z = dk;
  // Byte 2399 belongs to z, which the stored hash does not cover and which Decaps reads only on
  // rejection, so a valid ciphertext still yields the original secret.
  other_z[2399] ^= 1;
  auto ss = decaps(other_z);
  ASSERT_TRUE(ss.has_value());
  EXPECT_EQ(HexOf(ss->View()), HexOf(enc.shared_secret.View()));

  util::Bytes big_s = dk;
  // Coefficient 700 lies in the encoded s, the first 1152 bytes of dk.
  SetCoefficient(big_s.data(), 700, 4095);
  EXPECT_FALSE(decaps(big_s).has_value());

  // An unreduced coefficient in the embedded ek, with its hash recomputed.
  util::Bytes big_t = dk;
  SetCoefficient(big_t.data() + 1152, 3, 3329);
  util::Bytes h(32);
  unsigned int h_len = 0;
  // The SHA3-256 hash of the altered ek is written back over H(ek) so the hash check passes and
  // only the modulus check can refuse this key.
  EVP_Digest(big_t.data() + 1152, 1184, h.data(), &h_len, EVP_sha3_256(), nullptr);
  std::copy(h.begin(), h.end(), big_t.begin() + 1152 + 1184);
  EXPECT_FALSE(decaps(big_t).has_value());
}

}  // namespace
}  // namespace crypto::mlkem768
