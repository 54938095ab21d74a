// A mail server whose clock is wrong, for the mail page's browser test: TLS
// 1.3 with X25519MLKEM768 on 127.0.0.1, and every request refused as
// {"error":"clock"} (401). Each answer's Date is this machine's clock moved
// by the seconds of the last line read on standard input (0 before the
// first); a line "none" sends an empty Date instead. Each line is answered
// with "set" once it holds.
// Usage: clock_server CERT KEY. Prints "port N" once listening; ends when
// standard input closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <string>
#include <thread>

#include "net/certificate.h"
#include "net/server.h"

namespace {

// Marks "none" among the offsets.
constexpr long long kUndated = std::numeric_limits<long long>::min();

std::string HttpDate(time_t unix) {
  tm t{};
  gmtime_r(&unix, &t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
  return std::string(buf, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: clock_server CERT KEY\n", stderr);
    return 2;
  }
  auto cert = net::Certificate::Load(argv[1], argv[2]);
  if (!cert) {
    std::fprintf(stderr, "clock_server: %s\n", cert.error().Message().c_str());
    return 1;
  }
  std::atomic<long long> offset = 0;
  net::ServerOptions options;
  options.handler = [&offset](net::Request&, net::Response& w) {
    w.status = 401;
    w.SetHeader("Content-Type", "application/json");
    w.body = "{\"error\":\"clock\"}\n";
    long long moved = offset.load();
    w.SetHeader("Date", moved == kUndated ? "" : HttpDate(time(nullptr) + moved));
  };
  options.tls = net::TlsOptions{.certificate = [c = *cert](std::string_view) {
    return util::Result<std::shared_ptr<const net::Certificate>>(c);
  }};
  auto server = net::Server::Listen("127.0.0.1:0", std::move(options));
  if (!server) {
    std::fprintf(stderr, "clock_server: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      offset.store(line == "none" ? kUndated : std::stoll(line));
      std::puts("set");
      std::fflush(stdout);
    }
    (void)(*server)->Shutdown(std::chrono::seconds(2));
  });
  stdin_watch.detach();
  auto served = (*server)->Serve();
  if (!served) {
    std::fprintf(stderr, "clock_server: %s\n", served.error().Message().c_str());
    return 1;
  }
  return 0;
}
