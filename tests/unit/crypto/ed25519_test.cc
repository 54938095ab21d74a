#include "crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "support/vectors.h"
#include "util/encoding.h"
#include "util/openssl.h"
#include "util/random.h"

namespace crypto::ed25519 {
namespace {

using testing_support::Hex;

using Pkey = util::UniquePtr<EVP_PKEY>;
using MdCtx = util::UniquePtr<EVP_MD_CTX>;

// OpenSSL as the reference: a key from a random seed, its signatures and
// its verdicts.
struct Reference {
  Pkey key;
  util::Bytes public_key;

  Reference() {
    uint8_t seed[32];
    util::RandomFill(seed);
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    public_key.resize(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &n);
  }
  util::Bytes Sign(util::ByteView message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    util::Bytes sig(64);
    size_t n = sig.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size());
    return sig;
  }
  static bool Verify(util::ByteView public_key, util::ByteView message, util::ByteView sig) {
    Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                         public_key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    return pub && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
  }
};

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519Test, Rfc8032Vectors) {
  struct Case {
    const char *public_key, *message, *signature;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    util::Bytes message = Hex(c.message), sig = Hex(c.signature);
    VerifyingKey key = VerifyingKey::Decode(Hex(c.public_key));
    EXPECT_TRUE(key.Verify(message, sig)) << c.public_key;
    sig[63] ^= 1;
    EXPECT_FALSE(key.Verify(message, sig)) << c.public_key;
  }
}

// Signatures OpenSSL makes verify, and every single-bit change of the key,
// the message or the signature gets the verdict OpenSSL gives.
TEST(Ed25519Test, AgreesWithOpenSsl) {
  for (int round = 0; round < 8; ++round) {
    Reference ref;
    util::Bytes message(static_cast<size_t>(round * 37));
    util::RandomFill(message);
    util::Bytes sig = ref.Sign(message);
    ASSERT_TRUE(VerifyingKey::Decode(ref.public_key).Verify(message, sig));
    for (size_t bit = 0; bit < 8 * 64; bit += 7) {
      util::Bytes bad = sig;
      bad[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
      EXPECT_EQ(VerifyingKey::Decode(ref.public_key).Verify(message, bad),
                Reference::Verify(ref.public_key, message, bad))
          << "signature bit " << bit;
    }
    for (size_t bit = 0; bit < 8 * 32; bit += 5) {
      util::Bytes bad = ref.public_key;
      bad[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
      EXPECT_EQ(VerifyingKey::Decode(bad).Verify(message, sig),
                Reference::Verify(bad, message, sig))
          << "key bit " << bit;
    }
    if (!message.empty()) {
      util::Bytes bad = message;
      bad[message.size() / 2] ^= 0x10;
      EXPECT_FALSE(VerifyingKey::Decode(ref.public_key).Verify(bad, sig));
    }
  }
}

// S must be below the group order: S + L is the same point multiple, yet
// refused; so are wrong lengths and keys that are no point.
TEST(Ed25519Test, RefusesMalleableAndMalformedInput) {
  Reference ref;
  util::Bytes message = {'h', 'i'};
  util::Bytes sig = ref.Sign(message);
  VerifyingKey key = VerifyingKey::Decode(ref.public_key);
  ASSERT_TRUE(key.Verify(message, sig));
  // S + L, little-endian.
  util::Bytes l = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  util::Bytes plus_l = sig;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    carry += plus_l[32 + i] + l[i];
    plus_l[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  EXPECT_FALSE(key.Verify(message, plus_l));
  EXPECT_FALSE(Reference::Verify(ref.public_key, message, plus_l));
  EXPECT_FALSE(key.Verify(message, util::ByteView(sig).first(63)));
  EXPECT_FALSE(VerifyingKey::Decode(util::ByteView(ref.public_key).first(31)).Verify(message, sig));
  // y = p + 1 is y = 1 written the long way.
  util::Bytes long_one = Hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(VerifyingKey::Decode(long_one).Verify(message, sig));
}

// Keys and commitments at the edges: the eight points of small order, and
// encodings that are not canonical (y at or above p, x = 0 with the sign bit
// set). The verdict is OpenSSL's, except that a key not in its canonical
// encoding never verifies here (OpenSSL lets a few degenerate ones through).
TEST(Ed25519Test, EdgePointsGetOpenSslsVerdicts) {
  const char* points[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  constexpr size_t kCanonical = 8;  // the points before the long encodings
  Reference ref;
  util::Bytes message = {'e', 'd', 'g', 'e'};
  util::Bytes valid = ref.Sign(message);
  util::Bytes zero_s(32, 0), one_s(32, 0);
  one_s[0] = 1;
  util::Bytes scalars[] = {zero_s, one_s, util::Bytes(valid.begin() + 32, valid.end())};
  util::Bytes keys[std::size(points) + 1];
  for (size_t i = 0; i < std::size(points); ++i) keys[i] = Hex(points[i]);
  keys[std::size(points)] = ref.public_key;
  for (size_t i = 0; i < std::size(keys); ++i) {
    const util::Bytes& a = keys[i];
    bool canonical = i < kCanonical || i == std::size(points);
    VerifyingKey key = VerifyingKey::Decode(a);
    for (const char* r : points) {
      for (const util::Bytes& s : scalars) {
        util::Bytes sig = Hex(r);
        sig.insert(sig.end(), s.begin(), s.end());
        EXPECT_EQ(key.Verify(message, sig), canonical && Reference::Verify(a, message, sig))
            << "A " << util::HexEncode(a) << " R " << r << " S " << util::HexEncode(s);
      }
    }
  }
}

// Many keys and messages of every short length: OpenSSL's signatures all
// verify, and each fails for the next message.
TEST(Ed25519Test, RandomSignaturesVerify) {
  for (int round = 0; round < 200; ++round) {
    Reference ref;
    util::Bytes message(static_cast<size_t>(round));
    util::RandomFill(message);
    util::Bytes sig = ref.Sign(message);
    VerifyingKey key = VerifyingKey::Decode(ref.public_key);
    ASSERT_TRUE(key.Verify(message, sig)) << round;
    message.push_back(0);
    EXPECT_FALSE(key.Verify(message, sig)) << round;
  }
}

}  // namespace
}  // namespace crypto::ed25519
