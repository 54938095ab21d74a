// The server toolkit over real loopback connections, with our libcurl client
// or raw sockets as the peer.
#include "net/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "net/client.h"
#include "net/router.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {

using namespace std::chrono_literals;
using net::Request;
using net::Response;

// A test CA and a leaf for localhost and 127.0.0.1 signed by it, made with
// the openssl command; a second CA that signed nothing.
class TestPki {
 public:
  TestPki() {
    ok_ = MakeCa("ca") && MakeCa("other") &&
          Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               Path("leaf.key"), "-out", Path("leaf.csr"), "-subj", "/CN=localhost"}) &&
          util::WriteNewFile(Path("ext.cnf"),
                             "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                             "extendedKeyUsage=serverAuth\n")
              .has_value() &&
          Run({"x509", "-req", "-in", Path("leaf.csr"), "-CA", Path("ca.pem"), "-CAkey",
               Path("ca.key"), "-CAcreateserial", "-out", Path("leaf.pem"), "-days", "2",
               "-extfile", Path("ext.cnf")});
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  std::shared_ptr<const net::Certificate> Leaf() const {
    auto cert = net::Certificate::Load(Path("leaf.pem"), Path("leaf.key"));
    return cert ? *cert : nullptr;
  }
  // A self-signed certificate with another common name, for the ACME hook.
  std::shared_ptr<const net::Certificate> Other() const {
    auto cert = net::Certificate::Load(Path("other.pem"), Path("other.key"));
    return cert ? *cert : nullptr;
  }

 private:
  bool Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    return testing_support::RunProcess(args).status == 0;
  }
  bool MakeCa(const std::string& name) {
    return Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", Path(name + ".key"), "-out", Path(name + ".pem"), "-days", "2", "-subj",
                "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE"});
  }
  testing_support::TempDir dir_;
  bool ok_ = false;
};

// A server running on its own thread, stopped when the object goes.
class Running {
 public:
  explicit Running(net::ServerOptions options) {
    auto server = net::Server::Listen("127.0.0.1:0", std::move(options));
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    if (!server) return;
    server_ = std::move(*server);
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~Running() {
    if (!server_) return;
    server_->Close();
    thread_.join();
  }
  net::Server& server() { return *server_; }
  std::string Url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->Port()) +
           path;
  }
  uint16_t Port() const { return server_->Port(); }
  void Join() { thread_.join(); }
  const util::Status& served() const { return served_; }

 private:
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  util::Status served_;
};

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{20, 0};  // a safety net: the server must act well before
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(n);
  }
}

// Reads until the server closes; nullopt if it did not within the safety net.
std::optional<std::string> ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return errno == ECONNRESET ? std::optional(out) : std::nullopt;
    out.append(buf, n);
  }
}

net::HttpClient PlainClient() { return net::HttpClient(net::ClientOptions{.timeout = 20s}); }

// With never_blocks from the router, both ways of running a handler: on the
// I/O thread (GET /hello/{name}, 404, 405) and covered by a spare thread
// (POST /echo, and a request with a body to a non-blocking route, which
// must not run on the I/O thread since reading a body waits).
TEST(ServerTest, ServesRoutesWithHeadAndHeadersHook) {
  net::Router router;
  router.HandleNonBlocking("GET /hello/{name}", [](Request& q, Response& r) {
    r.SetHeader("Content-Type", "text/plain");
    r.body = "hello " + q.PathValue("name") + " " + q.Target() + " " + q.Header("X-Test");
  });
  auto echo = [](Request& q, Response& r) {
    auto body = q.ReadBody(100);
    r.body = body ? *body : body.error().code();
  };
  router.Handle("POST /echo", echo);
  router.HandleNonBlocking("PUT /echo", echo);
  net::ServerOptions options{.handler = router.AsHandler()};
  options.response_headers = [](const Request&, Response& r) {
    r.SetHeader("Strict-Transport-Security", "max-age=31536000");
  };
  options.never_blocks = [&](const Request& q) { return router.NeverBlocks(q); };
  Running running(std::move(options));
  auto client = PlainClient();
  for (const char* method : {"POST", "PUT"}) {
    auto res = client.Do({.method = method, .url = running.Url("/echo"), .body = "ping"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "ping") << method;
  }

  auto res = client.Do({.url = running.Url("/hello/bob?x=%41"), .headers = {{"X-Test", "yes"}}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello bob /hello/bob?x=%41 yes");
  EXPECT_EQ(res->headers.find("strict-transport-security")->second, "max-age=31536000");

  res = client.Do({.method = "HEAD", .url = running.Url("/hello/bob")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->headers.find("Content-Length")->second, "21");

  res = client.Do({.url = running.Url("/nope")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_EQ(res->headers.find("Strict-Transport-Security")->second, "max-age=31536000");

  res = client.Do({.method = "POST", .url = running.Url("/hello/bob"), .body = "x"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->headers.find("Allow")->second, "GET, HEAD");
}

// The handler's limit: exactly the limit is read, one byte more is refused,
// for both framings.
TEST(ServerTest, BodyLimitChosenByTheHandler) {
  constexpr size_t kLimit = 100000;
  net::Router router;
  router.Handle("POST /upload", [](Request& q, Response& r) {
    auto body = q.ReadBody(kLimit);
    if (!body) {
      r.Error(body.error().code() == "too_large" ? 413 : 400, body.error().code());
      return;
    }
    r.body = std::to_string(body->size());
  });
  // One I/O thread: while the handler waits for its body, a spare reads it.
  Running running({.handler = router.AsHandler(), .io_threads = 1});
  auto client = PlainClient();
  struct Case {
    size_t size;
    bool chunked;
    int status;
  } cases[] = {{kLimit, false, 200}, {kLimit + 1, false, 413}, {0, false, 200},
               {kLimit, true, 200},  {kLimit + 1, true, 413},  {5 * kLimit, true, 413}};
  for (const Case& c : cases) {
    net::ClientRequest req{
        .method = "POST", .url = running.Url("/upload"), .body = std::string(c.size, 'a')};
    if (c.chunked) req.headers.emplace_back("Transfer-Encoding", "chunked");
    auto res = client.Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.size << (c.chunked ? " chunked" : "");
    if (c.status == 200) {
      EXPECT_EQ(res->body, std::to_string(c.size));
    }
  }
}

TEST(ServerTest, SlowHeaderAndIdleConnectionsAreCutOff) {
  net::Router router;
  router.Handle("GET /", [](Request&, Response& r) { r.body = "ok"; });
  Running running({.handler = router.AsHandler(),
                   .timeouts = {.header = 300ms, .read = 1s, .write = 1s, .idle = 300ms}});

  // Half a header, then silence.
  int fd = Connect(running.Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  auto got = ReadToClose(fd);
  close(fd);
  ASSERT_TRUE(got) << "the server kept a slow header open";
  EXPECT_EQ(*got, "");

  // A kept-alive connection is served, then closed when left idle.
  fd = Connect(running.Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  got = ReadToClose(fd);
  close(fd);
  ASSERT_TRUE(got) << "the server kept an idle connection open";
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK")) << *got;
  EXPECT_TRUE(got->ends_with("\r\n\r\nok")) << *got;
}

TEST(ServerTest, SlowBodyFailsTheRead) {
  std::promise<std::string> outcome;
  net::Router router;
  router.Handle("POST /", [&](Request& q, Response& r) {
    auto body = q.ReadBody(1000);
    outcome.set_value(body ? "read" : body.error().code());
    r.Error(400, "no");
  });
  Running running({.handler = router.AsHandler(), .timeouts = {.header = 1s, .read = 300ms}});
  int fd = Connect(running.Port());
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto got = ReadToClose(fd);
  close(fd);
  EXPECT_EQ(outcome.get_future().get(), "bad_request");
  ASSERT_TRUE(got);
}

// A handler that blocks holds up only its own request; twice, so that the
// second round runs on threads parked after the first.
TEST(ServerTest, BlockedHandlerDoesNotStallOthers) {
  std::mutex mu;
  std::shared_future<void> released;
  net::Router router;
  router.Handle("GET /slow", [&](Request&, Response& r) {
    std::shared_future<void> wait;
    {
      std::lock_guard lock(mu);
      wait = released;
    }
    wait.wait();
    r.body = "slow";
  });
  router.Handle("GET /fast", [](Request&, Response& r) { r.body = "fast"; });
  Running running({.handler = router.AsHandler(), .io_threads = 1});
  auto client = PlainClient();
  for (int round = 0; round < 2; ++round) {
    std::promise<void> release;
    {
      std::lock_guard lock(mu);
      released = release.get_future().share();
    }
    std::vector<std::future<util::Result<net::ClientResponse>>> slow;
    for (int i = 0; i < 4; ++i)
      slow.push_back(
          std::async(std::launch::async, [&] { return client.Do({.url = running.Url("/slow")}); }));
    std::this_thread::sleep_for(100ms);
    auto fast = client.Do({.url = running.Url("/fast")});
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "fast");
    for (auto& f : slow) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    release.set_value();
    for (auto& f : slow) {
      auto res = f.get();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "slow");
    }
  }
}

TEST(ServerTest, ShutdownLetsRunningRequestsFinish) {
  std::promise<void> entered, release;
  net::Router router;
  router.Handle("GET /work", [&](Request&, Response& r) {
    entered.set_value();
    release.get_future().wait();
    r.body = "done";
  });
  auto listen = net::Server::Listen("127.0.0.1:0", {.handler = router.AsHandler()});
  ASSERT_TRUE(listen);
  auto server = std::move(*listen);
  std::thread serving([&] { EXPECT_TRUE(server->Serve()); });
  std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/work";
  auto request = std::async(std::launch::async, [&] { return PlainClient().Do({.url = url}); });
  int idle = Connect(server->Port());  // an idle connection is closed at once
  entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(10s); });
  auto idle_got = ReadToClose(idle);
  close(idle);
  EXPECT_TRUE(idle_got);
  std::this_thread::sleep_for(50ms);
  release.set_value();
  auto res = request.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
  EXPECT_EQ(res->headers.find("Connection")->second, "close");
  EXPECT_TRUE(shutdown.get());
  serving.join();
  // No longer listening.
  EXPECT_FALSE(PlainClient().Do({.url = url}));
}

TEST(ServerTest, ShutdownDeadlineCutsConnections) {
  std::promise<void> entered;
  std::atomic<bool> stop{false};
  net::Router router;
  router.Handle("GET /stuck", [&](Request& q, Response&) {
    entered.set_value();
    // Waits for a body that never comes: cutting the connection ends it.
    (void)q.ReadBody(10);
  });
  auto listen = net::Server::Listen("127.0.0.1:0", {.handler = router.AsHandler()});
  ASSERT_TRUE(listen);
  auto server = std::move(*listen);
  std::thread serving([&] { (void)server->Serve(); });
  int fd = Connect(server->Port());
  SendAll(fd, "GET /stuck HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  entered.get_future().wait();
  auto status = server->Shutdown(200ms);
  EXPECT_FALSE(status);
  EXPECT_TRUE(ReadToClose(fd));
  close(fd);
  serving.join();
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki_.ok()); }
  TestPki pki_;
};

TEST_F(TlsServerTest, PostQuantumOnlyWithCertificateBySni) {
  auto leaf = pki_.Leaf();
  ASSERT_TRUE(leaf);
  std::mutex mu;
  std::vector<std::string> names;
  net::Router router;
  router.Handle("GET /", [](Request&, Response& r) { r.body = "secure"; });
  net::ServerOptions options{.handler = router.AsHandler()};
  options.tls = net::TlsOptions{.certificate = [&](std::string_view name) {
    std::lock_guard lock(mu);
    names.emplace_back(name);
    return util::Result<std::shared_ptr<const net::Certificate>>(leaf);
  }};
  Running running(std::move(options));

  struct Case {
    std::string groups;
    std::string ca;
    std::string host;
    bool ok;
  } cases[] = {
      {"X25519MLKEM768", pki_.Path("ca.pem"), "localhost", true},
      {"X25519MLKEM768", pki_.Path("ca.pem"), "127.0.0.1", true},
      {"X25519:X25519MLKEM768", pki_.Path("ca.pem"), "localhost", true},
      {"X25519", pki_.Path("ca.pem"), "localhost", false},
      {"X25519MLKEM768", pki_.Path("other.pem"), "localhost", false},  // not trusted
  };
  for (const Case& c : cases) {
    net::HttpClient client({.timeout = 20s, .groups = c.groups, .ca_file = c.ca});
    auto res = client.Do({.url = "https://" + c.host + ":" + std::to_string(running.Port()) + "/"});
    EXPECT_EQ(res.has_value(), c.ok)
        << c.groups << " " << c.ca << " " << (res ? "" : res.error().message());
    if (res) {
      EXPECT_EQ(res->body, "secure");
    } else {
      EXPECT_EQ(res.error().code(), "unavailable");
    }
  }
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(names.begin(), names.end(), "localhost"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), ""), names.end());  // no SNI for an IP
}

// Successive requests of one client share one TLS connection (the server
// sees one remote address and port); requests from several threads at once
// all succeed over a few.
TEST_F(TlsServerTest, ClientReusesItsConnections) {
  auto leaf = pki_.Leaf();
  ASSERT_TRUE(leaf);
  net::Router router;
  router.Handle("GET /who", [](Request& q, Response& r) { r.body = q.RemoteAddress(); });
  net::ServerOptions options{.handler = router.AsHandler()};
  options.tls = net::TlsOptions{.certificate = [&](std::string_view) {
    return util::Result<std::shared_ptr<const net::Certificate>>(leaf);
  }};
  Running running(std::move(options));
  net::HttpClient client(
      {.timeout = 20s, .groups = "X25519MLKEM768", .ca_file = pki_.Path("ca.pem")});
  std::string url = "https://localhost:" + std::to_string(running.Port()) + "/who";

  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do({.url = url});
    ASSERT_TRUE(res) << res.error().message();
    seen.insert(res->body);
  }
  EXPECT_EQ(seen.size(), 1u);

  constexpr int kThreads = 4;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto res = client.Do({.url = url});
        std::lock_guard lock(mu);
        EXPECT_TRUE(res && res->status == 200) << (res ? "" : res.error().message());
        if (res) seen.insert(res->body);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(seen.size(), size_t{kThreads});
}

// A raw OpenSSL client: the ALPN it offers and its version range.
struct Probe {
  bool connected = false;
  std::string alpn;
  std::string subject;
};

Probe TlsProbe(uint16_t port, std::string_view alpn_wire, int max_version) {
  Probe out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, max_version);
  if (max_version == TLS1_3_VERSION) SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768");
  if (!alpn_wire.empty())
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn_wire.data()),
                            alpn_wire.size());
  SSL* ssl = SSL_new(ctx);
  int fd = Connect(port);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "acme.example");
  if (SSL_connect(ssl) == 1) {
    out.connected = true;
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    out.alpn.assign(reinterpret_cast<const char*>(p), n);
    X509* peer = SSL_get1_peer_certificate(ssl);
    char buf[256] = {};
    X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
    out.subject = buf;
    X509_free(peer);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  ERR_clear_error();
  return out;
}

TEST_F(TlsServerTest, AcmeAlpnHookAndTls12Refused) {
  auto leaf = pki_.Leaf();
  auto other = pki_.Other();
  ASSERT_TRUE(leaf && other);
  std::string acme_name;
  net::ServerOptions options{.handler = [](Request&, Response&) {}};
  options.tls =
      net::TlsOptions{.certificate =
                          [&](std::string_view) {
                            return util::Result<std::shared_ptr<const net::Certificate>>(leaf);
                          },
                      .acme_tls_alpn =
                          [&](std::string_view name) {
                            acme_name = name;
                            return util::Result<std::shared_ptr<const net::Certificate>>(other);
                          }};
  Running running(std::move(options));

  using namespace std::string_view_literals;
  Probe acme = TlsProbe(running.Port(),
                        "\x0a"
                        "acme-tls/1"sv,
                        TLS1_3_VERSION);
  EXPECT_TRUE(acme.connected);
  EXPECT_EQ(acme.alpn, "acme-tls/1");
  EXPECT_EQ(acme.subject, "/CN=other");
  EXPECT_EQ(acme_name, "acme.example");

  Probe http = TlsProbe(running.Port(), "\x02h2\x08http/1.1"sv, TLS1_3_VERSION);
  EXPECT_TRUE(http.connected);
  EXPECT_EQ(http.alpn, "http/1.1");
  EXPECT_EQ(http.subject, "/CN=localhost");

  EXPECT_FALSE(TlsProbe(running.Port(), "", TLS1_2_VERSION).connected);
}

TEST(ClientTest, ReadsLimitPlusOneAndNeverFollowsRedirects) {
  net::Router router;
  router.Handle("GET /big", [](Request&, Response& r) { r.body = std::string(100000, 'b'); });
  router.Handle("GET /moved", [](Request&, Response& r) {
    r.status = 302;
    r.SetHeader("Location", "/big");
  });
  Running running({.handler = router.AsHandler()});
  auto client = PlainClient();
  for (size_t limit : {size_t{10}, size_t{99999}, size_t{100000}}) {
    auto res = client.Do({.url = running.Url("/big"), .max_body = limit});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body.size(), std::min<size_t>(limit + 1, 100000));
  }
  auto res = client.Do({.url = running.Url("/moved")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.find("location")->second, "/big");

  auto refused = client.Do({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "unavailable");
}

}  // namespace
