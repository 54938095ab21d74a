/*
 * Builds a serving certificate from PEM text. The first certificate in the chain data becomes the
 * leaf, and every one after it goes into the intermediates stack. The private key is read with a
 * prompt replacement that refuses any pass phrase, then checked against the leaf. The leaf's
 * expiry is stored as Unix seconds. Load only reads the two files and hands their contents to
 * FromPem.
 */
#include "net/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "util/files.h"

namespace net {
namespace {

// Stands in for OpenSSL's pass phrase prompt on the terminal: a server
// starting unattended must not wait on one. Notes that one was wanted.
int RefusePassphrase(char*, int, int, void* wanted) {
  *static_cast<bool*>(wanted) = true;
  // A negative length tells OpenSSL no pass phrase is available, so reading an encrypted key
  // fails.
  return -1;
}

}  // namespace

util::Result<std::shared_ptr<const Certificate>> Certificate::FromPem(std::string_view chain_pem,
                                                                      std::string_view key_pem) {
  // Plain new because the constructor is private and make_shared cannot reach it.
  std::shared_ptr<Certificate> cert(new Certificate());
  util::UniquePtr<BIO> bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  if (!bio) return util::Fail("certificate: out of memory");
  cert->leaf_.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert->leaf_) return util::Fail("certificate: no certificate in the PEM data");
  cert->chain_.reset(sk_X509_new_null());
  if (!cert->chain_) return util::Fail("certificate: out of memory");
  // Reading stops at the first PEM block that does not parse as a certificate, which includes the
  // end of the data.
  while (util::UniquePtr<X509> next{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (sk_X509_push(cert->chain_.get(), next.get()) <= 0)
      return util::Fail("certificate: out of memory");
    // Release happens only after a successful push; if the push fails, the UniquePtr still frees
    // the certificate.
    next.release();  // the stack owns it now
  }
  bio.reset(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return util::Fail("certificate: out of memory");
  bool encrypted = false;
  cert->key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassphrase, &encrypted));
  // The flag set by the callback separates an encrypted key from a missing or malformed one.
  if (!cert->key_ && encrypted) return util::Fail("certificate: the key file is encrypted");
  if (!cert->key_) return util::Fail("certificate: no private key in the PEM data");
  if (X509_check_private_key(cert->Leaf(), cert->Key()) != 1)
    return util::Fail("certificate: the private key does not match the certificate");
  struct tm tm = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->Leaf()), &tm) != 1)
    return util::Fail("certificate: unreadable expiry time");
  // timegm reads the broken-down time as UTC, matching the ASN.1 time.
  cert->not_after_ = timegm(&tm);
  return cert;
}

util::Result<std::shared_ptr<const Certificate>> Certificate::Load(const std::string& chain_path,
                                                                   const std::string& key_path) {
  auto chain = util::ReadFile(chain_path);
  if (!chain) return util::Fail(chain.error());
  auto key = util::ReadFile(key_path);
  if (!key) return util::Fail(key.error());
  return FromPem(*chain, *key);
}

}  // namespace net
