// The server's side of a TLS connection over a TCP stream, for a connection
// that reads or writes but never both at once.
//
// asio's ssl::stream passes every record of at most 16 KiB to the socket in a
// write of its own, so a response of megabytes costs a system call and a turn
// of the event loop per record. Here OpenSSL writes its records into memory
// the stream owns: a write encrypts up to kWriteBatch bytes at a time and
// hands all their records to the socket at once.
//
// Errors are those asio's ssl::stream gives, so callers can tell them apart
// the same way: asio::error::eof after the peer's close_notify,
// asio::ssl::error::stream_truncated when the connection ends without one,
// an error of asio::error::get_ssl_category() for a failed handshake or a bad
// record, and the socket's own errors (a timeout, a reset) as they are.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <memory>
#include <tuple>

namespace net {

class TlsStream {
 public:
  using ErrorCode = boost::system::error_code;

  // Plaintext bytes encrypted before their records go to the socket.
  static constexpr size_t kWriteBatch = size_t{256} << 10;

  // A connection accepted on `next`, with the settings and callbacks of
  // `context`.
  TlsStream(boost::beast::tcp_stream next, SSL_CTX* context);
  ~TlsStream();
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;

  // The TCP stream below (its timer sets the deadlines of every operation
  // here) and the OpenSSL connection.
  boost::beast::tcp_stream& NextLayer();
  SSL* NativeHandle();

  // The server's handshake; its last flight (and any alert) is sent before
  // it returns.
  boost::asio::awaitable<ErrorCode> Handshake();

  // Reads at least one byte of plaintext into `into` (unless it is empty).
  boost::asio::awaitable<std::tuple<ErrorCode, size_t>> ReadSome(boost::asio::mutable_buffer into);

  // Writes all of `from`; on an error, how much of it was encrypted.
  boost::asio::awaitable<std::tuple<ErrorCode, size_t>> Write(boost::asio::const_buffer from);

  struct State;

 private:
  boost::asio::awaitable<ErrorCode> Flush();
  boost::asio::awaitable<ErrorCode> Fill();

  std::unique_ptr<State> state_;
};

}  // namespace net
