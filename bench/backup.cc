// The server while the admin page's backup streams a large database: a
// database of the size given (MiB, default 1100) filled with letters
// through the store, `ulvane serve --admins` (the binary given, default
// build/ulvane) on loopback, a signed sign-in, then the backup read and
// thrown away while the server's resident memory is sampled and kListers
// clients list the administrator's box over and over, each on a connection
// of its own (the server spreads connections over its I/O lanes, the fewest
// first, so every lane has some). Reported: memory, and the slowest listing
// in the seconds before the backup is asked for (the yardstick), while the
// copy is prepared, while it streams, and in the seconds after its end (when
// the copy is closed and its disk space freed). Figures, not verdicts.
//
// Each --db (default sqlite; see served.h: sqlite, a file, postgres for a
// cluster of its own, or a postgres:// URL) is one run and one row.
//
// Run: build/bench_backup [--db WHERE]... [path/to/ulvane] [MiB]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "keys/keys.h"
#include "served.h"
#include "server/store.h"
#include "support/raw_tls.h"
#include "support/test_pki.h"
#include "tlspq/tlspq.h"
#include "util/check.h"
#include "util/random.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAdmin = "root@example.org";
constexpr int kLetterBytes = 1 << 20;
constexpr int kListers = 4;
// Listings go on this long before the backup is asked for (the yardstick)
// and after its last byte.
constexpr auto kAround = 3s;
// The longest the copy may take to be made.
constexpr auto kCopyLimit = 30min;

// Registers the administrator's box and sends it mib letters of a 1 MiB
// body each (random bytes, which no layer can compress); the bytes the
// store then takes.
int64_t Fill(const std::string& db, const keys::Secret& admin, long mib) {
  auto store = server::OpenStore(db, true);
  ULVANE_CHECK(store.has_value(), store ? "" : store.error().Message());
  ULVANE_CHECK((*store)->InsertBox(kAdmin, admin.Public().String(), 0).has_value(), "insert box");
  const server::Defaults room{.box_limit = int64_t{1} << 50, .box_letters = int64_t{1} << 30};
  const server::UnixClock now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  const uint8_t passport[] = {0};
  util::Bytes body = util::RandomBytes(kLetterBytes);
  for (long i = 0; i < mib; ++i) {
    std::memcpy(body.data(), &i, sizeof i);
    auto id = (*store)->Send(kAdmin, passport, body, kLetterBytes + 1, now, room);
    ULVANE_CHECK(id.has_value(), id ? "" : id.error().Message());
  }
  auto size = (*store)->SizeBytes();
  ULVANE_CHECK(size.has_value(), size ? "" : size.error().Message());
  return *size;
}

// The phases of a run, in order.
enum Phase { kBefore, kPreparing, kStreaming, kAfter, kPhases };

// The slowest listing of each phase, in milliseconds.
struct Slowest {
  std::atomic<double> ms[kPhases] = {};
  void Raise(int phase, double took) {
    double seen = ms[phase].load();
    while (took > seen && !ms[phase].compare_exchange_weak(seen, took)) {
    }
  }
};

// Lists the administrator's box until stop, each listing signed just
// before it is sent, and files the time of each under the phase it began in;
// the first, which warms the connection (and the server's, to its
// database), is left out.
void List(int port, const keys::Secret& admin, const std::atomic<int>& phase,
          const std::atomic<bool>& stop, Slowest& slowest, std::atomic<long>& listed) {
  SSL_CTX* ctx = testing_support::NewRawTlsContext();
  {
    testing_support::RawTls tls(ctx, port);
    ULVANE_CHECK(tls.ok(), "TLS");
    for (bool first = true; !stop; first = false) {
      std::string request = bench::Signed(admin, kAdmin, "GET", "/api/letters");
      int began = phase;
      auto t0 = Clock::now();
      ULVANE_CHECK(tls.Send(request), "list request");
      std::string head;
      ULVANE_CHECK(tls.ReadAnswer(&head) == 200, "list refused: " + head);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ++listed;
      if (!first) slowest.Raise(began, ms);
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

// The figures of one run.
struct Row {
  std::string backend;
  int64_t db_bytes = 0;
  uint64_t got = 0, length = 0;
  double seconds = 0, prepared = 0;
  long listed = 0;
  double slowest_ms[kPhases] = {};
  long rss_before = 0, rss_peak = 0, hwm = 0;  // KiB
  double load = 0;                             // the 1-minute load average at the start
};

Row Run(const std::string& binary, long mib, const std::string& where) {
  std::string dir = std::filesystem::temp_directory_path() / "ulvane-backup-bench-XXXXXX";
  ULVANE_CHECK(mkdtemp(dir.data()) != nullptr, dir);
  auto pki = testing_support::MakeTestCert(dir);
  ULVANE_CHECK(pki.has_value(), pki ? "" : pki.error().Message());
  auto admin = keys::Generate(kAdmin);
  ULVANE_CHECK(admin.has_value(), "keys");
  Row row;
  getloadavg(&row.load, 1);
  {
    auto database = bench::Database::Make(where, dir);
    ULVANE_CHECK(database.has_value(), database ? "" : database.error().Message());
    row.backend = (*database)->Name();
    row.db_bytes = Fill((*database)->db(), *admin, mib);
    bench::Serve serve(binary, dir, *pki, (*database)->db(), {"--admins", kAdmin});

    SSL_CTX* ctx = testing_support::NewRawTlsContext();
    testing_support::RawTls tls(ctx, serve.port());
    ULVANE_CHECK(tls.ok(), "TLS");
    tls.Send(bench::Signed(*admin, kAdmin, "POST", "/admin/login"));
    std::string head;
    ULVANE_CHECK(tls.ReadAnswer(&head) == 200, "sign-in refused: " + head);
    size_t at = head.find("__Host-sid=");
    ULVANE_CHECK(at != std::string::npos, "no session cookie");
    std::string cookie = head.substr(at, head.find(';', at) - at);

    std::atomic<int> phase = kBefore;
    std::atomic<bool> stop_listing = false;
    std::atomic<long> listed = 0;
    Slowest slowest;
    std::vector<std::thread> listers;
    for (int i = 0; i < kListers; ++i)
      listers.emplace_back(List, serve.port(), std::cref(*admin), std::cref(phase),
                           std::cref(stop_listing), std::ref(slowest), std::ref(listed));

    std::this_thread::sleep_for(kAround);
    row.rss_before = serve.KiB("VmRSS");
    std::atomic<bool> done = false;
    std::atomic<long> peak = row.rss_before;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), serve.KiB("VmRSS"));
        std::this_thread::sleep_for(20ms);
      }
    });
    // The copy is made before the answer begins.
    tls.SetReceiveLimit(kCopyLimit);
    auto start = Clock::now();
    phase = kPreparing;
    tls.Send("POST /admin/backup HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    head = ReadHead(tls);
    row.prepared = std::chrono::duration<double>(Clock::now() - start).count();
    phase = kStreaming;
    at = head.find("Content-Length: ");
    ULVANE_CHECK(head.starts_with("HTTP/1.1 200") && at != std::string::npos, head);
    row.length = std::stoull(head.substr(at + 16));
    std::vector<char> buffer(1 << 20);
    while (row.got < row.length) {
      size_t n = tls.Read(buffer.data(), buffer.size());
      if (n == 0) break;
      row.got += n;
    }
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    phase = kAfter;
    std::this_thread::sleep_for(kAround);
    stop_listing = true;
    for (std::thread& t : listers) t.join();
    done = true;
    sampler.join();
    row.listed = listed;
    for (int p = 0; p < kPhases; ++p) row.slowest_ms[p] = slowest.ms[p];
    row.rss_peak = peak;
    row.hwm = serve.KiB("VmHWM");
    tls.Close();
    SSL_CTX_free(ctx);
  }
  std::filesystem::remove_all(dir);
  return row;
}

void Print(const Row& r) {
  std::printf(
      "%-10s  %6lld  %6.1f  %6.1f  %8s  %8ld  %6.0f  %9.0f  %9.0f  %6.0f  %6ld  %6ld  %6ld  "
      "%4.2f\n",
      r.backend.c_str(), static_cast<long long>(r.db_bytes >> 20), r.prepared, r.seconds,
      r.got == r.length ? "whole" : "CUT", r.listed, r.slowest_ms[kBefore],
      r.slowest_ms[kPreparing], r.slowest_ms[kStreaming], r.slowest_ms[kAfter], r.rss_before >> 10,
      r.rss_peak >> 10, r.hwm >> 10, r.load);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ULVANE_CHECK(tlspq::Register().has_value(), "tls groups");
  std::vector<std::string> databases;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--db" && i + 1 < argc)
      databases.push_back(argv[++i]);
    else
      rest.push_back(argv[i]);
  }
  if (databases.empty()) databases.push_back("sqlite");
  std::string binary = !rest.empty() ? rest[0] : ULVANE_BINARY_DIR "/ulvane";
  long mib = rest.size() > 1 ? std::stol(rest[1]) : 1100;

  std::printf(
      "%d clients list the box all along; slowest listing in ms in the %lld s before the backup "
      "is asked for, while the copy is made, while it streams, and in the %lld s after its end; "
      "server RSS in MiB before, peak while streaming, VmHWM; load: 1-minute average at the "
      "start\n",
      kListers, static_cast<long long>(kAround.count()), static_cast<long long>(kAround.count()));
  std::printf("%-10s  %6s  %6s  %6s  %8s  %8s  %6s  %9s  %9s  %6s  %6s  %6s  %6s  %4s\n",
              "back end", "DB MiB", "copy s", "all s", "download", "listings", "before",
              "preparing", "streaming", "after", "RSS", "peak", "VmHWM", "load");
  bool whole = true;
  for (const std::string& where : databases) {
    Row row = Run(binary, mib, where);
    Print(row);
    whole = whole && row.got == row.length;
  }
  return whole ? 0 : 1;
}
