// One owner for every OpenSSL handle: util::UniquePtr<T> frees a T with the
// function OpenSSL gives for it, so no caller writes a deleter or a manual
// free on each of its return paths.
//
//   util::UniquePtr<X509> cert(X509_new());
//   if (!cert) return util::Fail("out of memory");
//
// A type is usable once Deleter<T> is specialised for it below; another
// module may specialise it for its own C handles (net does for curl_slist).
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace util {

// Frees a T; specialised per type, never defined for others.
template <typename T>
struct Deleter;

template <typename T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

#define ULVANE_OPENSSL_DELETER(type, free_fn)               \
  template <>                                               \
  struct Deleter<type> {                                    \
    void operator()(type* p) const noexcept { free_fn(p); } \
  }

ULVANE_OPENSSL_DELETER(ASN1_OBJECT, ASN1_OBJECT_free);
ULVANE_OPENSSL_DELETER(ASN1_OCTET_STRING, ASN1_OCTET_STRING_free);
ULVANE_OPENSSL_DELETER(BIGNUM, BN_free);
ULVANE_OPENSSL_DELETER(BIO, BIO_free);
ULVANE_OPENSSL_DELETER(ECDSA_SIG, ECDSA_SIG_free);
ULVANE_OPENSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
ULVANE_OPENSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
ULVANE_OPENSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
ULVANE_OPENSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
ULVANE_OPENSSL_DELETER(GENERAL_NAMES, GENERAL_NAMES_free);
ULVANE_OPENSSL_DELETER(OSSL_PARAM, OSSL_PARAM_free);
ULVANE_OPENSSL_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
ULVANE_OPENSSL_DELETER(SSL, SSL_free);
ULVANE_OPENSSL_DELETER(SSL_CTX, SSL_CTX_free);
ULVANE_OPENSSL_DELETER(X509, X509_free);
ULVANE_OPENSSL_DELETER(X509_EXTENSION, X509_EXTENSION_free);
ULVANE_OPENSSL_DELETER(X509_NAME, X509_NAME_free);
ULVANE_OPENSSL_DELETER(X509_REQ, X509_REQ_free);
ULVANE_OPENSSL_DELETER(X509_STORE, X509_STORE_free);
ULVANE_OPENSSL_DELETER(X509_STORE_CTX, X509_STORE_CTX_free);

#undef ULVANE_OPENSSL_DELETER

// Stacks free the elements they own along with themselves.
template <>
struct Deleter<STACK_OF(X509)> {
  void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};
template <>
struct Deleter<STACK_OF(X509_EXTENSION)> {
  void operator()(STACK_OF(X509_EXTENSION) * p) const noexcept {
    sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
  }
};

}  // namespace util
