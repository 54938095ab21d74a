// A bare TLS 1.3 client connection for speaking raw, even malformed, HTTP to
// a server on loopback: X25519MLKEM768 only (the provider must be
// registered), the server's certificate not checked.
#pragma once

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "support/loopback.h"

namespace testing_support {

// A context for RawTls connections; nullptr when the group is unavailable.
inline SSL_CTX* NewRawTlsContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768") != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

class RawTls {
 public:
  RawTls(SSL_CTX* ctx, int port) : fd_(ConnectLoopback(port)) {
    if (fd_ < 0 || ctx == nullptr) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) Close();
  }
  ~RawTls() { Close(); }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  bool ok() const { return ssl_ != nullptr; }

  // Replaces the connection's 30-second receive limit (for an answer that
  // takes long to begin).
  void SetReceiveLimit(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Sends all of data; false when the connection failed first (the server
  // may have answered and closed).
  bool Send(std::string_view data) {
    while (ssl_ != nullptr && !data.empty()) {
      int n =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ssl_ != nullptr;
  }

  // Reads one answer (its head, then a body of its Content-Length) and
  // returns the status, 0 when none came.
  int ReadAnswer(std::string* head_out = nullptr, std::string* body_out = nullptr) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      if (ssl_ == nullptr || SSL_read(ssl_, &c, 1) != 1) return 0;
      head += c;
    }
    size_t at = head.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    std::string body(length, '\0');
    size_t got = 0;
    while (got < length) {
      int n = SSL_read(ssl_, body.data() + got, static_cast<int>(length - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    body.resize(got);
    if (head_out != nullptr) *head_out = head;
    if (body_out != nullptr) *body_out = std::move(body);
    return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
  }

  // Reads what has arrived, up to size bytes; 0 at the end or on failure.
  size_t Read(char* out, size_t size) {
    if (ssl_ == nullptr) return 0;
    int n = SSL_read(ssl_, out, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  void Close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

}  // namespace testing_support
