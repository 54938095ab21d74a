// ECDSA P-256 keys for the ACME account and for certificates, and the JSON
// Web Signatures (ES256, flattened form) that carry every ACME request.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/openssl.h"

namespace acme {

class Key {
 public:
  // A fresh P-256 key.
  static util::Result<Key> Generate();
  // A P-256 private key in PEM; any other kind of key is refused.
  static util::Result<Key> FromPem(std::string_view pem);

  // The private key in PKCS#8 PEM (a secret: write it only to 0600 files
  // and wipe it after use).
  util::Result<std::string> Pem() const;
  // The public key as a JWK with exactly the members RFC 7638 hashes, in
  // its order: {"crv":"P-256","kty":"EC","x":...,"y":...}.
  const std::string& Jwk() const { return jwk_; }
  // base64url(SHA-256(Jwk())), the account's part of a key authorization.
  std::string Thumbprint() const;
  // The ES256 signature (r || s, 32 bytes each) of the data.
  util::Result<std::string> SignEs256(std::string_view data) const;

  EVP_PKEY* Get() const { return pkey_.get(); }

 private:
  static util::Result<Key> Wrap(util::UniquePtr<EVP_PKEY> pkey);
  util::UniquePtr<EVP_PKEY> pkey_;
  std::string jwk_;
};

// A JWS in flattened JSON serialisation over the payload (an empty payload
// is a POST-as-GET). The protected header carries alg ES256, the nonce and
// the URL, and either the account's key (jwk, before there is an account)
// or the account URL (kid).
util::Result<std::string> SignRequest(const Key& key, std::string_view kid, std::string_view nonce,
                                      std::string_view url, std::string_view payload);

}  // namespace acme
