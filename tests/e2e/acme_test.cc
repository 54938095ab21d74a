// Certificates from pebble, a test ACME server, on loopback with real
// HTTP-01 validation: pebble-challtestsrv answers pebble's DNS queries with
// 127.0.0.1, and pebble fetches the challenge from our port-80 server, which
// listens on a high port pebble is configured to use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acme/manager.h"
#include "e2e/serve_support.h"
#include "net/client.h"
#include "net/server.h"
#include "support/framing.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using serve_test::Background;
using serve_test::FreePort;
using testing_support::RunProcess;
using testing_support::TempDir;

constexpr const char* kDomain = "mail.example.test";

std::string Slurp(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// pebble and its DNS, started once for all tests.
class Pebble {
 public:
  // The initializer list builds cert_ from dir_.path(). That only works because dir_ is declared
  // before cert_, so the temporary folder exists first; reordering the fields would hand MakeCert
  // a folder that is not yet built.
  explicit Pebble(int http_port) : http_port_(http_port), cert_(serve_test::MakeCert(dir_.path())) {
    // Each listener gets its own free loopback port. dns is where pebble sends its queries;
    // dns_mgmt is used only to tell when the responder is up.
    int dns = FreePort(), dns_mgmt = FreePort();
    acme_port_ = FreePort();
    mgmt_port_ = FreePort();
    dns_ = std::make_unique<Background>(
        std::vector<std::string>{"pebble-challtestsrv", "-dns01",
                                 "127.0.0.1:" + std::to_string(dns), "-http01", "", "-https01", "",
                                 "-tlsalpn01", "", "-management",
                                 "127.0.0.1:" + std::to_string(dns_mgmt), "-defaultIPv4",
                                 "127.0.0.1", "-defaultIPv6", ""},
        dir_.Join("dns.log"));
    // httpPort is the port pebble fetches HTTP-01 challenges from. It must equal the http_port_
    // that ChallengeServer or serve listens on. The certificate and key paths go into the JSON
    // unescaped, so the temporary folder's path must not hold quotes or backslashes.
    std::ofstream(dir_.Join("pebble.json"))
        << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acme_port_
        << R"(","managementListenAddress":"127.0.0.1:)" << mgmt_port_ << R"(","certificate":")"
        << cert_.cert << R"(","privateKey":")" << cert_.key << R"(","httpPort":)" << http_port_
        << R"(,"tlsPort":)" << FreePort()
        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    // PEBBLE_VA_ALWAYS_VALID=0 makes pebble really fetch the challenge. NOSLEEP removes its
    // validation delay, NONCEREJECT=0 stops it from refusing random nonces, and AUTHZREUSE=0 makes
    // each order validate afresh rather than reuse an earlier authorization.
    pebble_ = std::make_unique<Background>(
        std::vector<std::string>{"pebble", "-config", dir_.Join("pebble.json"), "-dnsserver",
                                 "127.0.0.1:" + std::to_string(dns)},
        dir_.Join("pebble.log"),
        std::vector<std::string>{"PEBBLE_VA_ALWAYS_VALID=0", "PEBBLE_VA_NOSLEEP=1",
                                 "PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0"});
    // Ready only when both processes answer on their ports. Because of &&, pebble is not waited
    // for when the DNS responder never came up. SetUp turns a false here into a failed test with
    // both logs.
    ready_ = dns_->WaitReady(dns_mgmt) && pebble_->WaitReady(acme_port_);
  }

  bool ready() const { return ready_; }
  // Path of the CA file that signed the certificate pebble serves on its ACME and management
  // ports. Every client of pebble is given it as ca_file.
  std::string ca() const { return cert_.ca; }
  std::string directory() const {
    return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
  }
  std::string Logs() const { return pebble_->Log() + dns_->Log(); }
  // The root pebble issues under (a new one every run).
  std::string Root() const {
    // The management port is TLS under the same test CA. Any failed request or non-200 status
    // gives an empty string, which Verifies then rejects because no PEM can be read from it.
    net::HttpClient http({.min_tls = net::TlsVersion::k12, .ca_file = ca()});
    auto r = http.Do({.url = "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0"});
    return r && r->status == 200 ? r->body : std::string();
  }

 private:
  // Must stay the first field: cert_ is made inside this folder during construction.
  TempDir dir_;
  int http_port_;
  serve_test::TestCert cert_;
  // Filled in the constructor body from FreePort, after the initializer list has run.
  int acme_port_ = 0, mgmt_port_ = 0;
  std::unique_ptr<Background> dns_, pebble_;
  bool ready_ = false;
};

// Our port-80 server for the library tests: challenge answers, 404 else.
class ChallengeServer {
 public:
  // The handler captures the Manager by reference, so the Manager must outlive this server.
  // Requests the Manager does not claim as a challenge answer get a 404.
  ChallengeServer(acme::Manager& m, int port) {
    net::ServerOptions o;
    o.handler = [&m](net::Request& q, net::Response& w) {
      if (!m.HandleChallenge(q, w)) w.Error(404, "404 page not found");
    };
    auto s = net::Server::Listen("127.0.0.1:" + std::to_string(port), std::move(o));
    // A failed listen is recorded as a non-fatal failure and leaves server_ null. The destructor
    // then skips Close and join, because no thread was started.
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server_ = std::move(*s);
    // Serve blocks until Close, so it runs on its own thread while the test drives the order.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~ChallengeServer() {
    if (!server_) return;
    // Close must come before join: without it Serve would not return and join would block for
    // good.
    server_->Close();
    thread_.join();
  }

 private:
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// Verification trusts the given root alone. The leaf is checked with the certificate's
// intermediates as the untrusted chain, and the result is true only when X509_verify_cert returns
// 1. A root that does not parse, such as an empty string, gives false.
bool Verifies(const net::Certificate& cert, const std::string& root_pem) {
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (root == nullptr) return false;
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to root, so freeing root at the end does not pull it out of
  // the store.
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.Leaf(), cert.Intermediates());
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(root);
  return ok;
}

// A self-signed certificate for kDomain valid from `from` to `to` seconds
// from now, written as the cache keeps it (key, then chain).
void WriteCached(const std::string& path, long from, long to) {
  // A fresh P-256 key signs the certificate itself, so no CA is involved.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::string san = std::string("DNS:") + kDomain;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Issuer equals subject, which makes the certificate self-signed. The renewal test checks
  // exactly that to recognise this certificate as the cached one rather than one pebble issued.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  // Offsets are seconds from now. With from = -80 days and to = +5 days, the certificate started
  // 80 days ago and ends in 5.
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_add_ext(cert, ext, -1);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  // Key first, then certificate, in one buffer: this is the single-file layout the cache reads.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the string is built from the returned length
  // n.
  long n = BIO_get_mem_data(bio, &data);
  std::ofstream(path) << std::string(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_EXTENSION_free(ext);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Permission bits only, masked with 0777. A path that cannot be stat'ed gives 0, so a missing file
// fails the comparison instead of the test crashing.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Handshakes fail while the first order runs; waits for its outcome.
util::Result<std::shared_ptr<const net::Certificate>> AwaitCertificate(acme::Manager& m) {
  // Retries only while the error says the certificate is still "being obtained". A success or any
  // other error returns at once. On attempt 1200, after 1200 pauses of 100 ms (about two minutes),
  // the last result is returned as it is.
  for (int i = 0;; ++i) {
    auto got = m.GetCertificate(kDomain);
    if (got || got.error().Message().find("being obtained") == std::string::npos || i == 1200)
      return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class AcmeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The port pebble fetches challenges from is picked before pebble starts, because its config
    // needs it. ChallengeServer and serve later listen on the same port.
    http_port_ = FreePort();
    pebble_ = new Pebble(http_port_);
  }
  static void TearDownTestSuite() {
    delete pebble_;
    pebble_ = nullptr;
  }
  // Every test stops at once, showing pebble's and the DNS responder's logs, when the suite's
  // processes never came up.
  void SetUp() override { ASSERT_TRUE(pebble_->ready()) << pebble_->Logs(); }

  // These statics are shared with ServeAcmeTest. That suite runs the inherited suite hooks, so it
  // starts and stops a Pebble of its own through the same pointer.
  static inline Pebble* pebble_ = nullptr;
  static inline int http_port_ = 0;
};

TEST_F(AcmeTest, ObtainsThroughHttp01CachesAndReusesAcrossRestarts) {
  TempDir dir;
  std::string certs = dir.Join("certs");
  // The domain is given in upper case. The lookups with kDomain and the lower-case cache file name
  // below check that the manager folds it.
  auto m = acme::Manager::New({.directory = pebble_->directory(),
                               .ca_file = pebble_->ca(),
                               .cache_dir = certs,
                               .domain = "MAIL.example.test"});
  ASSERT_TRUE(m) << m.error().Message();
  std::shared_ptr<const net::Certificate> cert;
  {
    // The challenge server lives only for this block. Once the first order is done, later lookups
    // must come from memory or the cache, not from a new validation.
    ChallengeServer port80(**m, http_port_);
    auto got = AwaitCertificate(**m);
    ASSERT_TRUE(got) << got.error().Message() << "\n" << pebble_->Logs();
    cert = *got;
  }
  // X509_check_host returns 1 when the leaf's names match kDomain.
  EXPECT_EQ(X509_check_host(cert->Leaf(), kDomain, 0, 0, nullptr), 1);
  EXPECT_TRUE(Verifies(*cert, pebble_->Root())) << "chain up to pebble's root";
  EXPECT_GT(cert->NotAfter(), time(nullptr));
  // The same certificate for later handshakes, without a new order.
  auto again = (*m)->GetCertificate(kDomain);
  ASSERT_TRUE(again);
  // Same pointer, not merely an equal certificate: the manager returned its held object rather
  // than ordering again.
  EXPECT_EQ(again->get(), cert.get());

  // The cache folder is owner-only, and the account key and certificate files are owner read/write
  // only.
  EXPECT_EQ(Mode(certs), 0700u);
  EXPECT_EQ(Mode(certs + "/acme_account.key"), 0600u);
  EXPECT_EQ(Mode(certs + "/mail.example.test.pem"), 0600u);

  // A restart with the same folder serves the cached certificate; the CA is
  // out of reach, so any new order would fail.
  auto restarted = acme::Manager::New({.directory = "https://127.0.0.1:1/dir",
                                       .ca_file = pebble_->ca(),
                                       .cache_dir = certs,
                                       .domain = kDomain});
  ASSERT_TRUE(restarted);
  auto cached = (*restarted)->GetCertificate(kDomain);
  ASSERT_TRUE(cached) << cached.error().Message();
  // X509_cmp returns 0 for identical certificates, so the restarted manager read back the very
  // leaf that was issued.
  EXPECT_EQ(X509_cmp((*cached)->Leaf(), cert->Leaf()), 0);
}

// No ChallengeServer is started here, so pebble's fetch from http_port_ finds no listener and the
// order must end with an http-01 failure.
TEST_F(AcmeTest, OrderFailsWhenNobodyAnswersTheChallenge) {
  TempDir dir;
  auto m = acme::Manager::New({.directory = pebble_->directory(),
                               .ca_file = pebble_->ca(),
                               .cache_dir = dir.Join("certs"),
                               .domain = kDomain});
  ASSERT_TRUE(m);
  auto got = AwaitCertificate(**m);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("http-01 challenge failed"), std::string::npos)
      << got.error().Message();
}

TEST_F(AcmeTest, RenewsNearExpiryWhileTheOldCertificateServes) {
  TempDir dir;
  std::string certs = dir.Join("certs");
  auto m = acme::Manager::New({.directory = pebble_->directory(),
                               .ca_file = pebble_->ca(),
                               .cache_dir = certs,
                               .domain = kDomain});
  ASSERT_TRUE(m);
  // 85 days of life with 5 left: due for renewal.
  constexpr long kDay = 24 * 3600;
  // The cache file is written after New and still served by the first lookup below. The test
  // relies on the manager reading the cache no earlier than that first lookup.
  WriteCached(certs + "/mail.example.test.pem", -80 * kDay, 5 * kDay);
  ChallengeServer port80(**m, http_port_);
  auto old = (*m)->GetCertificate(kDomain);
  ASSERT_TRUE(old) << old.error().Message();
  // X509_check_issued on a certificate against itself is X509_V_OK only for a self-signed
  // certificate, that is, the one WriteCached made.
  EXPECT_EQ(X509_check_issued((*old)->Leaf(), (*old)->Leaf()), X509_V_OK) << "the cached one";
  std::shared_ptr<const net::Certificate> renewed;
  // At most 600 polls, 100 ms apart (about a minute). Every lookup must succeed, because the old
  // certificate keeps serving while the renewal order runs. A different pointer marks the renewed
  // certificate.
  for (int i = 0; i < 600 && renewed == nullptr; ++i) {
    auto now = (*m)->GetCertificate(kDomain);
    ASSERT_TRUE(now) << "a handshake during renewal failed: " << now.error().Message();
    if (now->get() != old->get()) renewed = *now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(renewed, nullptr) << pebble_->Logs();
  EXPECT_TRUE(Verifies(*renewed, pebble_->Root()));
  // The renewed certificate must outlast the old one, which had 5 days left.
  EXPECT_GT(renewed->NotAfter(), (*old)->NotAfter());
  // The renewed certificate replaced the cached one.
  auto restarted = acme::Manager::New({.directory = "https://127.0.0.1:1/dir",
                                       .ca_file = pebble_->ca(),
                                       .cache_dir = certs,
                                       .domain = kDomain});
  ASSERT_TRUE(restarted);
  auto cached = (*restarted)->GetCertificate(kDomain);
  ASSERT_TRUE(cached);
  // The restarted manager cannot reach a CA, so it can only have read the renewed certificate from
  // disk.
  EXPECT_EQ(X509_cmp((*cached)->Leaf(), renewed->Leaf()), 0);
}

// TLS-ALPN-01 against a validator of our own in Node 26 (pebble's Go cannot
// speak X25519MLKEM768 to our HTTPS port): a CA offering only that challenge,
// which checks the handshake and the validation certificate, then issues.
TEST(AcmeAlpn, ObtainsThroughTlsAlpn01) {
  TempDir dir;
  serve_test::TestCert cert = serve_test::MakeCert(dir.path());
  // The manager needs the CA's address, the CA our HTTPS port: the hooks
  // find the manager once it exists.
  std::atomic<acme::Manager*> manager{nullptr};
  net::ServerOptions o;
  o.handler = [](net::Request&, net::Response& w) { w.body = "hello"; };
  // Handshakes that arrive before the manager exists fail with this error instead of touching a
  // null pointer.
  auto none = [] { return util::Fail("no manager yet"); };
  o.tls = net::TlsOptions{
      .certificate =
          [&](std::string_view name) -> util::Result<std::shared_ptr<const net::Certificate>> {
        acme::Manager* am = manager.load();
        if (am == nullptr) return none();
        return am->GetCertificate(name);
      },
      .acme_tls_alpn =
          [&](std::string_view name) -> util::Result<std::shared_ptr<const net::Certificate>> {
        acme::Manager* am = manager.load();
        if (am == nullptr) return none();
        return am->ValidationCertificate(name);
      }};
  // Port 0 lets the system pick a port; Port() reads it back for the CA script.
  auto https = net::Server::Listen("127.0.0.1:0", std::move(o));
  ASSERT_TRUE(https) << https.error().Message();
  std::thread serving([&] { (void)(*https)->Serve(); });

  // Arguments to the CA script: the certificate and key it serves its directory with, the CA
  // certificate and key it signs with, our HTTPS port to validate against, the domain and a
  // working folder.
  Background ca(
      {ULVANE_NODE26, std::string(ULVANE_SOURCE_DIR) + "/tests/e2e/acme_alpn_ca.mjs", cert.cert,
       cert.key, cert.ca, cert.ca_key, std::to_string((*https)->Port()), kDomain, dir.path()},
      dir.Join("ca.log"));
  std::string port;
  // The script's port is read from its log once a full "port N" line has appeared. For a log
  // holding "port 41234\n", at points at "port " and the substring between at + 5 and the newline
  // is "41234". The wait for the newline avoids reading half a number. At most 200 tries, 50 ms
  // apart.
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::string log = ca.Log();
    if (size_t at = log.find("port ");
        at != std::string::npos && log.find('\n', at) != std::string::npos)
      port = log.substr(at + 5, log.find('\n', at) - at - 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(port.empty()) << ca.Log();
  auto m = acme::Manager::New({.directory = "https://127.0.0.1:" + port + "/dir",
                               .ca_file = cert.ca,
                               .cache_dir = dir.Join("certs"),
                               .domain = kDomain});
  if (!m) (*https)->Close();
  ASSERT_TRUE(m) << m.error().Message();
  // From here on both hooks reach the manager, so handshakes for the domain and the CA's
  // validation handshakes get answers.
  manager = m->get();
  auto got = AwaitCertificate(**m);
  (*https)->Close();
  serving.join();
  ASSERT_TRUE(got) << got.error().Message() << "\n" << ca.Log();
  // "validation ok" in the CA's log shows its check of the ALPN handshake and validation
  // certificate passed before it issued.
  EXPECT_NE(ca.Log().find("validation ok"), std::string::npos) << ca.Log();
  // The issued chain must lead to the CA file the script signs with.
  EXPECT_TRUE(Verifies(**got, Slurp(cert.ca)));
}

// A TLS 1.3 handshake with X25519MLKEM768 from Node 26 to 127.0.0.1:port
// with that server name (none when empty), checking the chain against the
// root file when one is given. Prints the leaf's SHA-256 fingerprint or
// "error ...".
std::string Handshake(int port, const std::string& name, const std::string& root = "") {
  // Under node -e, process.argv[1] onward are the extra arguments, hence slice(1). Without a root,
  // rejectUnauthorized is false, so any "error" output comes from the handshake itself, for
  // example when the server has no certificate for the name. The printed fingerprint keeps its
  // trailing newline, so outputs compare equal to each other.
  static const char* kScript = R"(
const tls = require('node:tls');
const [port, name, root] = process.argv.slice(1);
const s = tls.connect({ host: '127.0.0.1', port: Number(port), servername: name || undefined,
  ecdhCurve: 'X25519MLKEM768', minVersion: 'TLSv1.3', ALPNProtocols: ['http/1.1'],
  ca: root ? require('node:fs').readFileSync(root) : undefined, rejectUnauthorized: !!root },
  () => { console.log(s.getPeerX509Certificate().fingerprint256); s.end(); });
s.on('error', (e) => { console.log('error ' + e.message); });
)";
  auto r = RunProcess({ULVANE_NODE26, "-e", kScript, std::to_string(port), name, root});
  return r.out;
}

class ServeAcmeTest : public AcmeTest {
 protected:
  // The domain is given in upper case, and the certificate folder and database live in the
  // fixture's folder. Only the ACME directory changes between a first run and a restart.
  std::vector<std::string> ServeArgs(const std::string& directory) {
    return {ULVANE_TEST_HOOKS_BIN,
            "serve",
            "--name",
            "example.test",
            "--domain",
            "MAIL.example.test",
            "--db",
            dir_.Join("ulvane.db"),
            "--certs",
            dir_.Join("certs"),
            "--listen",
            "127.0.0.1:" + std::to_string(https_port_),
            "--acme-directory",
            directory,
            "--acme-ca",
            pebble_->ca()};
  }
  std::vector<std::string> Env() {
    // ULVANE_TEST_PORT80 moves serve's port-80 listener to http_port_, the port pebble fetches
    // challenges from.
    return {"ULVANE_TEST_PORT80=127.0.0.1:" + std::to_string(http_port_), "LC_ALL=C"};
  }
  TempDir dir_;
  // A fresh port for each test, since each test gets a new fixture object.
  int https_port_ = FreePort();
};

TEST_F(ServeAcmeTest, ObtainsServesRedirectsAndReusesTheCertificateAfterARestart) {
  std::string root = dir_.Join("root.pem");
  // The root is saved to a file so that Handshake checks the served chain against it.
  std::ofstream(root) << pebble_->Root();
  std::string fingerprint;
  {
    Background serve(ServeArgs(pebble_->directory()), dir_.Join("serve.log"), Env());
    ASSERT_TRUE(serve.WaitReady(https_port_)) << serve.Log();
    // Handshakes fail until the order is done.
    for (int i = 0; i < 300 && fingerprint.empty(); ++i) {
      // At most 300 attempts, 100 ms apart, plus each node start-up. Any output that is not an
      // error is the leaf's fingerprint.
      std::string out = Handshake(https_port_, kDomain, root);
      if (!out.starts_with("error")) fingerprint = out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(fingerprint.empty()) << serve.Log() << pebble_->Logs();
    // One host only: other names and no name fail the handshake.
    for (std::string other : {"other.example.test", "example.test", ""}) {
      EXPECT_TRUE(Handshake(https_port_, other).starts_with("error")) << other;
    }
    // Port 80 redirects everything but challenges to the HTTPS site.
    net::HttpClient http({});
    // Path and query are kept byte for byte in the redirect, escapes included.
    // "/.well-known/acme-challengeX/y" shows that only the exact challenge prefix with its slash
    // escapes the redirect.
    struct Case {
      std::string target, location;
    } cases[] = {
        {"/", "https://mail.example.test/"},
        {"/api/letters?after=3&x=%2F", "https://mail.example.test/api/letters?after=3&x=%2F"},
        {"/.well-known/acme-challengeX/y",
         "https://mail.example.test/.well-known/acme-challengeX/y"}};
    for (const auto& c : cases) {
      auto r = http.Do({.url = "http://127.0.0.1:" + std::to_string(http_port_) + c.target});
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 302) << c.target;
      EXPECT_EQ(r->headers.find("Location")->second, c.location);
    }
    // A token under the real challenge prefix that no order issued gets 404, not a redirect.
    auto r = http.Do({.url = "http://127.0.0.1:" + std::to_string(http_port_) +
                             "/.well-known/acme-challenge/unknown"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  // Restarted with the CA out of reach, serve still has its certificate.
  Background again(ServeArgs("https://127.0.0.1:1/dir"), dir_.Join("serve2.log"), Env());
  ASSERT_TRUE(again.WaitReady(https_port_)) << again.Log();
  // The same fingerprint after the restart shows serve reused the cached certificate rather than
  // getting a new one.
  EXPECT_EQ(Handshake(https_port_, kDomain, root), fingerprint) << again.Log();
}

// The plain listener frames requests as strictly as the HTTPS one: a
// Transfer-Encoding other than exactly chunked gets one refusal and the
// connection closes, never an answer to the request hidden in the body.
TEST_F(ServeAcmeTest, PortEightyRefusesTransferEncodingOtherThanChunked) {
  // The CA is out of reach because this test needs only the plain listener, so it waits on
  // http_port_ rather than the HTTPS port.
  Background serve(ServeArgs("https://127.0.0.1:1/dir"), dir_.Join("serve.log"), Env());
  ASSERT_TRUE(serve.WaitReady(http_port_)) << serve.Log();
  for (const auto& c : testing_support::TransferEncodingCases("mail.example.test", "/nope", "/")) {
    // An empty result means the server left the connection open. Otherwise it holds everything
    // read until the server closed.
    auto answered = testing_support::ExchangeUntilClose(http_port_, c.request);
    ASSERT_TRUE(answered) << c.name << ": the connection was left open";
    const std::string& got = *answered;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << got;
    // Exactly one response: the request smuggled inside the body must never be answered as well.
    EXPECT_EQ(testing_support::AnswersIn(got), 1) << c.name << ": " << got;
  }
}

TEST_F(ServeAcmeTest, PortEightyTakenEndsServe) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(http_port_));
  int one = 1;  // the port may still hold closed connections of an earlier test
  // SO_REUSEADDR lets the bind succeed even though closed connections of an earlier test may still
  // hold the port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // listen makes the port truly taken, so serve's own bind on it fails.
  ASSERT_EQ(listen(fd, 1), 0);
  testing_support::EnvChanges env{{"ULVANE_TEST_PORT80", "127.0.0.1:" + std::to_string(http_port_)},
                                  {"LC_ALL", "C"}};
  // RunProcess waits until serve exits, so the port stays held for serve's whole run and is
  // released only afterwards.
  auto r = testing_support::RunProcess(ServeArgs(pebble_->directory()), env);
  close(fd);
  // Exit status 1, with the error naming port 80 on a line of its own.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nulvane: port 80: "), std::string::npos) << r.err;
}

}  // namespace
