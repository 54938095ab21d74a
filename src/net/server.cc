#include "net/server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
// GCC 12 sees boost::optional inside Beast's parser as maybe-uninitialized
// when sanitizers are on; the warning is false and not ours.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/io_threads.h"
#include "net/request_parser.h"
#include "net/tls_stream.h"
#include "tlspq/tlspq.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/mutex.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";
constexpr std::string_view kHttp11Alpn = "http/1.1";

// Unread request bytes are drained this long after the response before the
// socket closes, so that the peer reads the response rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Each connection may buffer this much without drawing on the server's
// budget; a larger buffer is given back after its request.
constexpr size_t kSmallBuffer = 16384;
// About what a connection's TLS state, buffers and coroutine frames take.
constexpr size_t kConnectionFootprint = 65536;
// Bytes asked of the network per read.
constexpr size_t kReadSize = 65536;
// A body written with a deadline per write goes out in pieces this large.
constexpr size_t kWritePiece = 262144;
// A streamed body is read from its source this much at a time.
constexpr size_t kStreamPiece = size_t{1} << 20;
// Descriptors kept free for everything else (database, files, the log).
constexpr size_t kReservedFiles = 64;

// Connections open in this process, over every server.
std::atomic<size_t> open_connections{0};

size_t DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  size_t files = static_cast<size_t>(limit.rlim_cur);
  return std::max<size_t>(16, files > kReservedFiles ? (files - kReservedFiles) * 3 / 4 : 16);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The Date header's value for now, e.g. "Wed, 16 Dec 2026 20:48:17 GMT";
// formatted once a second per thread. Never inlined: its callers run inside
// coroutines, which may resume on another thread, and a compiler may keep a
// thread_local's address across a suspension in the code it inlines there.
[[gnu::noinline]] const std::string& HttpDate() {
  thread_local time_t last = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The status line and header of a response. Handlers' Content-Length,
// Transfer-Encoding and Connection give way to the server's own, and a
// field holding a line break is dropped rather than split the header.
std::string SerializeHead(const Response& response, unsigned version, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : response.headers) {
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) continue;
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection"))
      continue;
    if (beast::iequals(name, "Date")) has_date = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (!keep_alive && version != 10) out += "Connection: close\r\n";
  if (keep_alive && version == 10) out += "Connection: keep-alive\r\n";
  int status = response.status;
  if (!(status / 100 == 1 || status == 204 || status == 304)) {
    out += "Content-Length: ";
    out += std::to_string(response.Stream() ? response.StreamLength() : response.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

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
  // Since when the connection has waited on its peer (for a handshake, a
  // request or its body); 0 while its own side works (handler, response).
  int64_t WaitingSince() const { return waiting_since_.load(std::memory_order_relaxed); }

 protected:
  std::atomic<int64_t> waiting_since_{0};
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
  explicit Impl(ServerOptions o)
      : options_(std::move(o)),
        lanes_(MakeLanes(options_.io_threads)),
        max_connections_(options_.max_connections > 0 ? options_.max_connections
                                                      : DefaultMaxConnections()) {}

  // What connections need of their server.
  const ServerOptions& Options() const { return options_; }
  bool ShuttingDown() const { return shutting_down_; }

  // Takes bytes from the buffer budget; false (taking nothing) when it has
  // too few left.
  bool Draw(size_t bytes) {
    size_t before = buffered_.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes <= options_.buffer_budget) return true;
    buffered_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  void GiveBack(size_t bytes) { buffered_.fetch_sub(bytes, std::memory_order_relaxed); }

  void Add(const std::shared_ptr<ConnectionBase>& c) EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    conns_.emplace(c.get(), c);
  }
  void Remove(ConnectionBase* c) EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    conns_.erase(c);
    conns_changed_.notify_all();
  }

 private:
  friend class Server;

  static std::vector<std::unique_ptr<Lane>> MakeLanes(int n) {
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < n; ++i) lanes.push_back(std::make_unique<Lane>());
    return lanes;
  }

  // Closes the eighth of this server's connections (at least one) that have
  // waited on their peers the longest; returns how many it closed.
  size_t CloseLongestWaiting() EXCLUDES(mu_) {
    std::vector<std::pair<int64_t, std::shared_ptr<ConnectionBase>>> waiting;
    {
      util::MutexLock lock(mu_);
      for (auto& [raw, weak] : conns_) {
        int64_t since = raw->WaitingSince();
        if (since == 0) continue;
        if (auto c = weak.lock()) waiting.emplace_back(since, std::move(c));
      }
    }
    if (waiting.empty()) return 0;
    size_t n = std::max<size_t>(1, waiting.size() / 8);
    std::nth_element(waiting.begin(), waiting.begin() + (n - 1), waiting.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < n; ++i) waiting[i].second->Cut();
    return n;
  }

  std::vector<std::shared_ptr<ConnectionBase>> Snapshot() EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    std::vector<std::shared_ptr<ConnectionBase>> out;
    for (auto& [raw, weak] : conns_)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }
  // Waits until every connection has ended or the deadline has passed;
  // true for the former.
  bool WaitDrained(std::chrono::milliseconds deadline) EXCLUDES(mu_) {
    auto until = std::chrono::steady_clock::now() + deadline;
    util::MutexLock lock(mu_);
    while (!conns_.empty())
      if (!lock.WaitUntil(conns_changed_, until)) return conns_.empty();
    return true;
  }
  void StopAccepting() {
    // A raw pointer: a queued call must not keep the server alive.
    asio::post(acceptor_strand_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> AcceptLoop();
  util::Status SetUpTls();
  static int ClientHello(SSL* ssl, int* alert, void* arg);
  static int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg);

  ServerOptions options_;
  // Before the acceptor, which the first lane's io_context must outlive.
  std::vector<std::unique_ptr<Lane>> lanes_;
  asio::strand<asio::io_context::executor_type> acceptor_strand_{
      asio::make_strand(lanes_.front()->ioc)};
  // Used on acceptor_strand_ only (and in Listen, before any thread runs).
  tcp::acceptor acceptor_{acceptor_strand_};
  std::optional<asio::ssl::context> ssl_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> closed_{false};
  util::Mutex mu_;
  std::condition_variable conns_changed_;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> conns_ GUARDED_BY(mu_);
  // Set on acceptor_strand_; read by Serve once every thread has ended.
  std::optional<util::Error> listener_error_;
  const size_t max_connections_;
  // Bytes buffered by connections beyond their allowance (buffer_budget).
  std::atomic<size_t> buffered_{0};
};

namespace {

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Connection(Server::Impl* server, Lane* lane, Stream stream, std::string remote)
      : server_(server), lane_(lane), stream_(std::move(stream)), remote_(std::move(remote)) {
    ++lane_->connections;
    ++open_connections;
    waiting_since_ = NowNanos();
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
  // How a request's body went.
  enum class BodyState { kNone, kRead, kTooLarge, kFailed };

  asio::awaitable<void> Serve(std::shared_ptr<Connection> self) {
    server_->Add(self);
    try {
      co_await ServeRequests();
      if (answered_) co_await Linger();
    } catch (const std::exception& e) {
      util::LogLine("http: connection from " + remote_ + ": " + e.what());
    }
    boost::system::error_code ec;
    Lowest().socket().close(ec);
    parser_.reset();
    ReleaseBuffer();
    util::NoteFreed(kConnectionFootprint);
    --lane_->connections;
    --open_connections;
    server_->Remove(this);
  }

  beast::tcp_stream& Lowest() {
    if constexpr (kTls)
      return stream_.NextLayer();
    else
      return stream_;
  }

  asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(
      asio::mutable_buffer into) {
    if constexpr (kTls)
      co_return co_await stream_.ReadSome(into);
    else
      co_return co_await stream_.async_read_some(into, kToken);
  }

  asio::awaitable<std::tuple<boost::system::error_code, size_t>> WriteAll(asio::const_buffer from) {
    if constexpr (kTls)
      co_return co_await stream_.Write(from);
    else
      co_return co_await asio::async_write(stream_, from, kToken);
  }
  const Timeouts& Limits() const { return server_->Options().timeouts; }

  asio::awaitable<void> ServeRequests() {
    Clock::time_point start = Clock::now();
    if (server_->ShuttingDown()) co_return;
    if constexpr (kTls) {
      Expire(Lowest(), Deadline(start, Limits().header));
      if (co_await stream_.Handshake()) co_return;
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(stream_.NativeHandle(), &alpn, &alpn_len);
      if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) == kAcmeTlsAlpn)
        co_return;  // the challenge is the handshake itself
    }
    bool first = true;
    while (true) {
      if (buffer_.size() == 0) {
        idle_ = true;
        if (server_->ShuttingDown()) co_return;
        Expire(Lowest(),
               first ? Deadline(start, Limits().header) : Deadline(Clock::now(), Limits().idle));
        auto [ec, n] = co_await ReadSome(buffer_.prepare(kSmallBuffer));
        idle_ = false;
        if (ec) co_return;
        buffer_.commit(n);
      }
      Clock::time_point t0 = first ? start : Clock::now();
      first = false;
      bool keep_alive = co_await ServeOne(t0);
      parser_.reset();
      ShrinkBuffer();
      if (!keep_alive) co_return;
      waiting_since_ = NowNanos();
    }
  }

  // Reads one request, runs its handler and writes the response; returns
  // whether the connection may carry another request.
  asio::awaitable<bool> ServeOne(Clock::time_point t0) {
    const ServerOptions& options = server_->Options();
    parser_.emplace(static_cast<uint32_t>(std::min<size_t>(options.header_limit, UINT32_MAX)),
                    options.field_limit);
    Expire(Lowest(), Deadline(t0, Limits().header));
    boost::system::error_code ec =
        co_await ReadUntil([this] { return parser_->is_header_done(); }, options.header_limit);
    if (ec) {
      if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
          ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset)
        co_return false;
      Response bad;
      if (ec == http::error::header_limit || ec == MakeError(ParseError::kTooManyFields))
        bad.Error(431, "431 Request Header Fields Too Large");
      else if (ec == MakeError(ParseError::kUnknownTransferCoding))
        bad.Error(501, "501 Not Implemented");
      else if (ec == asio::error::no_buffer_space)
        bad.Error(503, "503 Service Unavailable");
      else
        bad.Error(400, "400 Bad Request");
      co_await Write(bad, 11, false, false, Deadline(Clock::now(), Limits().write), false);
      co_return false;
    }
    Clock::time_point read_deadline = Deadline(t0, Limits().read);

    bool has_body = !parser_->is_done();
    bool is_head = parser_->Method() == "HEAD";
    unsigned version = parser_->Version();
    bool client_keep_alive = parser_->keep_alive();
    BodyState body_state = BodyState::kNone;
    std::string body_error;
    BodyReader reader;
    if (has_body) {
      // Called by the handler, after the body has been read below.
      reader = [this, &body_state, &body_error](size_t limit) -> util::Result<std::string> {
        switch (body_state) {
          case BodyState::kRead:
            if (parser_->Body().size() > limit)
              return util::Fail("request body too large", "too_large");
            return std::move(parser_->Body());
          case BodyState::kTooLarge:
            return util::Fail("request body too large", "too_large");
          default:
            return util::Fail("request body: " + body_error, "bad_request");
        }
      };
    }
    Request request(parser_->Method(), parser_->Target(), std::move(parser_->Fields()),
                    std::move(reader), remote_);
    Response response;

    // A request refused on its header is answered before any of its body is
    // read (or invited with 100 Continue); the connection then closes.
    if (has_body && options.screen_body) {
      bool admitted = true;
      try {
        if (options.response_headers) options.response_headers(request, response);
        admitted = options.screen_body(request, response);
      } catch (const std::exception& e) {
        util::LogLine("http: " + request.Method() + " screen: " + e.what());
        response = Response();
        response.Error(500, "Internal Server Error");
        admitted = false;
      }
      if (!admitted) {
        waiting_since_ = 0;
        co_await Write(response, version, is_head, false, Deadline(Clock::now(), Limits().write),
                       false);
        co_return false;
      }
      response = Response();
    }

    // The body is read here, on the I/O thread, so that a slow sender holds
    // no handler thread; a body longer than the server's limit is not read.
    if (has_body) {
      boost::optional<uint64_t> length = parser_->content_length();
      if (length && *length > options.body_limit) {
        body_state = BodyState::kTooLarge;
      } else {
        if (ExpectsContinue(request, version)) {
          Expire(Lowest(), Deadline(Clock::now(), Limits().write));
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [write_ec, n] = co_await WriteAll(asio::buffer(kContinue));
          if (write_ec) co_return false;
        }
        parser_->SetBodyLimit(options.body_limit);
        parser_->eager(true);
        Expire(Lowest(), read_deadline);
        ec = co_await ReadUntil([this] { return parser_->is_done(); }, options.header_limit);
        if (!ec) {
          body_state = BodyState::kRead;
        } else if (ec == http::error::body_limit) {
          body_state = BodyState::kTooLarge;
        } else if (ec == asio::error::no_buffer_space) {
          Response busy;
          busy.Error(503, "503 Service Unavailable");
          co_await Write(busy, version, false, false, Deadline(Clock::now(), Limits().write),
                         false);
          co_return false;
        } else if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                   ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
          co_return false;  // the peer is gone: nobody to answer
        } else {
          body_state = BodyState::kFailed;
          body_error = ec == beast::error::timeout ? "time limit passed" : ec.message();
        }
      }
    }
    waiting_since_ = 0;
    auto write_deadline = Deadline(Clock::now(), Limits().write);
    Lowest().expires_never();

    if (options.never_blocks && options.never_blocks(request))
      Handle(request, response);
    else
      co_await OffIo([&] { Handle(request, response); }, kToken);

    bool keep_alive = client_keep_alive && !server_->ShuttingDown() &&
                      (body_state == BodyState::kNone || body_state == BodyState::kRead);
    co_return co_await Write(response, version, is_head, keep_alive, write_deadline,
                             response.WriteLimitLifted()) &&
        keep_alive;
  }

  static bool ExpectsContinue(const Request& request, unsigned version) {
    if (version < 11) return false;
    auto [first, last] = request.AllHeaders().equal_range("Expect");
    for (auto it = first; it != last; ++it)
      if (beast::iequals(it->second, "100-continue")) return true;
    return false;
  }

  // Feeds the parser from the buffer and the network until done() holds.
  // While the parser waits for more, at most `pending_limit` unparsed bytes
  // are buffered (a header, a chunk header, trailers). Growth past the small
  // allowance draws on the server's budget (no_buffer_space when empty).
  template <class Done>
  asio::awaitable<boost::system::error_code> ReadUntil(Done done, size_t pending_limit) {
    boost::system::error_code ec;
    while (true) {
      while (buffer_.size() > 0 && !done()) {
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) co_return ec;
        if (used == 0) break;
      }
      if (done()) co_return ec;
      if (buffer_.size() >= pending_limit) co_return http::error::header_limit;
      size_t want = std::min(kReadSize, pending_limit - buffer_.size());
      if (!Charge(buffer_.size() + want, parser_->Body().capacity()))
        co_return asio::error::no_buffer_space;
      size_t n = 0;
      std::tie(ec, n) = co_await ReadSome(buffer_.prepare(want));
      if (ec) co_return ec;
      buffer_.commit(n);
    }
  }

  // Settles what this connection draws on the budget for a buffer of
  // `buffer` bytes and a body of `body` bytes.
  bool Charge(size_t buffer, size_t body) {
    size_t wanted = (buffer > kSmallBuffer ? buffer - kSmallBuffer : 0) + body;
    if (wanted > charged_) {
      if (!server_->Draw(wanted - charged_)) return false;
    } else {
      server_->GiveBack(charged_ - wanted);
    }
    charged_ = wanted;
    return true;
  }

  // After a request: a large buffer is given back, keeping what is unread.
  void ShrinkBuffer() {
    size_t capacity = buffer_.capacity();
    if (capacity > kSmallBuffer) {
      buffer_.shrink_to_fit();
      util::NoteFreed(capacity - buffer_.capacity());
    }
    Charge(buffer_.size(), 0);
  }

  void ReleaseBuffer() {
    size_t capacity = buffer_.capacity();
    buffer_ = beast::flat_buffer();
    if (capacity > kSmallBuffer) util::NoteFreed(capacity);
    Charge(0, 0);
  }

  // Runs work that may block (a handler, a streamed body's source) off the
  // connection's strand, with a spare thread standing in for this one on the
  // lane, then resumes the connection. The work is queued as a continuation
  // of the current work, so this thread runs it itself next, and the
  // resumption is dispatched, so the same thread goes on with the connection.
  template <class Work, class Token>
  auto OffIo(Work work, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto completion, Work w) {
          auto io = asio::require(lane_->ioc.get_executor(), asio::execution::blocking.never,
                                  asio::execution::relationship.continuation);
          io.execute([this, w = std::move(w), completion = std::move(completion)]() mutable {
            {
              IoThreads::HandlerScope scope(lane_->threads);
              w();
            }
            auto ex = asio::get_associated_executor(completion, Lowest().get_executor());
            asio::dispatch(ex, std::move(completion));
          });
        },
        token, std::move(work));
  }

  void Handle(Request& request, Response& response) {
    try {
      if (server_->Options().response_headers)
        server_->Options().response_headers(request, response);
      server_->Options().handler(request, response);
    } catch (const std::exception& e) {
      util::LogLine("http: " + request.Method() + " handler: " + e.what());
      response = Response();
      response.Error(500, "Internal Server Error");
    }
  }

  // Writes the response within the deadline; with `limit_each_write`, the
  // deadline is instead the write limit from each write's start, so that a
  // long download goes on while bytes move and ends once they stop.
  asio::awaitable<bool> Write(Response& response, unsigned version, bool head_only, bool keep_alive,
                              Clock::time_point deadline, bool limit_each_write) {
    std::string head = SerializeHead(response, version, keep_alive);
    int status = response.status;
    bool no_body = head_only || status / 100 == 1 || status == 204 || status == 304;
    // A small body goes out with the header in one write; a large one after it.
    std::string_view body = no_body ? std::string_view() : std::string_view(response.body);
    if (body.size() <= kSmallBuffer) {
      head += body;
      body = {};
    }
    auto arm = [this, deadline, limit_each_write] {
      Expire(Lowest(), limit_each_write ? Deadline(Clock::now(), Limits().write) : deadline);
    };
    answered_ = true;
    arm();
    auto [ec, n] = co_await WriteAll(asio::buffer(head));
    while (!ec && !body.empty()) {
      // Piece by piece when each write has its own deadline.
      std::string_view piece = limit_each_write ? body.substr(0, kWritePiece) : body;
      arm();
      std::tie(ec, n) = co_await WriteAll(asio::buffer(piece));
      body.remove_prefix(piece.size());
    }
    bool complete = !ec;
    if (complete && !no_body && response.Stream()) complete = co_await WriteStream(response, arm);
    Lowest().expires_never();
    if (response.Stream()) {
      // The source goes now, with what it holds (closing a large file may
      // take a while), whether or not the peer took everything.
      co_await OffIo([&response] { response.StreamBody(0, nullptr); }, kToken);
    }
    co_return complete;
  }

  // Copies a streamed body to the peer through one buffer of kStreamPiece,
  // calling arm before each write. The source is called off the I/O thread.
  template <class Arm>
  asio::awaitable<bool> WriteStream(Response& response, Arm arm) {
    std::vector<char> buffer(kStreamPiece);
    uint64_t left = response.StreamLength();
    bool complete = true;
    while (left > 0 && complete) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      util::Result<size_t> got = 0;
      co_await OffIo(
          [&] { got = response.Stream()(std::span<char>(buffer.data(), want)); }, kToken);
      if (!got || *got == 0 || *got > want) {
        util::LogLine("http: streamed body ended " + std::to_string(left) + " bytes short" +
                      (got ? std::string() : ": " + got.error().Message()));
        complete = false;
        break;
      }
      for (size_t at = 0; at < *got && complete; at += kWritePiece) {
        arm();
        auto [ec, n] =
            co_await WriteAll(asio::buffer(buffer.data() + at, std::min(kWritePiece, *got - at)));
        complete = !ec;
      }
      left -= *got;
    }
    co_return complete;
  }

  // Half-closes and drains what the peer still sends for a moment, so that
  // a response sent before an unread body is not lost to a reset.
  asio::awaitable<void> Linger() {
    boost::system::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    Lowest().expires_after(kLingerTime);
    char sink[4096];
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
  std::optional<RequestParser> parser_;
  size_t charged_ = 0;  // drawn on the server's buffer budget
  bool idle_ = false;
  bool answered_ = false;  // a response was written
};

}  // namespace

asio::awaitable<void> Server::Impl::Accept() {
  co_await AcceptLoop();
  // No more connections: each lane runs until its own have ended.
  for (auto& lane : lanes_) lane->accepting.reset();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  while (true) {
    Lane* lane = lanes_.front().get();
    for (auto& other : lanes_)
      if (other->connections.load() < lane->connections.load()) lane = other.get();
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(lane->ioc), kToken);
    if (ec) {
      if (shutting_down_ || closed_) co_return;
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        // Out of descriptors: make room, then wait a little and accept again.
        if (ec == asio::error::no_descriptors) CloseLongestWaiting();
        asio::steady_timer pause(acceptor_strand_, std::chrono::milliseconds(10));
        co_await pause.async_wait(kToken);
        continue;
      }
      listener_error_ = util::Error("accept: " + ec.message());
      for (auto& c : Snapshot()) c->Cut();
      co_return;
    }
    boost::system::error_code ignored;
    // At the cap, the connections that have waited longest on their peers
    // make room; with none waiting, the newcomer is turned away.
    if (open_connections.load() >= max_connections_ && CloseLongestWaiting() == 0) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    std::string remote_text = remote.address().to_string() + ":" + std::to_string(remote.port());
    auto executor = socket.get_executor();
    if (ssl_) {
      auto c = std::make_shared<Connection<TlsStream>>(
          this, lane, TlsStream(beast::tcp_stream(std::move(socket)), ssl_->native_handle()),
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
  if (impl->options_.tls->acme_tls_alpn &&
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext,
                                &len) == 1 &&
      len >= 2) {
    ForEachProtocol(ext + 2, len - 2, [&](const unsigned char*, std::string_view name) {
      acme = name == kAcmeTlsAlpn;
      return acme;
    });
  }
  const CertificateHook& hook =
      acme ? impl->options_.tls->acme_tls_alpn : impl->options_.tls->certificate;
  auto cert = hook(server_name);
  if (!cert || !*cert ||
      SSL_use_cert_and_key(ssl, (*cert)->Leaf(), (*cert)->Key(), (*cert)->Intermediates(), 1) !=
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
    if (name == kAcmeTlsAlpn && impl->options_.tls->acme_tls_alpn) {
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
  ssl_.emplace(ctx);  // takes ownership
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

  auto impl = std::make_unique<Impl>(std::move(options));
  if (impl->options_.tls)
    if (auto s = impl->SetUpTls(); !s) return util::Fail(s.error());
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl->lanes_.front()->ioc);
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
  impl->acceptor_.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 here: every IPv4 address instead
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    impl->acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("open");
  if (endpoint.protocol() == tcp::v6() && host.empty())
    impl->acceptor_.set_option(asio::ip::v6_only(false), ec);
  impl->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  impl->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Close();
  // Connections that never ran (Serve not called) go with the io_context.
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor_.local_endpoint(ec).port();
}

util::Status Server::Serve() {
  for (auto& lane : impl_->lanes_) lane->accepting.emplace(lane->ioc.get_executor());
  asio::co_spawn(impl_->acceptor_strand_, impl_->Accept(), asio::detached);
  std::vector<std::thread> others;
  for (size_t i = 1; i < impl_->lanes_.size(); ++i)
    others.emplace_back([lane = impl_->lanes_[i].get()] { lane->threads.Run(); });
  impl_->lanes_.front()->threads.Run();
  for (auto& t : others) t.join();
  if (impl_->listener_error_) return util::Fail(*impl_->listener_error_);
  return util::Ok();
}

util::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  impl_->shutting_down_ = true;
  impl_->StopAccepting();
  for (auto& c : impl_->Snapshot()) c->CloseIfIdle();
  if (impl_->WaitDrained(deadline)) return util::Ok();
  Close();
  return util::Fail("shutdown: requests still running at the deadline were cut");
}

void Server::Close() {
  impl_->closed_ = true;
  impl_->shutting_down_ = true;
  impl_->StopAccepting();
  for (auto& c : impl_->Snapshot()) c->Cut();
}

}  // namespace net
