// Certificates for one host name from an ACME certificate authority
// (RFC 8555), kept in a folder between runs.
//
// The account (ECDSA P-256, terms of service accepted, no contact) and the
// certificate live in the cache folder (mode 0700, files 0600): the account
// key as "acme_account.key", the certificate's key and chain as
// "<domain>.pem". Orders run on a thread of the manager's own, so that no
// handshake waits minutes on a CA: a handshake that finds no usable
// certificate starts an order and fails; one that finds a certificate within
// a third of its lifetime (at most 30 days) of expiry starts a renewal and
// is served the old certificate until the new one is ready. After a failed
// order the next one waits a minute (an hour while a certificate is still
// valid), so a CA is not flooded.
//
// Challenges: HTTP-01 (answered by HandleChallenge on port 80) is preferred;
// TLS-ALPN-01 (RFC 8737, the certificate from ValidationCertificate for
// "acme-tls/1" handshakes) is used when the CA offers no HTTP-01.
//
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "acme/key.h"
#include "net/certificate.h"
#include "net/client.h"
#include "net/http.h"
#include "util/error.h"

namespace acme {

// Let's Encrypt's production directory.
inline constexpr std::string_view kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";

struct Options {
  std::string directory{kLetsEncrypt};
  // A PEM file of roots trusted for the directory besides the system's.
  std::string ca_file;
  std::string cache_dir;
  // The one host name certificates are for (lowered here).
  std::string domain;
};

class Manager {
 public:
  // Checks the host name (letters, digits, "-" and dots) and creates the
  // cache folder; talks to nobody yet.
  static util::Result<std::unique_ptr<Manager>> New(Options options);
  // Waits for an order in progress to stop.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate for a TLS handshake. Any server name other than the
  // domain (case aside) fails, as does the absence of a valid certificate
  // (the error then tells whether an order is under way or why the last one
  // failed).
  util::Result<std::shared_ptr<const net::Certificate>> GetCertificate(
      std::string_view server_name);

  // The TLS-ALPN-01 validation certificate while such a challenge is under
  // way for the domain; otherwise an error (the handshake fails).
  util::Result<std::shared_ptr<const net::Certificate>> ValidationCertificate(
      std::string_view server_name);

  // Answers GET /.well-known/acme-challenge/{token} for a challenge under
  // way (200 and the key authorization; 404 for unknown tokens). Returns
  // false, touching nothing, when the request is not for that path.
  bool HandleChallenge(const net::Request& request, net::Response& response);

 private:
  explicit Manager(Options options, net::ClientOptions client);

  struct Directory {
    std::string new_nonce, new_account, new_order;
  };
  // Starts an order on the manager's thread unless one is running or the
  // last one failed too recently; the caller holds mu_.
  void StartOrder(bool have_certificate);
  // One order, start to finish, on the order thread.
  util::Result<std::shared_ptr<const net::Certificate>> Order();
  util::Status Account(Directory& dir);
  util::Status Authorize(const std::string& authz_url);
  util::Result<net::ClientResponse> Post(const std::string& url, std::string_view payload);
  util::Result<std::string> Nonce();
  // Sleeps, returning false when the manager is being destroyed.
  bool Pause(std::chrono::milliseconds d);
  std::shared_ptr<const net::Certificate> LoadCached();

  const Options options_;
  const net::HttpClient http_;

  // Used by the order thread alone.
  std::optional<Key> account_key_;
  std::string kid_;
  Directory dir_;
  std::string nonce_;

  std::mutex mu_;  // guards the fields below; held only for map work
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool cache_read_ = false;
  std::shared_ptr<const net::Certificate> current_;
  std::map<std::string, std::string> http_tokens_;  // token -> key authorization
  std::shared_ptr<const net::Certificate> alpn_cert_;
  std::chrono::steady_clock::time_point retry_after_{};
  std::string last_error_;  // of the last order, empty after a success
  bool ordering_ = false;
  std::thread orderer_;
};

}  // namespace acme
