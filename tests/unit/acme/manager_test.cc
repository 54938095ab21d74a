// The manager without a CA: the cache folder, the one-host policy, reuse of
// a cached certificate, the HTTP-01 path, and the pause after a failed order.
// Ordering itself is exercised against pebble in tests/e2e/acme_test.cc.
#include "acme/manager.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace acme {
namespace {

using testing_support::TempDir;

// Nothing is expected to listen on loopback port 1, so any directory fetch fails without leaving
// the machine.
constexpr const char* kUnreachable = "http://127.0.0.1:1/directory";

// A self-signed certificate for the name valid from `from` to `to` seconds
// from now, its key and chain in one file as the cache keeps them.
void WriteCached(const TempDir& dir, const std::string& file, const std::string& name, long from,
                 long to) {
  // The file holds the PEM key and then the certificate. CN and SAN both carry the name, issuer
  // equals subject, and from and to are offsets in seconds from now: -kDay and 90 * kDay give a
  // certificate valid since yesterday for 90 days.
  auto key = Key::Generate();
  ASSERT_TRUE(key);
  X509* cert = X509_new();
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key->Get());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // An ASSERT in this void helper returns only from the helper; the calling test goes on without a
  // cache file.
  ASSERT_GT(X509_sign(cert, key->Get(), EVP_sha256()), 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The cache file is named by the caller; the tests below use the lower-cased domain plus .pem.
  std::ofstream(dir.Join("certs/" + file)) << *key->Pem() << std::string(data, n);
  BIO_free(bio);
  X509_free(cert);
}

// 86400 seconds; WriteCached multiplies it into validity offsets.
constexpr long kDay = 24 * 3600;

TEST(Manager, RefusesNamesThatAreNoHostNames) {
  TempDir dir;
  // Empty names, path separators, parent references, a leading dot or hyphen, and spaces must all
  // be refused when the manager is created.
  for (std::string bad : {"", "../evil", "a/b", ".hidden", "-x.test", "mail example.test"}) {
    EXPECT_FALSE(Manager::New({.cache_dir = dir.Join("certs"), .domain = bad})) << bad;
  }
}

TEST(Manager, MakesAPrivateCacheFolder) {
  TempDir dir;
  ASSERT_TRUE(Manager::New({.cache_dir = dir.Join("certs/nested"), .domain = "a.test"}));
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("certs/nested").c_str(), &st), 0);
  // Only the permission bits are compared: the missing parent folders were created, and the cache
  // folder itself is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Manager, ServesTheCachedCertificateOnlyForItsHost) {
  TempDir dir;
  // The domain is given in mixed case, while the cache file and the lookups below use other cases,
  // so matching must ignore case.
  auto m = Manager::New(
      {.directory = kUnreachable, .cache_dir = dir.Join("certs"), .domain = "Mail.Example.TEST"});
  ASSERT_TRUE(m);
  WriteCached(dir, "mail.example.test.pem", "mail.example.test", -kDay, 90 * kDay);
  auto a = (*m)->GetCertificate("mail.example.test");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = (*m)->GetCertificate("MAIL.example.test");
  ASSERT_TRUE(b);
  // Both lookups return the same shared certificate object, so the second call did not build a new
  // one.
  EXPECT_EQ(a->get(), b->get());
  // A parent, a sibling, a trailing-dot form and an empty name all fail for both the served and
  // the validation certificate.
  for (std::string other : {"", "example.test", "other.example.test", "mail.example.test."}) {
    EXPECT_FALSE((*m)->GetCertificate(other)) << other;
    EXPECT_FALSE((*m)->ValidationCertificate(other)) << other;
  }
  // No TLS-ALPN-01 challenge is under way.
  EXPECT_FALSE((*m)->ValidationCertificate("mail.example.test"));
}

TEST(Manager, IgnoresExpiredOrForeignCacheAndPausesAfterAFailedOrder) {
  // Two kinds of unusable cache. When expired is true, the file has the right name but expired
  // yesterday; when false, it is valid but names other.test. Both must start an order, which then
  // fails against the unreachable directory.
  for (bool expired : {true, false}) {
    TempDir dir;
    auto m = Manager::New(
        {.directory = kUnreachable, .cache_dir = dir.Join("certs"), .domain = "mail.example.test"});
    ASSERT_TRUE(m);
    WriteCached(dir, "mail.example.test.pem", expired ? "mail.example.test" : "other.test",
                -90 * kDay, expired ? -kDay : 90 * kDay);
    // The handshake does not wait for the order; it fails at once.
    auto first = (*m)->GetCertificate("mail.example.test");
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().Message().find("is being obtained"), std::string::npos)
        << first.error().Message();
    util::Result<std::shared_ptr<const net::Certificate>> later = first;
    // Polls up to 300 times, 20 ms apart, about six seconds, until the error no longer says the
    // certificate is being obtained.
    for (int i = 0; i < 300; ++i) {
      later = (*m)->GetCertificate("mail.example.test");
      if (later.error().Message().find("being obtained") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(later);
    // The failure is kept for later handshakes while the next order waits.
    EXPECT_NE(later.error().Message().find("no certificate yet: acme: directory"),
              std::string::npos)
        << later.error().Message();
    // A third call right away returns the very same message, so the kept failure is reported
    // instead of a new order starting.
    EXPECT_EQ((*m)->GetCertificate("mail.example.test").error().Message(), later.error().Message());
  }
}

TEST(Manager, AnswersOnlyTheChallengePath) {
  TempDir dir;
  auto m = Manager::New({.cache_dir = dir.Join("certs"), .domain = "mail.example.test"});
  ASSERT_TRUE(m);
  struct Case {
    std::string target;
    bool handled;
    int status;
  } cases[] = {{"/", false, 0},
               {"/.well-known/acme-challengeX", false, 0},
               {"/index.html?a=b", false, 0},
               {"/.well-known/acme-challenge/unknown-token", true, 404},
               {"/.well-known/acme-challenge/", true, 404}};
  for (const auto& c : cases) {
    net::Request q("GET", c.target, {}, nullptr);
    net::Response w;
    // The status starts at 0, so an untouched response can be told apart from one that was
    // answered.
    w.status = 0;
    EXPECT_EQ((*m)->HandleChallenge(q, w), c.handled) << c.target;
    EXPECT_EQ(w.status, c.status) << c.target;
  }
}

}  // namespace
}  // namespace acme
