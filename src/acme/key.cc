/*
 * Holds an ECDSA P-256 key and derives from it the JWK, its thumbprint and the ES256 signatures
 * that ACME requests carry. Generate and FromPem both go through Wrap, which checks the curve and
 * builds the JWK string once, so every Key that exists has a P-256 key and a filled jwk_.
 * Thumbprint hashes that stored string, and SignRequest puts the same string in the protected
 * header when no kid is given. SignEs256 turns OpenSSL's DER signature into the fixed 64-byte r||s
 * form that SignRequest base64url-encodes.
 */
#include "acme/key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <boost/json.hpp>

#include "util/bytes.h"
#include "util/encoding.h"

namespace acme {
namespace {

constexpr size_t kCoordinate = 32;  // bytes of a P-256 coordinate or scalar

// A big number as exactly 32 big-endian bytes, base64url.
util::Result<std::string> Coordinate(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  // EVP_PKEY_get_bn_param allocates the BIGNUM, and it is handed to the owning pointer at once so
  // it is freed on every path.
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return util::Fail("account key: no point");
  util::UniquePtr<BIGNUM> bn(raw);
  util::Bytes out(kCoordinate);
  // BN_bn2binpad left-pads with zeros, so a coordinate whose top bytes are zero still yields 32
  // bytes; it returns -1 when the number needs more than 32 bytes, which the check below turns
  // into an error.
  int n = BN_bn2binpad(bn.get(), out.data(), kCoordinate);
  if (n != static_cast<int>(kCoordinate)) return util::Fail("account key: bad point");
  return util::Base64UrlEncode(out);
}

}  // namespace

util::Result<Key> Key::Wrap(util::UniquePtr<EVP_PKEY> owned) {
  Key key;
  key.pkey_ = std::move(owned);
  const EVP_PKEY* pkey = key.pkey_.get();
  char group[32] = {};
  size_t len = 0;
  // A key of another type, such as RSA, and a curve other than prime256v1 are both refused here,
  // so FromPem accepts only P-256 even though PEM_read_bio_PrivateKey reads any private key.
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
          1 ||
      std::string_view(group, len) != "prime256v1")
    return util::Fail("key: not an ECDSA P-256 key");
  auto x = Coordinate(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return util::Fail(x.error());
  auto y = Coordinate(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return util::Fail(y.error());
  // The members are written by hand, without spaces and in the order crv, kty, x, y, because
  // Thumbprint hashes these exact bytes.
  key.jwk_ = R"({"crv":"P-256","kty":"EC","x":")" + *x + R"(","y":")" + *y + R"("})";
  return key;
}

util::Result<Key> Key::Generate() {
  util::UniquePtr<EVP_PKEY> pkey(EVP_EC_gen("P-256"));
  if (!pkey) return util::Fail("key: cannot generate a P-256 key");
  return Wrap(std::move(pkey));
}

util::Result<Key> Key::FromPem(std::string_view pem) {
  // The memory BIO reads the caller's buffer in place, which is enough because pem outlives the
  // BIO inside this call.
  util::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return util::Fail("key: out of memory");
  util::UniquePtr<EVP_PKEY> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return util::Fail("key: no private key in the PEM data");
  return Wrap(std::move(pkey));
}

util::Result<std::string> Key::Pem() const {
  // A secure-heap memory BIO holds the private key text while it is encoded.
  util::UniquePtr<BIO> bio(BIO_new(BIO_s_secmem()));
  if (!bio) return util::Fail("key: out of memory");
  std::string out;
  if (PEM_write_bio_PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
      1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    out.assign(data, static_cast<size_t>(n));
  }
  // Empty output covers both a failed write and a write that produced nothing.
  if (out.empty()) return util::Fail("key: cannot write the key");
  return out;
}

std::string Key::Thumbprint() const {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The stored JWK text is hashed as is, so the thumbprint depends on Wrap's exact formatting.
  SHA256(reinterpret_cast<const uint8_t*>(jwk_.data()), jwk_.size(), digest);
  return util::Base64UrlEncode(util::ByteView(digest, sizeof digest));
}

util::Result<std::string> Key::SignEs256(std::string_view data) const {
  util::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) return util::Fail("sign: out of memory");
  // 80 bytes hold any DER P-256 signature: two INTEGERs of up to 33 bytes, each with a tag and
  // length byte, inside a SEQUENCE header come to at most 72.
  util::Bytes der(80);
  // der_len goes in as the buffer size and comes back as the signature's length.
  size_t der_len = der.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), der.data(), &der_len, reinterpret_cast<const uint8_t*>(data.data()),
                     data.size()) != 1)
    return util::Fail("sign: ECDSA failed");
  // OpenSSL gives the DER SEQUENCE of r and s; JWS wants them side by side.
  const uint8_t* p = der.data();
  util::UniquePtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return util::Fail("sign: bad ECDSA signature");
  // r then s, each left-padded to 32 bytes, 64 bytes in all as ES256 requires.
  std::string raw(2 * kCoordinate, '\0');
  auto* out = reinterpret_cast<uint8_t*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kCoordinate) != kCoordinate ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kCoordinate, kCoordinate) != kCoordinate)
    return util::Fail("sign: bad ECDSA signature");
  return raw;
}

util::Result<std::string> SignRequest(const Key& key, std::string_view kid, std::string_view nonce,
                                      std::string_view url, std::string_view payload) {
  boost::json::object header;
  header["alg"] = "ES256";
  // An empty kid means no account URL is known yet, so the public key itself goes in the header;
  // the JWK text is parsed back into an object so it nests as JSON rather than as a quoted string.
  if (kid.empty()) {
    header["jwk"] = boost::json::parse(key.Jwk());
  } else {
    header["kid"] = kid;
  }
  header["nonce"] = nonce;
  header["url"] = url;
  std::string protected64 = util::Base64UrlEncode(util::AsBytes(boost::json::serialize(header)));
  std::string payload64 = util::Base64UrlEncode(util::AsBytes(payload));
  // The signing input is the base64url protected header, a dot and the base64url payload, the same
  // two strings placed in the output.
  auto sig = key.SignEs256(protected64 + "." + payload64);
  if (!sig) return util::Fail(sig.error());
  boost::json::object jws;
  jws["protected"] = protected64;
  jws["payload"] = payload64;
  // The raw 64-byte signature is base64url-encoded like the other two members.
  jws["signature"] = util::Base64UrlEncode(util::AsBytes(*sig));
  return boost::json::serialize(jws);
}

}  // namespace acme
