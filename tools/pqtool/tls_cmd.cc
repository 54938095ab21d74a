// pqtool tls: our HTTPS server and client for the interop tests.
//   serve CERT KEY      TLS 1.3 with X25519MLKEM768 only on 127.0.0.1, a free
//                       port; prints "listening PORT" and serves until
//                       standard input closes. GET /hello answers the text
//                       "hello", any other GET path a small page.
//   get URL CA [GROUPS] fetches URL trusting only the PEM file CA, offering
//                       GROUPS (default X25519MLKEM768); prints the status
//                       and the body, or the error with exit status 1.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "pqtool.h"

namespace pqtool {
namespace {

int Serve(const std::string& cert_path, const std::string& key_path) {
  auto cert = net::Certificate::Load(cert_path, key_path);
  if (!cert) {
    std::fprintf(stderr, "pqtool tls: %s\n", cert.error().Message().c_str());
    return 1;
  }
  net::Router router;
  router.Handle("GET /hello", [](net::Request&, net::Response& r) {
    r.SetHeader("Content-Type", "text/plain; charset=utf-8");
    r.body = "hello";
  });
  router.Handle("GET /", [](net::Request&, net::Response& r) {
    r.SetHeader("Content-Type", "text/html; charset=utf-8");
    r.body = "<!doctype html><title>ulvane pq</title><p id=\"ok\">post-quantum TLS works</p>\n";
  });
  net::ServerOptions options{.handler = router.AsHandler(),
                             .timeouts = {.header = std::chrono::seconds(10),
                                          .read = std::chrono::seconds(120),
                                          .write = std::chrono::seconds(120),
                                          .idle = std::chrono::seconds(120)}};
  options.tls = net::TlsOptions{.certificate = [c = *cert](std::string_view) {
    return util::Result<std::shared_ptr<const net::Certificate>>(c);
  }};
  auto server = net::Server::Listen("127.0.0.1:0", std::move(options));
  if (!server) {
    std::fprintf(stderr, "pqtool tls: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("listening %u\n", (*server)->Port());
  std::fflush(stdout);
  std::thread stopper([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    (void)(*server)->Shutdown(std::chrono::seconds(2));
  });
  auto status = (*server)->Serve();
  stopper.join();
  return status ? 0 : 1;
}

int Get(const std::string& url, const std::string& ca, const std::string& groups) {
  net::HttpClient client({.timeout = std::chrono::seconds(20), .groups = groups, .ca_file = ca});
  auto res = client.Do({.url = url});
  if (!res) {
    std::fprintf(stderr, "pqtool tls: %s\n", res.error().Message().c_str());
    return 1;
  }
  std::printf("%d %s\n", res->status, res->body.c_str());
  return 0;
}

}  // namespace

int RunTls(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "serve") return Serve(args[1], args[2]);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "get")
    return Get(args[1], args[2], args.size() == 4 ? args[3] : "X25519MLKEM768");
  std::fputs("usage: pqtool tls serve CERT KEY | get URL CA [GROUPS]\n", stderr);
  return 2;
}

}  // namespace pqtool
