#include "crypto/age_primitives.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "support/vectors.h"
#include "util/encoding.h"
#include "util/openssl.h"
#include "util/random.h"

namespace crypto::primitives {
namespace {

using testing_support::Hex;

std::string ToHex(util::ByteView b) { return util::HexEncode(b); }

// RFC 5869 appendix A, cases 1 to 3 (case 3: empty salt and info).
TEST(AgePrimitivesTest, HkdfRfc5869) {
  struct Case {
    std::string ikm, salt, info, prk, okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
       "404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
       "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    util::Bytes ikm = Hex(c.ikm), salt = Hex(c.salt), info = Hex(c.info);
    size_t length = c.okm.size() / 2;
    EXPECT_EQ(ToHex(HkdfExtract(salt, ikm).View()), c.prk);
    EXPECT_EQ(ToHex(HkdfExpand(Hex(c.prk), info, length).View()), c.okm);
    EXPECT_EQ(ToHex(Hkdf(ikm, salt, info, length).View()), c.okm);
  }
}

// HKDF cannot give more than 255 blocks; asking for more is a bug of the
// caller, which stops the process with the place of the check.
TEST(AgePrimitivesDeathTest, HkdfRefusesTooLongAnOutput) {
  const util::Bytes prk(32, 7);
  EXPECT_EQ(HkdfExpand(prk, {}, 255 * 32).size(), 255u * 32);
  EXPECT_DEATH(HkdfExpand(prk, {}, 255 * 32 + 1),
               "check failed at .*age_primitives\\.cc:[0-9]+: .*: HKDF output too long");
}

// RFC 4231 cases 2 (a key shorter than the block) and 6 (a key longer than
// the block, which is hashed first).
TEST(AgePrimitivesTest, HmacRfc4231) {
  EXPECT_EQ(ToHex(HmacSha256(util::AsBytes("Jefe"), util::AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  util::Bytes long_key(131, 0xaa);
  EXPECT_EQ(ToHex(HmacSha256(long_key, util::AsBytes("Test Using Larger Than Block-Size Key - "
                                                     "Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// RFC 7748 section 6.1: both sides of the exchange agree, and the loaded key
// gives the public key the RFC lists.
TEST(AgePrimitivesTest, X25519KeyRfc7748) {
  util::Bytes alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  util::Bytes bob_public = Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto key = X25519Key::Load(alice);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(ToHex(key->PublicKey()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = key->Agree(bob_public);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(ToHex(shared->View()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives the all-zero secret and is refused.
  EXPECT_FALSE(key->Agree(util::Bytes(32, 0)).has_value());
  EXPECT_FALSE(key->Agree(util::Bytes(31, 9)).has_value());
  EXPECT_FALSE(X25519Key::Load(util::Bytes(31, 1)).has_value());
}

// RFC 7748 section 5.2: two single agreements (the second point has its top
// bit set, which is ignored), and the function iterated 1 and 1000 times.
TEST(AgePrimitivesTest, X25519Rfc7748Iterations) {
  struct Case {
    const char *scalar, *point, *result;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    auto shared = X25519(Hex(c.scalar), Hex(c.point));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(ToHex(shared->View()), c.result);
  }
  util::Bytes k(32, 0), u(32, 0);
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto next = X25519(k, u);
    ASSERT_TRUE(next.has_value());
    u = k;
    k.assign(next->View().begin(), next->View().end());
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Random scalars and points, some with the top bit set: the same results as
// OpenSSL's X25519, and the same public keys.
TEST(AgePrimitivesTest, X25519AgreesWithOpenSsl) {
  for (int round = 0; round < 64; ++round) {
    util::Bytes scalar(32), point(32);
    util::RandomFill(scalar);
    util::RandomFill(point);
    if (round % 2 == 0) point[31] |= 0x80;
    util::UniquePtr<EVP_PKEY> priv(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
    util::UniquePtr<EVP_PKEY> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32));
    util::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    util::Bytes want(32), want_public(32);
    size_t n = 32;
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0), 1);
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), want.data(), &n), 1);
    n = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(priv.get(), want_public.data(), &n), 1);

    auto key = X25519Key::Load(scalar);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(ToHex(key->PublicKey()), ToHex(want_public));
    auto shared = key->Agree(point);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(ToHex(shared->View()), ToHex(want));
  }
}

}  // namespace
}  // namespace crypto::primitives
