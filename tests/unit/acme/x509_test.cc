// The certificate request and the TLS-ALPN-01 validation certificate, read
// back with OpenSSL's own parsers.
#include "acme/x509.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace acme {
namespace {

// The DNS names of a subjectAltName extension.
std::vector<std::string> DnsNames(GENERAL_NAMES* names) {
  // Takes ownership of names and frees it. Only GEN_DNS entries are copied, and each uses its
  // explicit ASN.1 length.
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS)
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       ASN1_STRING_length(n->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(KeyAuthorization, IsTokenDotThumbprint) {
  auto key = Key::Generate();
  ASSERT_TRUE(key);
  // The key authorization is the token, a dot, then the account key thumbprint.
  EXPECT_EQ(KeyAuthorization("tok-EN_1", *key), "tok-EN_1." + key->Thumbprint());
}

TEST(ValidationCertificate, CarriesTheCriticalAcmeIdentifier) {
  // Any text serves as the key authorization; the certificate must carry its SHA-256.
  const std::string key_auth = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.thumb";
  auto cert = ValidationCertificate("mail.example.test", key_auth);
  ASSERT_TRUE(cert) << cert.error().Message();
  X509* leaf = (*cert)->Leaf();

  // The acmeIdentifier OID is given in numeric form; the argument 1 makes OBJ_txt2obj accept only
  // numeric text.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(leaf, oid, -1);
  ASSERT_GE(at, 0);
  // Searching again after the found index must find nothing, so the extension appears exactly
  // once.
  EXPECT_LT(X509_get_ext_by_OBJ(leaf, oid, at), 0) << "only one acmeIdentifier";
  ASN1_OBJECT_free(oid);
  X509_EXTENSION* ext = X509_get_ext(leaf, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  // extnValue holds the DER encoding of an OCTET STRING of the digest.
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                  ASN1_STRING_length(value));
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(key_auth.data()), key_auth.size(), digest);
  // 0x04 is the OCTET STRING tag and 0x20 its length, 32, followed by the digest: 34 bytes in all.
  EXPECT_EQ(der, std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32));

  auto* san =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  EXPECT_EQ(DnsNames(san), std::vector<std::string>{"mail.example.test"});
  // Verifying with the certificate's own public key shows it is self-signed.
  EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(leaf)), 1) << "self-signed";
  EXPECT_GT((*cert)->NotAfter(), time(nullptr));

  // Each certificate has a key of its own.
  auto other = ValidationCertificate("mail.example.test", key_auth);
  ASSERT_TRUE(other);
  // EVP_PKEY_eq returns 1 only for equal keys, so two calls with identical inputs must still give
  // different keys.
  EXPECT_NE(EVP_PKEY_eq((*cert)->Key(), (*other)->Key()), 1);
}

TEST(CertificateRequest, NamesTheDomainAndIsSignedByTheKey) {
  auto key = Key::Generate();
  ASSERT_TRUE(key);
  auto der = CertificateRequest(*key, "mail.example.test");
  ASSERT_TRUE(der) << der.error().Message();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  // d2i advances p past what it parsed; landing exactly at the end means the buffer holds one
  // request with no trailing bytes.
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der->data()) + der->size());
  // The request must verify under the account key and carry that same public key.
  EXPECT_EQ(X509_REQ_verify(req, key->Get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req), key->Get()), 1);
  char cn[64] = {};
  // The zeroed 64-byte buffer keeps the result NUL-terminated; the 17-byte name fits.
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "mail.example.test");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  GENERAL_NAMES* san = nullptr;
  // Finds subjectAltName among the requested extensions and decodes it into the GENERAL_NAMES that
  // DnsNames expects and frees.
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) == NID_subject_alt_name)
      san = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
  }
  // pop_free frees each extension and then the stack that X509_REQ_get_extensions returned.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  ASSERT_NE(san, nullptr);
  EXPECT_EQ(DnsNames(san), std::vector<std::string>{"mail.example.test"});
  X509_REQ_free(req);
}

}  // namespace
}  // namespace acme
