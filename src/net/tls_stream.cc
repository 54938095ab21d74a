#include "net/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <string>

namespace net {
namespace {

namespace asio = boost::asio;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Bytes asked of the socket per read: a whole record with its header.
constexpr size_t kInputSize = 17 * 1024;
// Room for records kept between writes; a larger buffer (made for a large
// response) is given back after its write.
constexpr size_t kKeptOutput = 64 * 1024;
// A record carries at most this much plaintext, and at most this much more
// in its header, content type and tag.
constexpr size_t kRecordPlaintext = 16384;
constexpr size_t kRecordOverhead = 32;

}  // namespace

// Ciphertext passes between OpenSSL and the socket through one BIO over these
// buffers: OpenSSL reads input[read, filled) and appends its records to
// output.
struct TlsStream::State {
  State(boost::beast::tcp_stream n, SSL* s) : next(std::move(n)), ssl(s) {}
  ~State() { SSL_free(ssl); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  boost::beast::tcp_stream next;
  SSL* ssl;
  std::unique_ptr<char[]> input = std::make_unique<char[]>(kInputSize);
  size_t read = 0, filled = 0;
  std::string output;
};

namespace {

int BioWrite(BIO* bio, const char* data, int length) {
  auto* state = static_cast<TlsStream::State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  state->output.append(data, static_cast<size_t>(length));
  return length;
}

int BioRead(BIO* bio, char* data, int length) {
  auto* state = static_cast<TlsStream::State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t n = std::min(state->filled - state->read, static_cast<size_t>(length));
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(data, state->input.get() + state->read, n);
  state->read += n;
  return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// The BIO method, made once for the process.
const BIO_METHOD* Method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ulvane tls stream");
    if (m == nullptr || BIO_meth_set_write(m, BioWrite) != 1 ||
        BIO_meth_set_read(m, BioRead) != 1 || BIO_meth_set_ctrl(m, BioControl) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// The error asio's ssl::stream reports for a failed OpenSSL call.
boost::system::error_code Failure(int ssl_error, unsigned long queued) {
  if (ssl_error == SSL_ERROR_SSL)
    return {static_cast<int>(queued), asio::error::get_ssl_category()};
  if (ssl_error == SSL_ERROR_SYSCALL)
    return queued == 0 ? boost::system::error_code(asio::ssl::error::unspecified_system_error)
                       : boost::system::error_code(static_cast<int>(queued),
                                                   asio::error::get_ssl_category());
  return asio::ssl::error::unexpected_result;
}

// The outcome of one OpenSSL call, taken before anything else can touch
// the thread's error queue.
struct Outcome {
  int ssl_error;
  unsigned long queued;
};

template <class Call>
Outcome Perform(SSL* ssl, Call call) {
  ERR_clear_error();
  int result = call();
  Outcome outcome{SSL_get_error(ssl, result), ERR_get_error()};
  ERR_clear_error();
  return outcome;
}

}  // namespace

TlsStream::TlsStream(boost::beast::tcp_stream next, SSL_CTX* context)
    : state_(std::make_unique<State>(std::move(next), SSL_new(context))) {
  if (state_->ssl == nullptr) return;
  const BIO_METHOD* method = Method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(state_->ssl);
    state_->ssl = nullptr;
    return;
  }
  BIO_set_data(bio, state_.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(state_->ssl, bio, bio);  // one reference, taken by the connection
  SSL_set_accept_state(state_->ssl);
}

TlsStream::~TlsStream() = default;
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;

boost::beast::tcp_stream& TlsStream::NextLayer() { return state_->next; }
SSL* TlsStream::NativeHandle() { return state_->ssl; }

asio::awaitable<TlsStream::ErrorCode> TlsStream::Handshake() {
  if (state_->ssl == nullptr) co_return asio::error::no_memory;
  while (true) {
    Outcome outcome = Perform(state_->ssl, [&] { return SSL_do_handshake(state_->ssl); });
    ErrorCode flushed = co_await Flush();
    if (outcome.ssl_error == SSL_ERROR_NONE) co_return flushed;
    if (outcome.ssl_error != SSL_ERROR_WANT_READ)
      co_return Failure(outcome.ssl_error, outcome.queued);
    if (flushed) co_return flushed;
    if (ErrorCode ec = co_await Fill()) co_return ec;
  }
}

asio::awaitable<std::tuple<TlsStream::ErrorCode, size_t>> TlsStream::ReadSome(
    asio::mutable_buffer into) {
  if (state_->ssl == nullptr) co_return std::tuple(asio::error::no_memory, size_t{0});
  if (into.size() == 0) co_return std::tuple(ErrorCode(), size_t{0});
  while (true) {
    size_t n = 0;
    Outcome outcome = Perform(
        state_->ssl, [&] { return SSL_read_ex(state_->ssl, into.data(), into.size(), &n); });
    // Reading may have queued records of its own (an alert, the answer to
    // a key update).
    ErrorCode flushed = co_await Flush();
    switch (outcome.ssl_error) {
      case SSL_ERROR_NONE:
        co_return std::tuple(flushed, n);
      case SSL_ERROR_WANT_READ:
        if (flushed) co_return std::tuple(flushed, size_t{0});
        if (ErrorCode ec = co_await Fill()) co_return std::tuple(ec, size_t{0});
        continue;
      case SSL_ERROR_ZERO_RETURN:
        co_return std::tuple(ErrorCode(asio::error::eof), size_t{0});
      default:
        co_return std::tuple(Failure(outcome.ssl_error, outcome.queued), size_t{0});
    }
  }
}

asio::awaitable<std::tuple<TlsStream::ErrorCode, size_t>> TlsStream::Write(
    asio::const_buffer from) {
  if (state_->ssl == nullptr) co_return std::tuple(asio::error::no_memory, size_t{0});
  const auto* data = static_cast<const char*>(from.data());
  // Room for a whole batch of records, made once for the write.
  std::string& output = state_->output;
  size_t first = std::min(from.size(), kWriteBatch);
  output.reserve(output.size() + first + (first / kRecordPlaintext + 1) * kRecordOverhead);
  size_t done = 0;
  ErrorCode ec;
  while (!ec && done < from.size()) {
    size_t batch = std::min(from.size() - done, kWriteBatch), written = 0;
    // The BIO takes every record, so OpenSSL writes the whole batch or fails.
    Outcome outcome = Perform(
        state_->ssl, [&] { return SSL_write_ex(state_->ssl, data + done, batch, &written); });
    done += written;
    ErrorCode flushed = co_await Flush();
    ec = outcome.ssl_error != SSL_ERROR_NONE ? Failure(outcome.ssl_error, outcome.queued) : flushed;
  }
  if (output.capacity() > kKeptOutput) output = std::string();
  co_return std::tuple(ec, done);
}

asio::awaitable<TlsStream::ErrorCode> TlsStream::Flush() {
  std::string& output = state_->output;
  if (output.empty()) co_return ErrorCode();
  auto [ec, n] = co_await asio::async_write(state_->next, asio::buffer(output), kToken);
  output.clear();
  co_return ec;
}

asio::awaitable<TlsStream::ErrorCode> TlsStream::Fill() {
  // OpenSSL asks for more once it has taken what was read before; whatever
  // it left moves to the front.
  State& s = *state_;
  std::memmove(s.input.get(), s.input.get() + s.read, s.filled - s.read);
  s.filled -= s.read;
  s.read = 0;
  if (s.filled == kInputSize) co_return asio::ssl::error::unexpected_result;
  auto [ec, n] = co_await s.next.async_read_some(
      asio::buffer(s.input.get() + s.filled, kInputSize - s.filled), kToken);
  if (ec == asio::error::eof && (SSL_get_shutdown(s.ssl) & SSL_RECEIVED_SHUTDOWN) == 0)
    ec = asio::ssl::error::stream_truncated;
  s.filled += n;
  co_return ec;
}

}  // namespace net
