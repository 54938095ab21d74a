// How `ulvane serve` holds up under floods of hostile connections: for each
// flood, a fresh server (the binary given as the first argument, default
// build/ulvane) on loopback with a test certificate, its resident memory
// before, at the peak and after, its thread count, and how long a legitimate
// signed request takes while the flood is on. Figures, not verdicts.
//
//   tiny-fields     20 connections, each a 1 MiB header of 200 000 "a:b" fields
//   endless-header  400 connections, each ~1 MB of header that never ends
//   idle-after-big  200 kept-alive connections, each one 960 KB header
//                   (16 fields of 60 KB), answered, then idle
//   idle-1100       1 100 idle kept-alive connections, the server started with
//                   an open-files limit of 1 024
//   silent-3000     3 000 TCP connections that never speak
//   slow-bodies     1 000 signed sends whose bodies stop after one byte
//
// Run: build/bench_floods [path/to/ulvane] [flood ...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keys/keys.h"
#include "keys/request.h"
#include "net/client.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/raw_tls.h"
#include "support/test_pki.h"
#include "tlspq/tlspq.h"
#include "util/check.h"
#include "util/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::RawTls;
using namespace std::chrono_literals;

// The box that every legitimate and signed request speaks for; MakeBox registers it in the
// database before any server is started.
constexpr const char* kAddress = "alice@example.org";

// Stops the whole bench unless the shell command exits with status 0, so a failed user
// registration cannot pass unnoticed.
void Run(const std::string& command) {
  const int status = std::system(command.c_str());
  ULVANE_CHECK(status == 0, command);
}

// One server process per flood: forked and exec'd, optionally with a lowered open-files limit,
// waited for until its port accepts a connection, and killed with SIGKILL and reaped when the
// object goes out of scope.
class Serve {
 public:
  Serve(const std::string& binary, const std::string& dir, bool low_files)
      : port_(testing_support::FreePort()) {
    pid_ = fork();
    if (pid_ == 0) {
      // Child only: standard error is appended to serve.log, so the logs of every flood's server
      // pile up in the one file named by the start-up check.
      int log = open((dir + "/serve.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 2);
      // The limit is set in the child before execl, so only the server runs under the 1 024 soft
      // and hard limit that the idle-1100 flood needs.
      if (low_files) {
        rlimit limit{1024, 1024};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::string listen = "127.0.0.1:" + std::to_string(port_);
      execl(binary.c_str(), binary.c_str(), "serve", "--name", "example.org", "--domain",
            "localhost", "--cert", (dir + "/leaf.pem").c_str(), "--key",
            (dir + "/leaf.key").c_str(), "--listen", listen.c_str(), "--db",
            (dir + "/mail.db").c_str(), nullptr);
      // Reached only when execl fails; _exit leaves the stdio buffers and exit handlers copied by
      // fork alone.
      _exit(127);
    }
    bool up = false;
    // Up to 200 tries, 50 ms apart: the server gets about 10 s to start listening before the check
    // below fails.
    for (int i = 0; i < 200 && !up; ++i) {
      int fd = testing_support::ConnectLoopback(port_);
      up = fd >= 0;
      if (up) {
        close(fd);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    ULVANE_CHECK(up, "serve did not start (see " + dir + "/serve.log)");
  }
  ~Serve() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool Alive() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The status fields are in KiB; dividing by 1024 gives whole MiB, rounded down, so 1 500 KiB
  // reads as 1 MiB.
  long RssMiB() const { return testing_support::ProcessStatusField(pid_, "VmRSS") / 1024; }
  long PeakMiB() const { return testing_support::ProcessStatusField(pid_, "VmHWM") / 1024; }
  long Threads() const { return testing_support::ProcessStatusField(pid_, "Threads"); }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Holds what all floods share: the binary, the folder with certificate and database, the box's
// secret and one context for raw TLS connections. secret_ is built by MakeBox, which reads binary_
// and dir_, so those two members must stay declared before it.
class Bench {
 public:
  Bench(std::string binary, std::string dir)
      : binary_(std::move(binary)), dir_(std::move(dir)), secret_(MakeBox()) {
    ctx_ = testing_support::NewRawTlsContext();
    ULVANE_CHECK(ctx_ != nullptr, "no X25519MLKEM768");
  }

  // A legitimate signed request on a fresh connection: its time in seconds,
  // or a negative number when it failed.
  double Legit(int port) {
    // A fresh client per call, so the measured time includes a new TLS 1.3 handshake with the
    // hybrid group as well as the request.
    net::HttpClient client({.timeout = 120s,
                            .min_tls = net::TlsVersion::k13,
                            .groups = "X25519MLKEM768",
                            .ca_file = dir_ + "/ca.pem"});
    keys::Request view{"GET", "/api/letters", {}};
    auto signed_request = keys::SignRequest(secret_, view, kAddress, "localhost", {});
    ULVANE_CHECK(signed_request.has_value(), signed_request.error().Message());
    auto start = Clock::now();
    auto res = client.Do({.url = "https://localhost:" + std::to_string(port) + "/api/letters",
                          .headers = view.headers});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The sign carries the outcome: a request that fails after 1.5 s returns -1.5, which Flood
    // prints as "FAILED after 1.50 s".
    return res && res->status == 200 ? seconds : -seconds;
  }

  // The signed header of a 1 KiB send whose body is still to come.
  std::string SignedSendHeader() {
    // The header promises the full 1024-byte body it was signed over; slow-bodies then sends a
    // single byte, leaving the server waiting for 1 023 more.
    std::string body(1024, 'x');
    keys::Request view{"POST", "/api/letters", {}};
    auto signed_request =
        keys::SignRequest(secret_, view, kAddress, "localhost", util::AsBytes(body));
    ULVANE_CHECK(signed_request.has_value(), signed_request.error().Message());
    std::string head = "POST /api/letters HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1024\r\n";
    for (const auto& [name, value] : view.headers) head += name + ": " + value + "\r\n";
    return head + "\r\n";
  }

  // Steps in order: fresh server, warm-up request, RSS before, flood on its own thread, a wait of
  // at most 20 s, RSS and threads during, the timed request, join, liveness, closing every flood
  // connection, 3 s to settle, then RSS and peak after.
  void Flood(const std::string& name, bool low_files,
             const std::function<void(Serve&, std::vector<std::unique_ptr<RawTls>>&,
                                      std::vector<int>&)>& flood) {
    Serve serve(binary_, dir_, low_files);
    Legit(serve.port());  // warm: the box key is read once
    long before = serve.RssMiB();
    std::vector<std::unique_ptr<RawTls>> tls;
    std::vector<int> tcp;
    // The legitimate request goes when the flood is all sent, or after 20 s
    // of sending (a server that stalls the flood stalls it too).
    std::atomic<bool> sent{false};
    auto start = Clock::now();
    // The flood fills tls and tcp from this thread; the main thread touches them only after join.
    std::thread flooding([&] {
      flood(serve, tls, tcp);
      sent = true;
    });
    while (!sent && Clock::now() - start < 20s) std::this_thread::sleep_for(50ms);
    double flood_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long during = serve.RssMiB();
    long threads = serve.Threads();
    double legit = Legit(serve.port());
    // Waits for the whole flood, even one still sending after the 20 s.
    flooding.join();
    bool alive = serve.Alive();
    // Destroying the RawTls objects and closing the descriptors ends every flood connection; the
    // sleep gives the server time to release their memory before the "after" figure is read.
    tls.clear();
    for (int fd : tcp) close(fd);
    std::this_thread::sleep_for(3s);
    std::printf(
        "%-15s RSS before %4ld MiB, during %4ld MiB, peak %4ld MiB, after %4ld MiB; threads %4ld; "
        "legitimate request %s %.2f s (after %.1f s of flood); server %s\n",
        name.c_str(), before, during, serve.PeakMiB(), serve.RssMiB(), threads,
        legit >= 0 ? "answered in" : "FAILED after", legit < 0 ? -legit : legit, flood_seconds,
        alive && serve.Alive() ? "alive" : "DEAD");
    std::fflush(stdout);
  }

  SSL_CTX* ctx() { return ctx_; }

 private:
  // Runs during construction: writes the test certificate into the folder, makes the box key,
  // writes its public line to key.pub and registers it into mail.db with `user add`, the database
  // every Serve opens.
  keys::Secret MakeBox() {
    auto cert = testing_support::MakeTestCert(dir_);
    ULVANE_CHECK(cert.has_value(), cert ? std::string() : cert.error().Message());
    auto secret = keys::Generate(kAddress);
    ULVANE_CHECK(secret.has_value(), secret.error().Message());
    std::ofstream(dir_ + "/key.pub") << secret->PublicLine() << "\n";
    Run(binary_ + " user add " + dir_ + "/key.pub --name example.org --db " + dir_ +
        "/mail.db >/dev/null");
    return std::move(*secret);
  }

  std::string binary_;
  std::string dir_;
  keys::Secret secret_;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // Writes to connections the server has already closed then return errors instead of killing the
  // bench.
  signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // The soft open-files limit is raised to the hard one so thousands of flood connections fit in
  // this process.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  auto registered = tlspq::Register();
  ULVANE_CHECK(registered.has_value(), registered.error().Message());
  std::string binary = argc > 1 ? argv[1] : ULVANE_BINARY_DIR "/ulvane";
  // argv + min(argc, 2) skips the binary argument; with one or two arguments the list is empty and
  // wanted accepts every flood.
  std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
  auto wanted = [&](const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  std::string dir = std::filesystem::temp_directory_path() / "ulvane-floods-XXXXXX";
  ULVANE_CHECK(mkdtemp(dir.data()) != nullptr, dir);
  Bench bench(binary, dir);
  std::printf("server: %s\n", binary.c_str());

  // Builds a flood of n raw TLS connections opened one after another, running the action on each
  // whose handshake succeeded; every connection, good or not, is kept in tls so it stays open
  // until Flood clears the list.
  auto tls_each = [&](int n, const std::function<void(RawTls&)>& each) {
    return
        [&, n, each](Serve& serve, std::vector<std::unique_ptr<RawTls>>& tls, std::vector<int>&) {
          for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<RawTls>(bench.ctx(), serve.port());
            if (c->ok()) each(*c);
            tls.push_back(std::move(c));
          }
        };
  };
  if (wanted("tiny-fields")) {
    std::string header = "GET /.well-known/ulvane HTTP/1.1\r\nHost: localhost\r\n";
    while (header.size() < (1 << 20) - 100) header += "a:b\r\n";
    header += "\r\n";
    bench.Flood("tiny-fields", false, tls_each(20, [&](RawTls& c) {
                  c.Send(header);
                  c.ReadAnswer();
                }));
  }
  if (wanted("endless-header")) {
    std::string header =
        "GET /.well-known/ulvane HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(1000000, 'a');
    bench.Flood("endless-header", false, tls_each(400, [&](RawTls& c) { c.Send(header); }));
  }
  if (wanted("idle-after-big")) {
    std::string header = "GET /.well-known/ulvane HTTP/1.1\r\nHost: localhost\r\n";
    // Sixteen fields named 'a' to 'p', each with a 60 000-byte value: 960 000 bytes of values in
    // one complete header.
    for (char name = 'a'; name < 'a' + 16; ++name) {
      header += name;
      header += ": " + std::string(60000, 'a') + "\r\n";
    }
    header += "\r\n";
    bench.Flood("idle-after-big", false, tls_each(200, [&](RawTls& c) {
                  c.Send(header);
                  c.ReadAnswer();
                }));
  }
  if (wanted("idle-1100")) {
    // The smallest complete request, answered and then left open; 1 100 of them are more than the
    // server's 1 024 descriptors.
    std::string request = "GET /.well-known/ulvane HTTP/1.1\r\nHost: localhost\r\n\r\n";
    bench.Flood("idle-1100", true, tls_each(1100, [&](RawTls& c) {
                  c.Send(request);
                  c.ReadAnswer();
                }));
  }
  if (wanted("silent-3000")) {
    bench.Flood("silent-3000", false,
                [](Serve& serve, std::vector<std::unique_ptr<RawTls>>&, std::vector<int>& tcp) {
                  // Plain TCP, with no TLS handshake or bytes sent; the descriptors are kept in
                  // tcp until Flood closes them.
                  for (int i = 0; i < 3000; ++i)
                    tcp.push_back(testing_support::ConnectLoopback(serve.port()));
                });
  }
  if (wanted("slow-bodies")) {
    bench.Flood("slow-bodies", false,
                tls_each(1000, [&](RawTls& c) { c.Send(bench.SignedSendHeader() + "x"); }));
  }
  std::filesystem::remove_all(dir);
}
