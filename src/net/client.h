// HTTP client over libcurl. A client keeps its connections open: successive
// requests to the same server reuse one (a few connections serve requests
// made at the same time from several threads).
//
// Proxies come from the usual environment variables (https_proxy, no_proxy,
// ...); redirects are never followed (a 3xx answer is returned as it is);
// only http and https URLs are fetched.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"
#include "util/error.h"

namespace net {

enum class TlsVersion { k12, k13 };

struct ClientOptions {
  // The whole request, connection to last body byte; zero for none.
  std::chrono::milliseconds timeout{0};
  TlsVersion min_tls = TlsVersion::k13;
  // Key-exchange groups to offer, colon-separated ("X25519MLKEM768");
  // empty for OpenSSL's defaults.
  std::string groups;
  // A PEM file whose certificates are then the only trusted roots; empty for
  // the system's roots.
  std::string ca_file;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The answer body is read up to max_body + 1 bytes: a body longer than
  // max_body shows as exactly that many, and the rest is not read.
  size_t max_body = 65536;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Ends every request of the process early, for a process that is shutting
// down: requests under way, on whatever thread, fail as "unavailable" within
// about a second even while they wait on a silent peer, and later ones fail
// at once. There is no undoing it. Lock-free, so safe in a signal handler.
void AbortRequests();

class HttpClient {
 public:
  // Copies share the connections.
  explicit HttpClient(ClientOptions options);

  // Sends the request; callable from several threads at once. Transport
  // failures (name lookup, connection, TLS, time limit, AbortRequests) are
  // errors with code "unavailable"; any HTTP status is a response.
  util::Result<ClientResponse> Do(const ClientRequest& request) const;

  struct Handles;

 private:
  ClientOptions options_;
  std::shared_ptr<Handles> handles_;
};

}  // namespace net
