// Account keys and signed requests, checked by rebuilding the public key
// from the JWK text alone and verifying with OpenSSL.
#include "acme/key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <string>

#include "util/encoding.h"

namespace acme {
namespace {

// Decodes base64url into a byte string, failing the test on bad input and returning an empty
// string in that case.
std::string Decode(std::string_view b64url) {
  auto b = util::Base64UrlDecode(b64url, true);
  EXPECT_TRUE(b.has_value()) << b64url;
  return b ? std::string(util::AsChars(*b)) : std::string();
}

// The public key named by a JWK, built without the key object.
EVP_PKEY* FromJwk(const boost::json::object& jwk) {
  // Each P-256 coordinate must be 32 bytes. The uncompressed point is the byte 0x04 followed by x
  // and y, 65 bytes in all, which is the form OSSL_PKEY_PARAM_PUB_KEY takes for EC keys.
  std::string x = Decode(jwk.at("x").as_string()), y = Decode(jwk.at("y").as_string());
  EXPECT_EQ(x.size(), 32u);
  EXPECT_EQ(y.size(), 32u);
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  // The key is rebuilt from parameters alone, so verification depends only on what the JWK text
  // carries. If fromdata fails, pkey stays nullptr, and callers assert against that.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return pkey;
}

// Verifies an ES256 signature given as r || s.
bool VerifyEs256(EVP_PKEY* pkey, std::string_view data, std::string_view raw) {
  // JWS ES256 signatures are the raw 32-byte r and 32-byte s joined together, while OpenSSL
  // verifies DER, so the pair is converted first; any other length is rejected.
  if (raw.size() != 64) return false;
  auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing sig frees them.
  ECDSA_SIG_set0(sig, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // i2d_ECDSA_SIG allocates der when given a null pointer; it is released with OPENSSL_free after
  // the check.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                             reinterpret_cast<const uint8_t*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(Key, JwkAndThumbprintFollowRfc7638) {
  auto key = Key::Generate();
  ASSERT_TRUE(key) << key.error().Message();
  auto jwk = boost::json::parse(key->Jwk()).as_object();
  // Exactly the required members, in lexical order, no white space.
  std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" +
                          std::string(jwk.at("x").as_string()) + R"(","y":")" +
                          std::string(jwk.at("y").as_string()) + R"("})";
  // Jwk() must produce this canonical text byte for byte, because the thumbprint is the SHA-256 of
  // exactly these bytes.
  EXPECT_EQ(key->Jwk(), canonical);
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size(), digest);
  // The thumbprint is compared with the base64url encoding of the 32-byte digest of the canonical
  // JWK.
  EXPECT_EQ(key->Thumbprint(), util::Base64UrlEncode(util::ByteView(digest, 32)));
}

TEST(Key, PemRoundTripKeepsTheKey) {
  auto key = Key::Generate();
  ASSERT_TRUE(key);
  auto pem = key->Pem();
  ASSERT_TRUE(pem);
  auto again = Key::FromPem(*pem);
  ASSERT_TRUE(again) << again.error().Message();
  // Equal JWK texts mean equal public coordinates, so the reloaded private key is the same key.
  EXPECT_EQ(again->Jwk(), key->Jwk());
}

TEST(Key, RefusesOtherKeysAndGarbage) {
  // An Ed25519 key and a P-384 EC key must both be refused, so another EC curve is not enough for
  // FromPem to accept it.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  for (EVP_PKEY* other : {ed, p384}) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, other, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The memory BIO's data has no trailing NUL, so the returned length bounds the view.
    long n = BIO_get_mem_data(bio, &data);
    EXPECT_FALSE(Key::FromPem(std::string_view(data, static_cast<size_t>(n))));
    BIO_free(bio);
    EVP_PKEY_free(other);
  }
  EXPECT_FALSE(Key::FromPem("not a key"));
}

TEST(SignRequest, HeaderCarriesJwkOrKidAndTheSignatureVerifies) {
  auto key = Key::Generate();
  ASSERT_TRUE(key);
  // An empty kid stands for a request that must embed the jwk, such as account creation; a set kid
  // names the account. The empty payload is the POST-as-GET form.
  struct Case {
    std::string kid, payload;
  } cases[] = {{"", R"({"termsOfServiceAgreed":true})"},
               {"https://ca.test/acct/7", ""},  // POST-as-GET: empty payload
               {"https://ca.test/acct/7", "{}"}};
  for (const auto& c : cases) {
    auto jws = SignRequest(*key, c.kid, "nonce-1", "https://ca.test/new-order", c.payload);
    ASSERT_TRUE(jws) << jws.error().Message();
    auto o = boost::json::parse(*jws).as_object();
    // A flattened JWS has exactly three members: protected, payload and signature.
    EXPECT_EQ(o.size(), 3u);
    std::string prot64(o.at("protected").as_string()), pay64(o.at("payload").as_string());
    EXPECT_EQ(Decode(pay64), c.payload);
    auto h = boost::json::parse(Decode(prot64)).as_object();
    EXPECT_EQ(h.at("alg").as_string(), "ES256");
    EXPECT_EQ(h.at("nonce").as_string(), "nonce-1");
    EXPECT_EQ(h.at("url").as_string(), "https://ca.test/new-order");
    // Exactly one of jwk and kid.
    EXPECT_EQ(h.contains("jwk"), c.kid.empty());
    EXPECT_EQ(h.contains("kid"), !c.kid.empty());
    if (!c.kid.empty()) {
      EXPECT_EQ(h.at("kid").as_string(), c.kid);
    }
    EVP_PKEY* pub = FromJwk(boost::json::parse(key->Jwk()).as_object());
    ASSERT_NE(pub, nullptr);
    std::string sig = Decode(o.at("signature").as_string());
    // The signing input is the two base64url texts as sent, joined by a dot, not the decoded JSON.
    EXPECT_TRUE(VerifyEs256(pub, prot64 + "." + pay64, sig));
    // Flipping one bit inside r must make verification fail, showing the check can reject.
    sig[5] ^= 1;
    EXPECT_FALSE(VerifyEs256(pub, prot64 + "." + pay64, sig));
    EVP_PKEY_free(pub);
  }
}

}  // namespace
}  // namespace acme
