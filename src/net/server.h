// HTTP/1.1 server, over TLS or plain TCP.
//
// TLS is 1.3 only with the key exchange X25519MLKEM768 only: clients that
// cannot use it cannot connect. The certificate is chosen per handshake by a
// hook given the server name the client asked for; a second hook answers
// handshakes that offer the ALPN protocol "acme-tls/1" (such a connection
// ends after its handshake).
//
// Connections are spread over a few I/O threads and cost no thread while
// idle. A request's body is read on the I/O thread before its handler runs,
// so a slow sender holds no thread. A request's handler runs on the thread
// that read the request; unless the request is one whose handler never
// blocks (see never_blocks), a spare thread first takes up that thread's I/O,
// so a handler that blocks (on the database, say) holds up only its own
// request.
//
// Hostile peers: the header is held once, within header_limit bytes and
// field_limit fields (else 431); the bytes all connections buffer beyond a
// small allowance share one budget (past it, 503); open connections are
// capped below the process's open-files limit, and near the cap the
// connections that have waited longest for their peer are closed first.
// No request and no exception ends the process.
//
// Time limits, each zero for none, in the manner of the usual HTTP servers:
// `header` from the start of a request (for the first one, from the accepted
// connection, TLS handshake included) until its header is read; `read` from
// the same start until the body is read (a request with
// "Expect: 100-continue" gets "100 Continue" before its body is read); `write` from the end of the
// header until the response is written (after Response::LiftWriteLimit, from the start of each
// write of that response instead, so a long download ends only when its bytes stop moving); `idle`
// for waiting on the next request of a kept-alive connection. A connection that passes a limit is
// closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/certificate.h"
#include "net/http.h"
#include "util/error.h"

namespace net {

struct Timeouts {
  std::chrono::milliseconds header{0};
  std::chrono::milliseconds read{0};
  std::chrono::milliseconds write{0};
  std::chrono::milliseconds idle{0};
};

// Returns the certificate for a handshake given the requested server name
// (empty when the client sent none); an error fails the handshake.
using CertificateHook =
    std::function<util::Result<std::shared_ptr<const Certificate>>(std::string_view server_name)>;

struct TlsOptions {
  CertificateHook certificate;    // required
  CertificateHook acme_tls_alpn;  // optional: answers "acme-tls/1" handshakes
};

struct ServerOptions {
  Handler handler;  // required
  Timeouts timeouts;
  // Without TLS options the server speaks plain HTTP.
  std::optional<TlsOptions> tls;
  // Called before the handler for every request, to set headers every
  // response carries (the handler may still change them).
  std::function<void(const Request&, Response&)> response_headers;
  // Optional: asked on the I/O thread once the header of a request that has
  // a body is read, before any of its body is (and before "100 Continue"):
  // false refuses the request, with the answer the hook filled in (after the
  // response_headers hook), sent at once; the body is never read and the
  // connection closes. Lets a server refuse on the header (host, route,
  // session) without buffering a body. Must be quick and never block.
  std::function<bool(const Request&, Response&)> screen_body;
  // Optional: true for a request (without a body) whose handler, and the
  // response_headers hook, never block and answer quickly; such a request is
  // served on the I/O thread itself, sparing a hand-over to a spare thread.
  // Router::NeverBlocks is made for this. The hook itself must be quick.
  std::function<bool(const Request&)> never_blocks;
  // The request header may be this large, and hold this many fields.
  size_t header_limit = 1 << 20;
  size_t field_limit = 256;
  // The largest request body read. A longer one is not read: its handler
  // finds ReadBody failing with "too_large", and the connection closes after
  // the response. Handlers choose their own limits up to this one.
  size_t body_limit = 1 << 20;
  // Bytes all connections together may buffer beyond a small allowance each
  // (long headers, bodies being read).
  size_t buffer_budget = size_t{512} << 20;
  // Open connections at most; 0 for three quarters of the open-files limit.
  size_t max_connections = 0;
  // Threads doing network I/O, each serving its share of the connections
  // (spares stand in while handlers occupy them).
  int io_threads = 2;
};

class Server {
 public:
  // Binds and listens on "host:port" (host may be empty for every address,
  // port 0 picks a free one). Errors: a bad address, the port in use, a
  // missing handler or certificate hook.
  static util::Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                      ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;

  // Serves until Shutdown or Close; returns once every connection and
  // handler has ended. Ok after a shutdown, else the listener's error.
  util::Status Serve();

  // Stops accepting, closes idle connections and lets requests in progress
  // finish (their responses close the connection). Connections still open
  // after the deadline are cut. Returns an error if the deadline passed.
  // Callable from any thread; Serve returns afterwards.
  util::Status Shutdown(std::chrono::milliseconds deadline);

  // Stops accepting and cuts every connection at once.
  void Close();

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
