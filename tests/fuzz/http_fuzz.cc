// The HTTP server's request path: the input is what a client sends on one
// connection. One plain-HTTP server on loopback serves every input; each
// input is written to a new connection, whose sending side is then closed,
// and the answer is read until the server closes. A server that keeps the
// connection open for long after the client has nothing more to send is a
// hang, and fails the input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "check.h"
#include "net/router.h"
#include "net/server.h"

namespace {

using fuzz::Check;
using namespace std::chrono_literals;

// The longest a server may take to answer and close; generous, for the
// sanitizers and a busy machine.
constexpr int kCloseWithinMs = 10000;

struct Served {
  net::Router router;
  std::unique_ptr<net::Server> server;
  uint16_t port = 0;
};

// Routes of each kind the router knows: literal, {name}, subtree, non-blocking,
// with and without a method; handlers read bodies, cookies and path values.
void AddRoutes(net::Router& r) {
  r.HandleNonBlocking("GET /index.html", [](net::Request&, net::Response& w) { w.body = "home"; });
  r.HandleNonBlocking("GET /.well-known/ulvane", [](net::Request& q, net::Response& w) {
    w.body = q.Host() + (net::CrossOriginAllowed(q) ? " same" : " cross");
  });
  r.Handle("POST /api/letters", [](net::Request& q, net::Response& w) {
    auto body = q.ReadBody(4096);
    if (!body) return w.Error(body.error().Code() == "too_large" ? 413 : 400, "bad body");
    w.body = std::to_string(body->size());
  });
  r.Handle("GET /api/letters/{id}", [](net::Request& q, net::Response& w) {
    w.body = q.PathValue("id") + std::string(q.RawQuery());
    if (auto sid = q.Cookie("__Host-sid")) w.SetHeader("X-Sid", *sid);
  });
  r.Handle("/files/", [](net::Request& q, net::Response& w) {
    auto path = net::PercentDecode(q.Path());
    if (!path) return w.Error(400, "bad path");
    if (q.Method() == "PUT") {
      auto body = q.ReadBody(1 << 20);
      w.body = body ? std::to_string(body->size()) : body.error().Message();
    }
  });
}

Served& Server() {
  static Served* served = [] {
    auto* s = new Served;
    AddRoutes(s->router);
    net::ServerOptions options;
    options.handler = s->router.AsHandler();
    options.never_blocks = [s](const net::Request& q) { return s->router.NeverBlocks(q); };
    options.response_headers = [](const net::Request&, net::Response& w) {
      w.SetHeader("X-Content-Type-Options", "nosniff");
    };
    options.timeouts = {.header = 5s, .read = 5s, .write = 5s, .idle = 5s};
    options.header_limit = 16384;
    options.io_threads = 1;
    auto listening = net::Server::Listen("127.0.0.1:0", std::move(options));
    Check(listening.has_value(), "the server does not listen");
    s->server = std::move(*listening);
    s->port = s->server->Port();
    std::thread([server = s->server.get()] { (void)server->Serve(); }).detach();
    return s;
  }();
  return *served;
}

// libFuzzer's timer interrupts system calls now and then (EINTR): an
// interrupted connect goes on in the background, the rest are repeated.
void Connect(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
  Check(errno == EINTR, "no connection");
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0) Check(errno == EINTR, "poll fails");
  int err = 0;
  socklen_t len = sizeof err;
  Check(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0, "no connection");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t port = Server().port;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Connect(fd, addr);
  // A reset on close, once the server has closed too: the client's side of
  // thousands of connections a minute then waits out no TIME_WAIT.
  linger reset{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);

  // The server may answer and close before it has read everything.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWithinMs);
  char buf[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    Check(ready != 0, "the server kept the connection open after the client finished");
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(fd);
  return 0;
}
