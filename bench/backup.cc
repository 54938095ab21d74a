// The server while the admin page's backup streams a large database: a
// database of the size given (MiB, default 1100) filled with letters,
// `ulvane serve --admins` (the binary given, default build/ulvane) on
// loopback, a signed sign-in, then the backup read and thrown away while
// the server's resident memory is sampled and kListers clients list the
// administrator's box over and over, each on a connection of its own (the
// server spreads connections over its I/O lanes, the fewest first, so every
// lane has some). Reported: memory, and the slowest listing while the copy
// is prepared, while it streams, and in the seconds after its end (when the
// copy is closed and its disk space freed). Figures, not verdicts.
//
// Run: build/bench_backup [path/to/ulvane] [MiB]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keys/keys.h"
#include "keys/request.h"
#include "server/sqlite_file.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/raw_tls.h"
#include "support/test_pki.h"
#include "tlspq/tlspq.h"
#include "util/check.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAdmin = "root@example.org";
constexpr int kLetterBytes = 1 << 20;
constexpr int kListers = 4;
// Listings go on this long after the backup's last byte.
constexpr auto kAfter = 3s;

void Fill(const std::string& db_path, const keys::Secret& admin, long mib) {
  auto db = server::Open(db_path);
  ULVANE_CHECK(db.has_value(), db ? "" : db.error().Message());
  auto lease = db->Acquire();
  ULVANE_CHECK(lease.has_value(), "database lease");
  auto box = (*lease)->Prepare("INSERT INTO boxes(address, key, created) VALUES(?, ?, 0)");
  ULVANE_CHECK(box.has_value(), "prepare");
  std::string key = admin.Public().String();
  ULVANE_CHECK(box->Bind(std::string_view(kAdmin)).Bind(std::string_view(key)).Exec().has_value(),
               "insert box");
  auto letters = (*lease)->Prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO letters(recipient, passport, body, state, size, received) "
      "SELECT ?, x'00', randomblob(?), 'new', ?, strftime('%s', 'now') FROM n");
  ULVANE_CHECK(letters.has_value(), "prepare");
  letters->Bind(int64_t{mib})
      .Bind(std::string_view(kAdmin))
      .Bind(int64_t{kLetterBytes})
      .Bind(int64_t{kLetterBytes});
  ULVANE_CHECK(letters->Exec().has_value(), "insert letters");
}

// The slowest listing of each phase of the backup, in milliseconds.
struct Slowest {
  std::atomic<double> preparing{0}, streaming{0}, after{0};
  static void Raise(std::atomic<double>& at, double ms) {
    double seen = at.load();
    while (ms > seen && !at.compare_exchange_weak(seen, ms)) {
    }
  }
};

// Lists the administrator's box until stop, each listing signed just
// before it is sent, and files the time of each under the phase it began in
// (0 before the backup's answer starts, 1 while it streams, 2 after).
void List(int port, const keys::Secret& admin, const std::atomic<int>& phase,
          const std::atomic<bool>& stop, Slowest& slowest, std::atomic<long>& listed) {
  SSL_CTX* ctx = testing_support::NewRawTlsContext();
  {
    testing_support::RawTls tls(ctx, port);
    ULVANE_CHECK(tls.ok(), "TLS");
    while (!stop) {
      keys::Request list{"GET", "/api/letters", {}};
      ULVANE_CHECK(keys::SignRequest(admin, list, kAdmin, "localhost", {}).has_value(), "sign");
      std::string request = "GET /api/letters HTTP/1.1\r\nHost: localhost\r\n";
      for (const auto& [name, value] : list.headers) request += name + ": " + value + "\r\n";
      int began = phase;
      auto t0 = Clock::now();
      ULVANE_CHECK(tls.Send(request + "\r\n"), "list request");
      std::string head;
      ULVANE_CHECK(tls.ReadAnswer(&head) == 200, "list refused: " + head);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ++listed;
      Slowest::Raise(began == 0 ? slowest.preparing
                                : began == 1 ? slowest.streaming : slowest.after,
                     ms);
    }
  }
  SSL_CTX_free(ctx);
}

// The head of an answer read byte by byte.
std::string ReadHead(testing_support::RawTls& tls) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && tls.Read(&c, 1) == 1) head += c;
  return head;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ULVANE_CHECK(tlspq::Register().has_value(), "tls groups");
  std::string binary = argc > 1 ? argv[1] : ULVANE_BINARY_DIR "/ulvane";
  long mib = argc > 2 ? std::stol(argv[2]) : 1100;
  std::string dir = std::filesystem::temp_directory_path() / "ulvane-backup-bench-XXXXXX";
  ULVANE_CHECK(mkdtemp(dir.data()) != nullptr, dir);
  auto pki = testing_support::MakeTestCert(dir);
  ULVANE_CHECK(pki.has_value(), pki ? "" : pki.error().Message());
  auto admin = keys::Generate(kAdmin);
  ULVANE_CHECK(admin.has_value(), "keys");
  std::string db_path = dir + "/mail.db";
  Fill(db_path, *admin, mib);
  long db_mib = static_cast<long>(std::filesystem::file_size(db_path) >> 20);

  int port = testing_support::FreePort();
  pid_t pid = fork();
  if (pid == 0) {
    int log = open((dir + "/serve.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log, 2);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    execl(binary.c_str(), binary.c_str(), "serve", "--name", "example.org", "--domain", "localhost",
          "--cert", pki->cert.c_str(), "--key", pki->key.c_str(), "--listen", listen.c_str(),
          "--db", db_path.c_str(), "--admins", kAdmin, nullptr);
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    int fd = testing_support::ConnectLoopback(port);
    up = fd >= 0;
    if (up)
      close(fd);
    else
      std::this_thread::sleep_for(50ms);
  }
  ULVANE_CHECK(up, "serve did not start (see " + dir + "/serve.log)");

  SSL_CTX* ctx = testing_support::NewRawTlsContext();
  testing_support::RawTls tls(ctx, port);
  ULVANE_CHECK(tls.ok(), "TLS");
  keys::Request login{"POST", "/admin/login", {}};
  ULVANE_CHECK(keys::SignRequest(*admin, login, kAdmin, "localhost", {}).has_value(), "sign");
  std::string request = "POST /admin/login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n";
  for (const auto& [name, value] : login.headers) request += name + ": " + value + "\r\n";
  tls.Send(request + "\r\n");
  std::string head;
  ULVANE_CHECK(tls.ReadAnswer(&head) == 200, "sign-in refused: " + head);
  size_t at = head.find("__Host-sid=");
  ULVANE_CHECK(at != std::string::npos, "no session cookie");
  std::string cookie = head.substr(at, head.find(';', at) - at);

  std::atomic<int> phase = 0;
  std::atomic<bool> stop_listing = false;
  std::atomic<long> listed = 0;
  Slowest slowest;
  std::vector<std::thread> listers;
  for (int i = 0; i < kListers; ++i)
    listers.emplace_back(List, port, std::cref(*admin), std::cref(phase), std::cref(stop_listing),
                         std::ref(slowest), std::ref(listed));

  long before = testing_support::ProcessStatusField(pid, "VmRSS");
  std::atomic<bool> done = false;
  std::atomic<long> peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), testing_support::ProcessStatusField(pid, "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = Clock::now();
  tls.Send("POST /admin/backup HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  head = ReadHead(tls);
  double prepared = std::chrono::duration<double>(Clock::now() - start).count();
  phase = 1;
  at = head.find("Content-Length: ");
  ULVANE_CHECK(head.starts_with("HTTP/1.1 200") && at != std::string::npos, head);
  uint64_t length = std::stoull(head.substr(at + 16));
  uint64_t got = 0;
  std::vector<char> buffer(1 << 20);
  while (got < length) {
    size_t n = tls.Read(buffer.data(), buffer.size());
    if (n == 0) break;
    got += n;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  phase = 2;
  std::this_thread::sleep_for(kAfter);
  stop_listing = true;
  for (std::thread& t : listers) t.join();
  done = true;
  sampler.join();
  std::printf("database %ld MiB, backup %llu of %llu bytes in %.1f s (the copy made in %.1f s)\n",
              db_mib, static_cast<unsigned long long>(got),
              static_cast<unsigned long long>(length), seconds, prepared);
  std::printf(
      "slowest of %ld listings from %d clients: while the copy was made %.0f ms, while it "
      "streamed %.0f ms, in the %lld s after its end %.0f ms\n",
      listed.load(), kListers, slowest.preparing.load(), slowest.streaming.load(),
      static_cast<long long>(kAfter.count()), slowest.after.load());
  std::printf("server RSS before %ld MiB, peak while streaming %ld MiB, VmHWM %ld MiB\n",
              before / 1024, peak.load() / 1024,
              testing_support::ProcessStatusField(pid, "VmHWM") / 1024);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  SSL_CTX_free(ctx);
  std::filesystem::remove_all(dir);
  return got == length ? 0 : 1;
}
