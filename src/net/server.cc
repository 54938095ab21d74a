#include "net/server.h"

#include <openssl/ssl.h>

#include <atomic>
// GCC 12 sees boost::optional inside Beast's parser as maybe-uninitialized
// when sanitizers are on; the warning is false and not ours.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/io_threads.h"
#include "tlspq/tlspq.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";
constexpr std::string_view kHttp11Alpn = "http/1.1";

// Unread request bytes are drained this long after the response before the
// socket closes, so that the peer reads the response rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

Clock::time_point Deadline(Clock::time_point from, std::chrono::milliseconds limit) {
  return limit.count() > 0 ? from + limit : Clock::time_point::max();
}

void Expire(beast::tcp_stream& s, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max())
    s.expires_never();
  else
    s.expires_at(deadline);
}

// Walks a TLS ALPN protocol list (one length byte before each name).
template <class F>
void ForEachProtocol(const unsigned char* p, size_t n, F f) {
  while (n > 0) {
    size_t len = p[0];
    if (len + 1 > n) return;
    if (f(p, std::string_view(reinterpret_cast<const char*>(p + 1), len))) return;
    p += len + 1;
    n -= len + 1;
  }
}

class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void Cut() = 0;
};

}  // namespace

// An io_context with the thread that runs it (and the spares that stand in
// while that thread runs a handler that may block). A connection stays on
// one lane, so its work needs no hand-over between threads.
struct Lane {
  Lane() : threads(ioc, 1) {}
  asio::io_context ioc;
  IoThreads threads;
  // Keeps the lane running while the server accepts connections.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accepting;
  // Connections on this lane; a new one goes to the lane with the fewest.
  std::atomic<int> connections{0};
};

class Server::Impl {
 public:
  explicit Impl(ServerOptions o) : options(std::move(o)), lanes(MakeLanes(options.io_threads)) {}

  static std::vector<std::unique_ptr<Lane>> MakeLanes(int n) {
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < n; ++i) lanes.push_back(std::make_unique<Lane>());
    return lanes;
  }

  ServerOptions options;
  // Before the acceptor, which the first lane's io_context must outlive.
  std::vector<std::unique_ptr<Lane>> lanes;
  asio::strand<asio::io_context::executor_type> acceptor_strand{
      asio::make_strand(lanes.front()->ioc)};
  tcp::acceptor acceptor{acceptor_strand};
  std::optional<asio::ssl::context> ssl;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable conns_changed;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> conns;
  std::optional<util::Error> listener_error;

  void Add(const std::shared_ptr<ConnectionBase>& c) {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
  }
  void Remove(ConnectionBase* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    conns_changed.notify_all();
  }
  std::vector<std::shared_ptr<ConnectionBase>> Snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<ConnectionBase>> out;
    for (auto& [raw, weak] : conns)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }
  void StopAccepting() {
    // A raw pointer: a queued call must not keep the server alive.
    asio::post(acceptor_strand, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> AcceptLoop();
  util::Status SetUpTls();
  static int ClientHello(SSL* ssl, int* alert, void* arg);
  static int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg);
};

namespace {

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Connection(Server::Impl* server, Lane* lane, Stream stream, std::string remote)
      : server_(server), lane_(lane), stream_(std::move(stream)), remote_(std::move(remote)) {
    ++lane_->connections;
  }

  void CloseIfIdle() override {
    asio::post(Lowest().get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) self->Lowest().close();
    });
  }
  void Cut() override {
    asio::post(Lowest().get_executor(),
               [self = this->shared_from_this()] { self->Lowest().close(); });
  }

  // The connection lives as long as the coroutine: `self` is kept in its
  // frame from the start, before the coroutine first runs on its lane.
  static asio::awaitable<void> Run(std::shared_ptr<Connection> self) { co_await self->Serve(self); }

 private:
  asio::awaitable<void> Serve(std::shared_ptr<Connection> self) {
    server_->Add(self);
    try {
      co_await ServeRequests();
      co_await Linger();
    } catch (const std::exception&) {
      // A failed connection ends; the server goes on.
    }
    boost::system::error_code ec;
    Lowest().socket().close(ec);
    --lane_->connections;
    server_->Remove(this);
  }

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  const Timeouts& Limits() const { return server_->options.timeouts; }

  asio::awaitable<void> ServeRequests() {
    Clock::time_point start = Clock::now();
    if (server_->shutting_down) co_return;
    if constexpr (kTls) {
      Expire(Lowest(), Deadline(start, Limits().header));
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kToken);
      if (ec) co_return;
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_len);
      if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == kAcmeTlsAlpn)
        co_return;  // the challenge is the handshake itself
    }
    bool first = true;
    while (true) {
      if (buffer_.size() == 0) {
        idle_ = true;
        if (server_->shutting_down) co_return;
        Expire(Lowest(),
               first ? Deadline(start, Limits().header) : Deadline(Clock::now(), Limits().idle));
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(16384), kToken);
        idle_ = false;
        if (ec) co_return;
        buffer_.commit(n);
      }
      Clock::time_point t0 = first ? start : Clock::now();
      first = false;
      bool keep_alive = co_await ServeOne(t0);
      if (!keep_alive) co_return;
    }
  }

  // Reads one request, runs its handler and writes the response; returns
  // whether the connection may carry another request.
  asio::awaitable<bool> ServeOne(Clock::time_point t0) {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->options.header_limit));
    parser_->body_limit(boost::none);  // the handler chooses
    // A header usually arrives whole in one read: parse what is buffered
    // first, and wait on the network only for the rest.
    boost::system::error_code ec;
    if (buffer_.size() > 0) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == http::error::need_more) ec = {};
    }
    if (!ec && !parser_->is_header_done()) {
      Expire(Lowest(), Deadline(t0, Limits().header));
      std::tie(ec, std::ignore) =
          co_await http::async_read_header(stream_, buffer_, *parser_, kToken);
    }
    if (ec) {
      if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
          ec == asio::error::eof || ec == asio::error::operation_aborted)
        co_return false;
      Response bad;
      bool too_large = ec == http::error::header_limit;
      bad.Error(too_large ? 431 : 400,
                too_large ? "431 Request Header Fields Too Large" : "400 Bad Request");
      co_await Write(bad, 11, false, false, Deadline(Clock::now(), Limits().write));
      co_return false;
    }
    read_deadline_ = Deadline(t0, Limits().read);
    auto write_deadline = Deadline(Clock::now(), Limits().write);
    Lowest().expires_never();

    auto& head = parser_->get();
    Headers headers;
    for (const auto& field : head)
      headers.emplace(std::string(field.name_string()), std::string(field.value()));
    bool has_body = !parser_->is_done();
    bool is_head = head.method() == http::verb::head;
    unsigned version = head.version();
    bool client_keep_alive = head.keep_alive();
    Request request(
        std::string(head.method_string()), std::string(head.target()), std::move(headers),
        has_body ? BodyReader([this](size_t limit) { return ReadBody(limit); }) : BodyReader(),
        remote_);
    Response response;

    // A request with a body waits on the network for it, so only one
    // without may run on this thread directly.
    if (!has_body && server_->options.never_blocks && server_->options.never_blocks(request))
      Handle(request, response);
    else
      co_await AsyncHandle(request, response, kToken);

    bool keep_alive =
        client_keep_alive && !server_->shutting_down && (!has_body || request.BodyConsumed());
    if (response.WriteLimitLifted()) write_deadline = Clock::time_point::max();
    co_return co_await Write(response, version, is_head, keep_alive, write_deadline) && keep_alive;
  }

  // Runs a handler that may block off the connection's strand (so that it
  // may read the body through the strand), with a spare thread standing in
  // for this one on the lane, then resumes the connection. The handler is
  // queued as a continuation of the current work, so this thread runs it
  // itself next, and the resumption is dispatched, so the same thread goes
  // on to write the response.
  template <class Token>
  auto AsyncHandle(Request& request, Response& response, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto completion, Request* q, Response* r) {
          auto io = asio::require(lane_->ioc.get_executor(), asio::execution::blocking.never,
                                  asio::execution::relationship.continuation);
          io.execute([this, q, r, completion = std::move(completion)]() mutable {
            {
              IoThreads::HandlerScope scope(lane_->threads);
              Handle(*q, *r);
            }
            auto ex = asio::get_associated_executor(completion, Lowest().get_executor());
            asio::dispatch(ex, std::move(completion));
          });
        },
        token, &request, &response);
  }

  void Handle(Request& request, Response& response) {
    try {
      if (server_->options.response_headers) server_->options.response_headers(request, response);
      server_->options.handler(request, response);
    } catch (const std::exception&) {
      response = Response();
      response.Error(500, "Internal Server Error");
    }
  }

  asio::awaitable<bool> Write(Response& response, unsigned version, bool head_only, bool keep_alive,
                              Clock::time_point deadline) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
    res.body() = std::move(response.body);
    res.prepare_payload();
    Expire(Lowest(), deadline);
    boost::system::error_code ec;
    if (head_only) {
      http::response_serializer<http::string_body> sr{res};
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, sr, kToken);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, res, kToken);
    }
    Lowest().expires_never();
    co_return !ec;
  }

  // Called on a handler's thread: takes a body that has already arrived
  // whole from the buffer, or else reads it on the connection's executor and
  // waits for it. The connection does nothing else while its handler runs,
  // so the handler's thread may use the parser and the buffer itself.
  util::Result<std::string> ReadBody(size_t limit) {
    boost::optional<uint64_t> length = parser_->content_length();
    if (length && *length > limit) return util::Fail("request body too large", "too_large");
    if (length && buffer_.size() >= *length) {
      parser_->body_limit(limit);
      boost::system::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec) return util::Fail("request body: " + ec.message(), "bad_request");
      if (parser_->is_done()) return std::move(parser_->get().body());
    }
    std::promise<util::Result<std::string>> promise;
    auto result = promise.get_future();
    asio::post(Lowest().get_executor(), [&] {
      parser_->body_limit(limit);
      Expire(Lowest(), read_deadline_);
      http::async_read(stream_, buffer_, *parser_, [&](boost::system::error_code ec, size_t) {
        Lowest().expires_never();
        if (ec == http::error::body_limit)
          promise.set_value(util::Fail("request body too large", "too_large"));
        else if (ec)
          promise.set_value(util::Fail("request body: " + ec.message(), "bad_request"));
        else
          promise.set_value(std::move(parser_->get().body()));
      });
    });
    return result.get();
  }

  // Half-closes and drains what the peer still sends for a moment, so that
  // a response sent before an unread body is not lost to a reset.
  asio::awaitable<void> Linger() {
    boost::system::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    Lowest().expires_after(kLingerTime);
    char sink[16384];
    while (true) {
      auto [read_ec, n] = co_await Lowest().async_read_some(asio::buffer(sink), kToken);
      if (read_ec) break;
    }
  }

  Server::Impl* server_;
  Lane* lane_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  bool idle_ = false;
};

}  // namespace

asio::awaitable<void> Server::Impl::Accept() {
  co_await AcceptLoop();
  // No more connections: each lane runs until its own have ended.
  for (auto& lane : lanes) lane->accepting.reset();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  while (true) {
    Lane* lane = lanes.front().get();
    for (auto& other : lanes)
      if (other->connections.load() < lane->connections.load()) lane = other.get();
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(lane->ioc), kToken);
    if (ec) {
      if (shutting_down || closed) co_return;
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        // Transient: wait a little and accept again.
        asio::steady_timer pause(acceptor_strand, std::chrono::milliseconds(10));
        co_await pause.async_wait(kToken);
        continue;
      }
      listener_error = util::Error("accept: " + ec.message());
      for (auto& c : Snapshot()) c->Cut();
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    std::string remote_text = remote.address().to_string() + ":" + std::to_string(remote.port());
    auto executor = socket.get_executor();
    if (ssl) {
      auto c = std::make_shared<Connection<TlsStream>>(
          this, lane, TlsStream(beast::tcp_stream(std::move(socket)), *ssl),
          std::move(remote_text));
      asio::co_spawn(executor, c->Run(c), asio::detached);
    } else {
      auto c = std::make_shared<Connection<beast::tcp_stream>>(
          this, lane, beast::tcp_stream(std::move(socket)), std::move(remote_text));
      asio::co_spawn(executor, c->Run(c), asio::detached);
    }
  }
}

int Server::Impl::ClientHello(SSL* ssl, int* alert, void* arg) {
  auto* impl = static_cast<Server::Impl*>(arg);
  const unsigned char* ext = nullptr;
  size_t len = 0;
  std::string server_name;
  // server_name: list length (2), then entries of type (1), length (2), name.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1 && len >= 5 &&
      ext[2] == TLSEXT_NAMETYPE_host_name) {
    size_t name_len = (size_t{ext[3]} << 8) | ext[4];
    if (name_len <= len - 5) server_name.assign(reinterpret_cast<const char*>(ext + 5), name_len);
  }
  bool acme = false;
  if (impl->options.tls->acme_tls_alpn &&
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext,
                                &len) == 1 &&
      len >= 2) {
    ForEachProtocol(ext + 2, len - 2, [&](const unsigned char*, std::string_view name) {
      acme = name == kAcmeTlsAlpn;
      return acme;
    });
  }
  const CertificateHook& hook =
      acme ? impl->options.tls->acme_tls_alpn : impl->options.tls->certificate;
  auto cert = hook(server_name);
  if (!cert || !*cert ||
      SSL_use_cert_and_key(ssl, (*cert)->leaf(), (*cert)->key(), (*cert)->intermediates(), 1) !=
          1) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int Server::Impl::SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                             const unsigned char* in, unsigned int inlen, void* arg) {
  auto* impl = static_cast<Server::Impl*>(arg);
  const unsigned char* chosen = nullptr;
  ForEachProtocol(in, inlen, [&](const unsigned char* entry, std::string_view name) {
    if (name == kAcmeTlsAlpn && impl->options.tls->acme_tls_alpn) {
      chosen = entry;
      return true;
    }
    if (name == kHttp11Alpn) chosen = entry;
    return false;
  });
  if (chosen == nullptr) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen + 1;
  *outlen = chosen[0];
  return SSL_TLSEXT_ERR_OK;
}

util::Status Server::Impl::SetUpTls() {
  if (auto registered = tlspq::Register(); !registered) return registered;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return util::Fail("tls: cannot create the context");
  ssl.emplace(ctx);  // takes ownership
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx, std::string(tlspq::kGroupName).c_str()) != 1)
    return util::Fail("tls: the group X25519MLKEM768 is not available");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_client_hello_cb(ctx, ClientHello, this);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, this);
  return util::Ok();
}

util::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                                     ServerOptions options) {
  if (!options.handler) return util::Fail("server: no handler");
  if (options.tls && !options.tls->certificate) return util::Fail("server: no certificate hook");
  if (options.io_threads < 1) options.io_threads = 1;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return util::Fail("listen: address needs a port");
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port > 65535)
    return util::Fail("listen: bad port in " + std::string(address));

  auto impl = std::make_shared<Impl>(std::move(options));
  if (impl->options.tls)
    if (auto s = impl->SetUpTls(); !s) return std::unexpected(s.error());
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl->lanes.front()->ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty())
        return util::Fail("listen " + std::string(address) + ": " + ec.message());
      endpoint = *results.begin();
    } else {
      endpoint = tcp::endpoint(ip, static_cast<uint16_t>(port));
    }
  }
  auto fail = [&](std::string_view op) {
    return util::Fail("listen " + std::string(address) + ": " + std::string(op) + ": " +
                      ec.message());
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 here: every IPv4 address instead
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    impl->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("open");
  if (endpoint.protocol() == tcp::v6() && host.empty())
    impl->acceptor.set_option(asio::ip::v6_only(false), ec);
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Close();
  // Connections that never ran (Serve not called) go with the io_context.
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

util::Status Server::Serve() {
  for (auto& lane : impl_->lanes) lane->accepting.emplace(lane->ioc.get_executor());
  asio::co_spawn(impl_->acceptor_strand, impl_->Accept(), asio::detached);
  std::vector<std::thread> others;
  for (size_t i = 1; i < impl_->lanes.size(); ++i)
    others.emplace_back([lane = impl_->lanes[i].get()] { lane->threads.Run(); });
  impl_->lanes.front()->threads.Run();
  for (auto& t : others) t.join();
  if (impl_->listener_error) return util::Fail(*impl_->listener_error);
  return util::Ok();
}

util::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  impl_->shutting_down = true;
  impl_->StopAccepting();
  for (auto& c : impl_->Snapshot()) c->CloseIfIdle();
  std::unique_lock lock(impl_->mu);
  bool drained =
      impl_->conns_changed.wait_for(lock, deadline, [&] { return impl_->conns.empty(); });
  lock.unlock();
  if (drained) return util::Ok();
  Close();
  return util::Fail("shutdown: requests still running at the deadline were cut");
}

void Server::Close() {
  impl_->closed = true;
  impl_->shutting_down = true;
  impl_->StopAccepting();
  for (auto& c : impl_->Snapshot()) c->Cut();
}

}  // namespace net
