/*
 * Builds the X.509 pieces an ACME order needs: key authorizations, the DER certificate request
 * sent at finalize, and the self-signed TLS-ALPN-01 validation certificate. The request and the
 * certificate both put the domain in the common name and in a one-entry subjectAltName, and both
 * are signed with SHA-256 by the given key. The validation certificate also carries the critical
 * acmeIdentifier extension holding the SHA-256 of the key authorization, and is signed by a key
 * generated fresh for each call.
 */
#include "acme/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "util/bytes.h"
#include "util/openssl.h"
#include "util/random.h"

namespace acme {
namespace {

constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // Returns the bytes written so far to the memory BIO, copied into the string so the BIO may be
  // freed afterwards.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// subjectAltName with the one DNS name.
util::UniquePtr<X509_EXTENSION> AltName(std::string_view domain) {
  // X509V3_EXT_conf_nid parses this config-style text; a null result is checked by each caller.
  std::string value = "DNS:" + std::string(domain);
  return util::UniquePtr<X509_EXTENSION>(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str()));
}

bool SetCommonName(X509_NAME* name, std::string_view domain) {
  // MBSTRING_ASC takes the bytes as ASCII, and -1 with 0 appends the entry at the end of the name.
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(domain.data()),
                                    static_cast<int>(domain.size()), -1, 0) == 1;
}

// The acmeIdentifier extension: critical, its value the DER OCTET STRING of
// the 32-byte digest.
util::UniquePtr<X509_EXTENSION> AcmeIdentifier(std::string_view key_authorization) {
  // The DER is built by hand: tag 0x04 for OCTET STRING, length 32, then the digest, 34 bytes in
  // all; this DER is then wrapped once more as the extension's OCTET STRING value.
  uint8_t der[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
  SHA256(reinterpret_cast<const uint8_t*>(key_authorization.data()), key_authorization.size(),
         der + 2);
  // The flag 1 makes OBJ_txt2obj accept only the dotted numeric form.
  util::UniquePtr<ASN1_OBJECT> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  util::UniquePtr<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
  if (!oid || !value || ASN1_OCTET_STRING_set(value.get(), der, sizeof der) != 1) return nullptr;
  return util::UniquePtr<X509_EXTENSION>(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
}

// Builds the request; false when OpenSSL refuses any step.
bool BuildRequest(X509_REQ* req, const Key& key, std::string_view domain) {
  util::UniquePtr<STACK_OF(X509_EXTENSION)> exts(sk_X509_EXTENSION_new_null());
  util::UniquePtr<X509_EXTENSION> san = AltName(domain);
  // When the push fails, san still owns the extension and frees it.
  if (!exts || !san || sk_X509_EXTENSION_push(exts.get(), san.get()) <= 0) return false;
  san.release();  // the stack owns it now
  // The version, subject, extensions and public key are set first because the signature made last
  // covers them all.
  return X509_REQ_set_version(req, X509_REQ_VERSION_1) == 1 &&
         SetCommonName(X509_REQ_get_subject_name(req), domain) &&
         X509_REQ_add_extensions(req, exts.get()) == 1 &&
         X509_REQ_set_pubkey(req, key.Get()) == 1 &&
         X509_REQ_sign(req, key.Get(), EVP_sha256()) > 0;
}

// Fills in a self-signed certificate for the domain, valid for a week.
bool BuildValidationCertificate(X509* cert, const Key& key, std::string_view domain,
                                std::string_view key_authorization) {
  util::Bytes serial = util::RandomBytes(16);
  // Clearing the top bit of the first of 16 random bytes keeps the big-endian INTEGER positive.
  serial[0] &= 0x7f;  // a positive serial number
  util::UniquePtr<BIGNUM> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  util::UniquePtr<X509_EXTENSION> san = AltName(domain);
  util::UniquePtr<X509_EXTENSION> id = AcmeIdentifier(key_authorization);
  // The issuer is the certificate's own subject, and the validity runs from an hour before now to
  // seven days after.
  return bn && san && id && X509_set_version(cert, X509_VERSION_3) == 1 &&
         BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr &&
         SetCommonName(X509_get_subject_name(cert), domain) &&
         X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600) != nullptr &&
         X509_set_pubkey(cert, key.Get()) == 1 && X509_add_ext(cert, san.get(), -1) == 1 &&
         X509_add_ext(cert, id.get(), -1) == 1 && X509_sign(cert, key.Get(), EVP_sha256()) > 0;
}

}  // namespace

std::string KeyAuthorization(std::string_view token, const Key& account) {
  // E.g. token "abc" gives "abc." followed by the account's thumbprint.
  return std::string(token) + "." + account.Thumbprint();
}

util::Result<std::string> CertificateRequest(const Key& key, std::string_view domain) {
  util::UniquePtr<X509_REQ> req(X509_REQ_new());
  if (!req) return util::Fail("certificate request: out of memory");
  if (!BuildRequest(req.get(), key, domain))
    return util::Fail("certificate request: cannot build it");
  unsigned char* out = nullptr;
  // i2d allocates out, which is freed whether or not encoding worked.
  int n = i2d_X509_REQ(req.get(), &out);
  std::string der;
  if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  if (der.empty()) return util::Fail("certificate request: cannot build it");
  return der;
}

util::Result<std::shared_ptr<const net::Certificate>> ValidationCertificate(
    std::string_view domain, std::string_view key_authorization) {
  // A new key for each validation certificate; the account key does not sign it.
  auto key = Key::Generate();
  if (!key) return util::Fail(key.error());
  util::UniquePtr<X509> cert(X509_new());
  if (!cert) return util::Fail("validation certificate: out of memory");
  util::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !BuildValidationCertificate(cert.get(), *key, domain, key_authorization) ||
      PEM_write_bio_X509(bio.get(), cert.get()) != 1)
    return util::Fail("validation certificate: cannot build it");
  std::string cert_pem = BioText(bio.get());
  auto key_pem = key->Pem();
  if (!key_pem) return util::Fail(key_pem.error());
  auto out = net::Certificate::FromPem(cert_pem, *key_pem);
  // The key PEM is wiped once the certificate object has been built from it.
  util::Wipe(key_pem->data(), key_pem->size());
  return out;
}

}  // namespace acme
