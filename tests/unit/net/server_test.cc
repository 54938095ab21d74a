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
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "net/client.h"
#include "net/io_threads.h"
#include "net/router.h"
#include "support/framing.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "util/files.h"

namespace {

using namespace std::chrono_literals;
using net::Request;
using net::Response;

// The test CA and leaf, and a second CA that signed nothing, as the
// certificates a server serves.
class TestPki : public testing_support::TestPki {
 public:
  std::shared_ptr<const net::Certificate> Leaf() const {
    auto cert = net::Certificate::Load(Path("leaf.pem"), Path("leaf.key"));
    return cert ? *cert : nullptr;
  }
  // A self-signed certificate with another common name, for the ACME hook.
  std::shared_ptr<const net::Certificate> Other() const {
    auto cert = net::Certificate::Load(Path("other.pem"), Path("other.key"));
    return cert ? *cert : nullptr;
  }
};

// A server running on its own thread, stopped when the object goes.
class Running {
 public:
  explicit Running(net::ServerOptions options) {
    auto server = net::Server::Listen("127.0.0.1:0", std::move(options));
    EXPECT_TRUE(server) << (server ? "" : server.error().Message());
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
    r.body = body ? *body : body.error().Code();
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
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "ping") << method;
  }

  auto res = client.Do({.url = running.Url("/hello/bob?x=%41"), .headers = {{"X-Test", "yes"}}});
  ASSERT_TRUE(res) << res.error().Message();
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

// A streamed body arrives whole however the source cuts it; HEAD gets the
// length alone; a source that fails or runs dry early ends the connection, so
// the client sees a short body, and the connection is not reused. Every
// source is called and destroyed off the I/O threads, as a handler runs (it
// may read a large file and close it), and none is left behind.
TEST(ServerTest, StreamedBodies) {
  constexpr uint64_t kLength = (5 << 20) + 7;
  auto byte_at = [](uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 1000) % 26); };
  std::atomic<int> alive{0}, made{0}, on_io_duty{0};
  struct Held {
    Held(std::atomic<int>& alive, std::atomic<int>& on_io_duty)
        : alive_(alive), on_io_duty_(on_io_duty) {
      ++alive_;
    }
    ~Held() {
      if (net::OnIoDuty()) ++on_io_duty_;
      --alive_;
    }
    std::atomic<int>& alive_;
    std::atomic<int>& on_io_duty_;
  };
  auto source = [&](uint64_t stop, bool fail) {
    auto at = std::make_shared<uint64_t>(0);
    auto held = std::make_shared<Held>(alive, on_io_duty);
    ++made;
    return [=, &on_io_duty](std::span<char> buffer) -> util::Result<size_t> {
      (void)held;
      if (net::OnIoDuty()) ++on_io_duty;
      if (*at >= stop) {
        if (fail) return util::Fail("disk gone");
        return size_t{0};
      }
      // Odd sizes, never more than asked.
      size_t n = std::min<uint64_t>({buffer.size(), 3001 + *at % 5000, stop - *at});
      for (size_t i = 0; i < n; ++i) buffer[i] = byte_at(*at + i);
      *at += n;
      return n;
    };
  };
  net::Router router;
  router.Handle("GET /whole", [&](Request&, Response& r) {
    r.SetHeader("Content-Type", "application/octet-stream");
    r.StreamBody(kLength, source(kLength, false));
  });
  router.Handle("GET /fails",
                [&](Request&, Response& r) { r.StreamBody(kLength, source(1 << 20, true)); });
  router.Handle("GET /dry",
                [&](Request&, Response& r) { r.StreamBody(kLength, source(1 << 20, false)); });
  Running running({.handler = router.AsHandler()});
  auto client = PlainClient();

  auto res = client.Do({.url = running.Url("/whole"), .max_body = 16 << 20});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->body.size(), kLength);
  bool same = true;
  for (uint64_t i = 0; i < kLength && same; ++i) same = res->body[i] == byte_at(i);
  EXPECT_TRUE(same);
  EXPECT_EQ(res->headers.find("Content-Length")->second, std::to_string(kLength));

  res = client.Do({.method = "HEAD", .url = running.Url("/whole")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->headers.find("Content-Length")->second, std::to_string(kLength));

  for (const char* path : {"/fails", "/dry"}) {
    int fd = Connect(running.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto got = ReadToClose(fd);
    close(fd);
    ASSERT_TRUE(got) << path << ": the server kept the connection open";
    size_t head = got->find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << path;
    EXPECT_EQ(got->size() - head - 4, size_t{1} << 20) << path;
  }
  EXPECT_EQ(made, 4);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(on_io_duty, 0);
}

// The handler's limit: exactly the limit is read, one byte more is refused,
// for both framings.
TEST(ServerTest, BodyLimitChosenByTheHandler) {
  constexpr size_t kLimit = 100000;
  net::Router router;
  router.Handle("POST /upload", [](Request& q, Response& r) {
    auto body = q.ReadBody(kLimit);
    if (!body) {
      r.Error(body.error().Code() == "too_large" ? 413 : 400, body.error().Code());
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
    ASSERT_TRUE(res) << res.error().Message();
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
    outcome.set_value(body ? "read" : body.error().Code());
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

// Reads one response's status line and header (up to the blank line);
// empty if the server closed first.
std::string ReadHead(int fd) {
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n")) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return out;
    out += c;
  }
  return out;
}

// Sends a request and returns the status code of its answer, 0 if none.
int StatusOf(uint16_t port, std::string_view request) {
  int fd = Connect(port);
  if (fd < 0) return 0;
  SendAll(fd, request);
  std::string head = ReadHead(fd);
  close(fd);
  return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
}

std::string Header(const std::string& name, const std::string& value) {
  return name + ": " + value + "\r\n";
}

// The parser holds fields of any size within the header limit (Beast's own
// fields stop at 65 535 bytes and throw), counts fields, and keeps serving.
TEST(HostileInputTest, HeaderFieldSizesAndCounts) {
  net::Router router;
  router.Handle("GET /",
                [](Request& q, Response& r) { r.body = std::to_string(q.AllHeaders().size()); });
  router.Handle("POST /", [](Request& q, Response& r) {
    auto body = q.ReadBody(1 << 20);
    if (!body) r.Error(body.error().Code() == "too_large" ? 413 : 400, body.error().Code());
  });
  Running running({.handler = router.AsHandler()});
  std::string big(2 << 20, 'v');
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "f" + std::to_string(i) + ": x\r\n";
    return out;
  };
  // Fields "a:b" filling most of a megabyte: refused by their count.
  std::string tiny;
  while (tiny.size() < 1000000) tiny += "a:b\r\n";
  auto chunked_with_trailer = [](const std::string& trailer) {
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" +
           trailer + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"value 65533", "GET / HTTP/1.1\r\nHost: x\r\n" + Header("X", big.substr(0, 65533)) + "\r\n",
       200},
      {"value 65534", "GET / HTTP/1.1\r\nHost: x\r\n" + Header("X", big.substr(0, 65534)) + "\r\n",
       200},
      {"value 65535", "GET / HTTP/1.1\r\nHost: x\r\n" + Header("X", big.substr(0, 65535)) + "\r\n",
       200},
      {"value 65536", "GET / HTTP/1.1\r\nHost: x\r\n" + Header("X", big.substr(0, 65536)) + "\r\n",
       200},
      {"value 900000",
       "GET / HTTP/1.1\r\nHost: x\r\n" + Header("X", big.substr(0, 900000)) + "\r\n", 200},
      {"value 2 MiB", "GET / HTTP/1.1\r\nHost: x\r\n" + Header("X", big) + "\r\n", 431},
      {"name 65534",
       "GET / HTTP/1.1\r\nHost: x\r\n" + Header(std::string(65534, 'n'), "v") + "\r\n", 200},
      {"name 65536",
       "GET / HTTP/1.1\r\nHost: x\r\n" + Header(std::string(65536, 'n'), "v") + "\r\n", 200},
      {"256 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + fields(255) + "\r\n", 200},
      {"257 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + fields(256) + "\r\n", 431},
      {"200000 tiny fields", "GET / HTTP/1.1\r\nHost: x\r\n" + tiny + "\r\n", 431},
      {"trailer 65536", chunked_with_trailer(Header("T", big.substr(0, 65536))), 200},
      {"trailer 2 MiB", chunked_with_trailer(Header("T", big)), 400},
      {"trailer fields past the count", chunked_with_trailer(fields(300)), 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf(running.Port(), c.request), c.status) << c.name;
    EXPECT_EQ(StatusOf(running.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 200)
        << "after " << c.name;
  }
}

// "Expect: 100-continue" gets "100 Continue" before the body is sent, or the
// final answer at once when the body is longer than the server reads.
TEST(HostileInputTest, ExpectContinue) {
  net::Router router;
  router.Handle("POST /", [](Request& q, Response& r) {
    auto body = q.ReadBody(1000);
    if (!body) {
      r.Error(413, body.error().Code());
      return;
    }
    r.body = *body;
  });
  Running running({.handler = router.AsHandler(), .body_limit = 1000});
  int fd = Connect(running.Port());
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(ReadHead(fd), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "ping");
  std::string head = ReadHead(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  char body[4];
  EXPECT_EQ(recv(fd, body, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string_view(body, 4), "ping");
  close(fd);

  fd = Connect(running.Port());
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
  head = ReadHead(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 413 ")) << head;
  close(fd);

  // The official client of the project sends large bodies with Expect too.
  auto client = PlainClient();
  auto res = client.Do({.method = "POST",
                        .url = running.Url("/"),
                        .headers = {{"Expect", "100-continue"}},
                        .body = std::string(900, 'a')});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
}

// Absolute-form targets are routed by their path; every answer has a Date.
TEST(HostileInputTest, AbsoluteFormTargetAndDate) {
  net::Router router;
  router.Handle("GET /a/{x}", [](Request& q, Response& r) { r.body = q.PathValue("x"); });
  Running running({.handler = router.AsHandler()});
  for (std::string target : {"http://example.org/a/b?q=1", "HTTPS://Example.org:8443/a/b"}) {
    int fd = Connect(running.Port());
    SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n\r\n");
    auto got = ReadToClose(fd);
    close(fd);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK\r\n")) << *got;
    EXPECT_TRUE(got->ends_with("\r\n\r\nb")) << *got;
    EXPECT_NE(got->find("\r\nDate: "), std::string::npos) << *got;
  }
}

// The number of threads in this process.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Bodies arriving slowly are read by the I/O threads: they hold no thread
// each, and the handlers run once the bodies are whole.
TEST(HostileInputTest, SlowBodiesHoldNoThreads) {
  std::atomic<int> handled{0};
  net::Router router;
  router.Handle("POST /", [&](Request& q, Response& r) {
    auto body = q.ReadBody(100);
    ++handled;
    r.body = body ? *body : body.error().Code();
  });
  Running running({.handler = router.AsHandler(), .io_threads = 2});
  int before = ThreadCount();
  std::vector<int> fds;
  for (int i = 0; i < 60; ++i) {
    int fd = Connect(running.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(ThreadCount(), before + 4) << "threads wait for bodies";
  EXPECT_EQ(handled, 0);
  for (int fd : fds) SendAll(fd, "cd");
  for (int fd : fds) {
    std::string head = ReadHead(fd);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
    close(fd);
  }
  EXPECT_EQ(handled, 60);
}

// At the connection cap, the connections that have waited longest on their
// peers are closed to make room, so a newcomer is served at once.
TEST(HostileInputTest, ConnectionCapClosesTheLongestWaiting) {
  net::Router router;
  router.Handle("GET /", [](Request&, Response& r) { r.body = "ok"; });
  Running running({.handler = router.AsHandler(),
                   .timeouts = {.header = 60s, .idle = 60s},
                   .max_connections = 16});
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    int fd = Connect(running.Port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    std::this_thread::sleep_for(2ms);
  }
  // Kept-alive connections that were served and went idle count too.
  auto client = PlainClient();
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do({.url = running.Url("/")});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "ok");
  }
  // The first silent connections were closed.
  EXPECT_TRUE(ReadToClose(silent.front()).has_value());
  for (int fd : silent) close(fd);
}

// Buffers beyond a small allowance share one budget: past it, 503; the
// budget is given back when the requests end.
TEST(HostileInputTest, BufferBudget) {
  net::Router router;
  router.Handle("GET /", [](Request&, Response& r) { r.body = "ok"; });
  Running running({.handler = router.AsHandler(), .buffer_budget = 1 << 20});
  std::string part = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(400000, 'a');
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int fd = Connect(running.Port());
    SendAll(fd, part);
    fds.push_back(fd);
    std::this_thread::sleep_for(50ms);
  }
  int refused = 0;
  for (int fd : fds) {
    SendAll(fd, "\r\n\r\n");
    std::string head = ReadHead(fd);
    if (head.starts_with("HTTP/1.1 503 ")) ++refused;
    close(fd);
  }
  EXPECT_GE(refused, 1);
  EXPECT_EQ(StatusOf(running.Port(), "GET / HTTP/1.1\r\nHost: x\r\n" +
                                         Header("X", std::string(400000, 'a')) + "\r\n"),
            200);
}

// A Transfer-Encoding that does not frame the body as exactly "chunked"
// leaves the body's end unknown: the request is refused (400, or 501 for a
// coding not decoded here) and the connection closes, so what follows is
// never taken as the next request.
TEST(HostileInputTest, TransferEncodingOtherThanChunkedClosesTheConnection) {
  std::atomic<int> smuggled{0};
  net::Router router;
  router.Handle("POST /nope", [](Request& q, Response& r) {
    auto body = q.ReadBody(1 << 20);
    r.body = body ? "read " + std::to_string(body->size()) : body.error().Code();
  });
  router.Handle("GET /admin", [&](Request&, Response& r) {
    ++smuggled;
    r.body = "admin";
  });
  Running running({.handler = router.AsHandler(), .timeouts = {.header = 5s, .read = 5s}});
  auto post = [](const std::string& fields) {
    return "POST /nope HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
  };
  for (const auto& c : testing_support::TransferEncodingCases("x", "/nope", "/admin")) {
    int fd = Connect(running.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    auto got = ReadToClose(fd);
    close(fd);
    ASSERT_TRUE(got) << c.name << ": the connection was left open";
    EXPECT_TRUE(got->starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << *got;
    EXPECT_EQ(testing_support::AnswersIn(*got), 1) << c.name << ": " << *got;
  }
  EXPECT_EQ(smuggled.load(), 0);

  // Exactly chunked, in any case and with blanks around it, frames the body:
  // the request after it on the same connection is a request of its own.
  int fd = Connect(running.Port());
  SendAll(fd, post("Transfer-Encoding:  Chunked \r\n") + "3\r\nabc\r\n0\r\n\r\n" +
                  "GET /admin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto got = ReadToClose(fd);
  close(fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(testing_support::AnswersIn(*got), 2) << *got;
  EXPECT_NE(got->find("read 3"), std::string::npos) << *got;
  EXPECT_EQ(smuggled.load(), 1);
}

// A request the server refuses on its header is answered before any of its
// body is sent, without "100 Continue", and its connection closes; one it
// admits is read as usual.
TEST(HostileInputTest, ScreenRefusesOnTheHeaderBeforeTheBody) {
  std::atomic<int> handled{0};
  net::Router router;
  router.Handle("POST /", [&](Request& q, Response& r) {
    ++handled;
    auto body = q.ReadBody(16 << 20);
    r.body = body ? std::to_string(body->size()) : body.error().Code();
  });
  net::ServerOptions options{.handler = router.AsHandler()};
  options.body_limit = 16 << 20;
  options.response_headers = [](const Request&, Response& r) { r.SetHeader("X-Hook", "on"); };
  options.screen_body = [](const Request& q, Response& r) {
    if (q.Host() == "good") return true;
    r.Error(403, "bad host");
    return false;
  };
  Running running(std::move(options));
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    int fd = Connect(running.Port());
    SendAll(fd, std::string("POST / HTTP/1.1\r\nHost: rebound.example\r\n") + expect +
                    "Content-Length: 12582912\r\n\r\n");
    auto got = ReadToClose(fd);  // not one byte of the body was sent
    close(fd);
    ASSERT_TRUE(got) << "the connection was left open";
    EXPECT_TRUE(got->starts_with("HTTP/1.1 403 ")) << *got;
    EXPECT_NE(got->find("X-Hook: on\r\n"), std::string::npos) << *got;
    EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
    EXPECT_EQ(got->find("100 Continue"), std::string::npos) << *got;
  }
  EXPECT_EQ(handled.load(), 0);

  int fd = Connect(running.Port());
  SendAll(fd, "POST / HTTP/1.1\r\nHost: good\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(ReadHead(fd), "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "hello");
  EXPECT_TRUE(ReadHead(fd).starts_with("HTTP/1.1 200 "));
  char body[1];
  EXPECT_EQ(recv(fd, body, 1, MSG_WAITALL), 1);
  EXPECT_EQ(body[0], '5');
  close(fd);
  // A request without a body is not screened.
  EXPECT_EQ(StatusOf(running.Port(), "POST / HTTP/1.1\r\nHost: other\r\nContent-Length: 0\r\n\r\n"),
            200);
  EXPECT_EQ(handled.load(), 2);
}

// A download whose write limit is lifted may take longer than the limit
// while its bytes move, and is cut off once they stop for that long; its
// source (and what it holds) goes with it.
TEST(ServerTest, LongDownloadGoesOnWhileBytesMoveAndEndsWhenTheyStop) {
  constexpr uint64_t kLength = uint64_t{48} << 20;
  std::atomic<int> sources_alive{0};
  struct Source {
    explicit Source(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~Source() { --alive_; }
    std::atomic<int>& alive_;
  };
  net::Router router;
  router.Handle("GET /download", [&](Request&, Response& r) {
    r.LiftWriteLimit();
    auto held = std::make_shared<Source>(sources_alive);
    r.StreamBody(kLength, [held](std::span<char> buffer) -> util::Result<size_t> {
      std::fill(buffer.begin(), buffer.end(), 'd');
      return buffer.size();
    });
  });
  Running running({.handler = router.AsHandler(), .timeouts = {.header = 5s, .write = 1s}});

  auto open = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 65536;  // little room in the pipe, so a stop is felt soon
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(running.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SendAll(fd, "GET /download HTTP/1.1\r\nHost: x\r\n\r\n");
    return fd;
  };

  // A slow reader: 3 s in all, three times the limit, never a second still.
  int fd = open();
  std::string head = ReadHead(fd);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  uint64_t received = 0;
  auto started = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 20);
  while (received < kLength) {
    ssize_t n = recv(fd, buffer.data(), std::min<uint64_t>(buffer.size(), kLength - received), 0);
    if (n <= 0) break;
    received += n;
    if (received % (4 << 20) < static_cast<uint64_t>(n))
      std::this_thread::sleep_for(250ms);
  }
  close(fd);
  EXPECT_EQ(received, kLength);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);

  // A reader that stops: cut off, its source freed, while the reader still
  // holds its end open.
  fd = open();
  head = ReadHead(fd);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    std::this_thread::sleep_for(50ms);
    freed = sources_alive.load() == 0;
  }
  EXPECT_TRUE(freed) << "a download that stopped moving still holds its source";
  close(fd);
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
  std::atomic<bool> handled{false};
  net::Router router;
  router.Handle("GET /stuck", [&](Request&, Response&) { handled = true; });
  auto listen = net::Server::Listen("127.0.0.1:0", {.handler = router.AsHandler()});
  ASSERT_TRUE(listen);
  auto server = std::move(*listen);
  std::thread serving([&] { (void)server->Serve(); });
  int fd = Connect(server->Port());
  // A body that never comes: the request stays in progress until cut.
  SendAll(fd, "GET /stuck HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto status = server->Shutdown(200ms);
  EXPECT_FALSE(status);
  EXPECT_TRUE(ReadToClose(fd));
  close(fd);
  serving.join();
  EXPECT_FALSE(handled);
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki_.ok()); }
  TestPki pki_;
};

// An encrypted key is refused with a clear message instead of a pass phrase
// prompt on the terminal.
TEST_F(TlsServerTest, EncryptedKeyIsRefusedWithoutAPrompt) {
  auto r = testing_support::RunProcess({"/usr/bin/openssl", "pkey", "-in", pki_.Path("leaf.key"),
                                        "-aes256", "-passout", "pass:secret", "-out",
                                        pki_.Path("encrypted.key")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto cert = net::Certificate::Load(pki_.Path("leaf.pem"), pki_.Path("encrypted.key"));
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().Message(), "certificate: the key file is encrypted");
}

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
        << c.groups << " " << c.ca << " " << (res ? "" : res.error().Message());
    if (res) {
      EXPECT_EQ(res->body, "secure");
    } else {
      EXPECT_EQ(res.error().Code(), "unavailable");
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
    ASSERT_TRUE(res) << res.error().Message();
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
        EXPECT_TRUE(res && res->status == 200) << (res ? "" : res.error().Message());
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

// A blocking OpenSSL client on one connection, for what curl does not do:
// stop reading, or update its keys.
class RawTls {
 public:
  RawTls(uint16_t port, const std::string& ca) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set1_groups_list(ctx_, "X25519MLKEM768");
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    fd_ = Connect(port);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~RawTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
    ERR_clear_error();
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  bool connected() const { return connected_; }
  SSL* ssl() { return ssl_; }
  bool Send(std::string_view data) {
    size_t written = 0;
    return SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1;
  }
  // Reads up to `limit` bytes; stops early at the end of the connection or
  // an error (then ended() is true).
  std::string Read(size_t limit) {
    std::string out;
    char buf[16384];
    while (out.size() < limit) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf, std::min(sizeof buf, limit - out.size()), &n) != 1) {
        ended_ = true;
        break;
      }
      out.append(buf, n);
    }
    return out;
  }
  bool ended() const { return ended_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
};

char PatternByte(size_t i) { return static_cast<char>(i * 131 + i / 4099); }

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = PatternByte(i);
  return out;
}

// Bodies around the record size and the server's write batch arrive whole,
// both ways and streamed; a peer that updates its keys is still served; a
// peer that stops reading a large answer is cut off at the write limit, and
// the server goes on serving others.
TEST_F(TlsServerTest, LargeBodiesKeyUpdatesAndAReaderThatStops) {
  auto leaf = pki_.Leaf();
  ASSERT_TRUE(leaf);
  net::Router router;
  router.Handle("GET /bytes/{n}",
                [](Request& q, Response& r) { r.body = Pattern(std::stoull(q.PathValue("n"))); });
  router.Handle("GET /stream/{n}", [](Request& q, Response& r) {
    uint64_t length = std::stoull(q.PathValue("n"));
    auto at = std::make_shared<uint64_t>(0);
    r.StreamBody(length, [at](std::span<char> buffer) -> util::Result<size_t> {
      for (char& c : buffer) c = PatternByte((*at)++);
      return buffer.size();
    });
  });
  router.Handle("POST /same", [](Request& q, Response& r) {
    auto body = q.ReadBody(8 << 20);
    r.body = body && *body == Pattern(body->size()) ? std::to_string(body->size()) : "different";
  });
  net::ServerOptions options{.handler = router.AsHandler(), .timeouts = {.write = 1s}};
  options.body_limit = 8 << 20;
  options.tls = net::TlsOptions{.certificate = [&](std::string_view) {
    return util::Result<std::shared_ptr<const net::Certificate>>(leaf);
  }};
  Running running(std::move(options));
  net::HttpClient client(
      {.timeout = 20s, .groups = "X25519MLKEM768", .ca_file = pki_.Path("ca.pem")});
  std::string base = "https://localhost:" + std::to_string(running.Port());

  constexpr size_t kBatch = size_t{256} << 10;
  for (size_t n : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, kBatch - 1,
                   kBatch, kBatch + 1, (size_t{3} << 20) + 5}) {
    for (const char* kind : {"/bytes/", "/stream/"}) {
      auto res = client.Do({.url = base + kind + std::to_string(n), .max_body = 8 << 20});
      ASSERT_TRUE(res) << kind << n << ": " << res.error().Message();
      EXPECT_EQ(res->status, 200) << kind << n;
      EXPECT_TRUE(res->body == Pattern(n)) << kind << n << ": " << res->body.size() << " bytes";
    }
    auto res = client.Do({.method = "POST", .url = base + "/same", .body = Pattern(n)});
    ASSERT_TRUE(res) << "POST " << n << ": " << res.error().Message();
    EXPECT_EQ(res->body, std::to_string(n));
  }

  {
    RawTls peer(running.Port(), pki_.Path("ca.pem"));
    ASSERT_TRUE(peer.connected());
    const std::string request = "GET /bytes/100000 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int round = 0; round < 3; ++round) {
      if (round > 0) {
        ASSERT_EQ(SSL_key_update(peer.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
      }
      ASSERT_TRUE(peer.Send(request)) << round;
      std::string head = peer.Read(1);
      while (head.find("\r\n\r\n") == std::string::npos && !peer.ended()) head += peer.Read(1);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << round << ": " << head;
      EXPECT_EQ(peer.Read(100000), Pattern(100000)) << round;
    }
  }

  constexpr size_t kLarge = size_t{64} << 20;
  RawTls stopped(running.Port(), pki_.Path("ca.pem"));
  ASSERT_TRUE(stopped.connected());
  ASSERT_TRUE(stopped.Send("GET /bytes/" + std::to_string(kLarge) +
                           " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::this_thread::sleep_for(2500ms);
  auto res = client.Do({.url = base + "/bytes/5"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, Pattern(5));
  std::string got = stopped.Read(kLarge + 1000);
  EXPECT_TRUE(stopped.ended());
  EXPECT_LT(got.size(), kLarge) << "the server waited for a reader that stopped";
}

// What is not TLS, or stops halfway, ends its connection (with an alert at
// most), and the server goes on serving.
TEST_F(TlsServerTest, GarbageAndHalfHandshakesEndTheirConnection) {
  auto leaf = pki_.Leaf();
  ASSERT_TRUE(leaf);
  net::Router router;
  router.Handle("GET /", [](Request&, Response& r) { r.body = "secure"; });
  net::ServerOptions options{.handler = router.AsHandler(),
                             .timeouts = {.header = 1s, .read = 1s, .write = 1s, .idle = 1s}};
  options.tls = net::TlsOptions{.certificate = [&](std::string_view) {
    return util::Result<std::shared_ptr<const net::Certificate>>(leaf);
  }};
  Running running(std::move(options));
  // A record header announcing a handshake record longer than TLS allows,
  // and the start of a real-looking ClientHello record that never ends.
  const std::string too_long("\x16\x03\x01\xff\xff", 5);
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
  } cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"zero bytes", std::string(4096, '\0'), false},
      {"oversized record", too_long + std::string(70000, 'x'), false},
      {"half a hello, then silence", half_hello, false},
      {"half a hello, then the end", half_hello, true},
  };
  for (const Case& c : cases) {
    int fd = Connect(running.Port());
    ASSERT_GE(fd, 0) << c.name;
    SendAll(fd, c.bytes);
    if (c.close_after) shutdown(fd, SHUT_WR);
    auto got = ReadToClose(fd);
    close(fd);
    ASSERT_TRUE(got) << c.name << ": the server kept the connection open";
    EXPECT_LE(got->size(), 7u) << c.name << ": more than an alert came back";
  }
  net::HttpClient client(
      {.timeout = 20s, .groups = "X25519MLKEM768", .ca_file = pki_.Path("ca.pem")});
  auto res = client.Do({.url = "https://localhost:" + std::to_string(running.Port()) + "/"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "secure");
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
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body.size(), std::min<size_t>(limit + 1, 100000));
  }
  auto res = client.Do({.url = running.Url("/moved")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.find("location")->second, "/big");

  auto refused = client.Do({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), "unavailable");
}

}  // namespace
