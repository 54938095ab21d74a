// The server's memory while a box of large passports is listed: one box of
// kLetters letters whose passports are 2 MiB each (a page holds four),
// `ulvane serve` (the binary given, default build/ulvane) on loopback, its
// resident memory once it started and answered one small request (idle),
// then each of n clients (1, then 4; a fresh server for each n) lists the
// whole box page by page kRounds times over HTTPS on a connection of its
// own, every request signed just before it goes, while the server's VmRSS
// is sampled every kSampleEvery. Reported for each database and n: idle
// RSS, the peak while listing, VmHWM, peak minus idle, RSS kSettle after
// the last listing, the pages listed and the largest page's passport bytes.
// Figures, not verdicts.
//
// Each --db (default: sqlite, then postgres; see served.h) is seeded once
// through the store and measured with every n. The server inherits this
// program's environment: GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072
// shows the memory the listings hold, without what the allocator keeps of
// it once it raised its threshold for mapping large blocks.
//
// Run: build/bench_listing_memory [--db WHERE]... [path/to/ulvane]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/messages.h"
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

constexpr const char* kBox = "reader@example.org";
constexpr int kLetters = 20;
constexpr size_t kPassportBytes = size_t{2} << 20;
constexpr size_t kBodyBytes = 1024;
constexpr int kRounds = 5;
constexpr int kClientCounts[] = {1, 4};
constexpr auto kSampleEvery = 2ms;
constexpr auto kSettle = 2s;

// Registers the box and sends it kLetters letters with random passports.
void Seed(const std::string& db, const keys::Secret& box) {
  auto store = server::OpenStore(db, true);
  ULVANE_CHECK(store.has_value(), store ? "" : store.error().Message());
  ULVANE_CHECK((*store)->InsertBox(kBox, box.Public().String(), 0).has_value(), "insert box");
  const server::Defaults room{.box_limit = int64_t{1} << 40, .box_letters = 1000};
  const server::UnixClock now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  util::Bytes body = util::RandomBytes(kBodyBytes);
  for (int i = 0; i < kLetters; ++i) {
    auto id = (*store)->Send(kBox, util::RandomBytes(kPassportBytes), body,
                             static_cast<int64_t>(kPassportBytes + kBodyBytes), now, room);
    ULVANE_CHECK(id.has_value(), id ? "" : id.error().Message());
  }
}

// What one client saw.
struct Listed {
  long pages = 0;
  size_t largest = 0;  // passport bytes of the largest page
};

// Sends request on tls and parses the page it answers.
api::ListResponse Page(testing_support::RawTls& tls, const std::string& request) {
  ULVANE_CHECK(tls.Send(request), "list request");
  std::string head, body;
  ULVANE_CHECK(tls.ReadAnswer(&head, &body) == 200, "list refused: " + head);
  api::ListResponse page;
  auto parsed = api::FromJSON(body, &page);
  ULVANE_CHECK(parsed.has_value(), parsed ? "" : parsed.error().Message());
  return page;
}

// Lists the whole box kRounds times on a connection of its own.
Listed ListBox(SSL_CTX* ctx, int port, const keys::Secret& box) {
  testing_support::RawTls tls(ctx, port);
  ULVANE_CHECK(tls.ok(), "TLS");
  Listed listed;
  for (int round = 0; round < kRounds; ++round) {
    std::string target = "/api/letters";
    int letters = 0;
    while (true) {
      api::ListResponse page = Page(tls, bench::Signed(box, kBox, "GET", target));
      size_t bytes = 0;
      for (const api::Letter& letter : page.letters) bytes += letter.passport.size();
      letters += static_cast<int>(page.letters.size());
      listed.largest = std::max(listed.largest, bytes);
      ++listed.pages;
      if (!page.next) break;
      target = "/api/letters?before=" + std::to_string(*page.next);
    }
    ULVANE_CHECK(letters == kLetters, "listed " + std::to_string(letters) + " letters");
  }
  return listed;
}

// The figures of one server and one client count; memory in KiB.
struct Row {
  std::string backend;
  int clients = 0;
  long idle = 0, peak = 0, hwm = 0, settled = 0;
  double seconds = 0;
  Listed listed;
  double load = 0;  // the 1-minute load average at the start
};

Row Measure(const std::string& binary, const std::string& dir,
            const testing_support::TestCert& cert, const bench::Database& database,
            const keys::Secret& box, int clients) {
  Row row{.backend = database.Name(), .clients = clients};
  getloadavg(&row.load, 1);
  bench::Serve serve(binary, dir, cert, database.db());
  SSL_CTX* ctx = testing_support::NewRawTlsContext();
  ULVANE_CHECK(ctx != nullptr, "no X25519MLKEM768");
  {
    testing_support::RawTls tls(ctx, serve.port());
    ULVANE_CHECK(tls.ok(), "TLS");
    Page(tls, bench::Signed(box, kBox, "GET", "/api/letters?state=processed"));
  }
  std::this_thread::sleep_for(200ms);
  row.idle = serve.KiB("VmRSS");

  std::atomic<bool> done = false;
  std::atomic<long> peak = row.idle;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), serve.KiB("VmRSS"));
      std::this_thread::sleep_for(kSampleEvery);
    }
  });
  std::vector<Listed> seen(static_cast<size_t>(clients));
  std::vector<std::thread> listers;
  auto start = Clock::now();
  for (Listed& listed : seen)
    listers.emplace_back([&, port = serve.port()] { listed = ListBox(ctx, port, box); });
  for (std::thread& t : listers) t.join();
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  row.peak = peak;
  row.hwm = serve.KiB("VmHWM");
  std::this_thread::sleep_for(kSettle);
  row.settled = serve.KiB("VmRSS");
  for (const Listed& listed : seen) {
    row.listed.pages += listed.pages;
    row.listed.largest = std::max(row.listed.largest, listed.largest);
  }
  SSL_CTX_free(ctx);
  return row;
}

void Print(const Row& r) {
  std::printf("%-10s  %7d  %6.1f  %6.1f  %6.1f  %9.1f  %7.1f  %5ld  %8.2f  %6.1f  %4.2f\n",
              r.backend.c_str(), r.clients, r.idle / 1024.0, r.peak / 1024.0, r.hwm / 1024.0,
              (r.peak - r.idle) / 1024.0, r.settled / 1024.0, r.listed.pages,
              static_cast<double>(r.listed.largest) / (1 << 20), r.seconds, r.load);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ULVANE_CHECK(tlspq::Register().has_value(), "tls groups");
  std::vector<std::string> databases;
  std::string binary = ULVANE_BINARY_DIR "/ulvane";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--db" && i + 1 < argc)
      databases.push_back(argv[++i]);
    else
      binary = argv[i];
  }
  if (databases.empty()) databases = {"sqlite", "postgres"};

  std::printf(
      "%d letters with passports of %zu MiB in one box, listed whole %d times by each client; "
      "memory in MiB (peak: VmRSS sampled every %lld ms while listing; settled: %lld s after); "
      "largest page: its passports in MiB (a page holds at most %zu MiB of them but for one "
      "letter); load: 1-minute average at the start\n",
      kLetters, kPassportBytes >> 20, kRounds, static_cast<long long>(kSampleEvery.count()),
      static_cast<long long>(kSettle.count()), api::kPagePassportBytes >> 20);
  std::printf("%-10s  %7s  %6s  %6s  %6s  %9s  %7s  %5s  %8s  %6s  %4s\n", "back end", "clients",
              "idle", "peak", "VmHWM", "peak-idle", "settled", "pages", "largest", "s", "load");
  for (const std::string& where : databases) {
    std::string dir = std::filesystem::temp_directory_path() / "ulvane-listing-bench-XXXXXX";
    ULVANE_CHECK(mkdtemp(dir.data()) != nullptr, dir);
    auto cert = testing_support::MakeTestCert(dir);
    ULVANE_CHECK(cert.has_value(), cert ? "" : cert.error().Message());
    auto box = keys::Generate(kBox);
    ULVANE_CHECK(box.has_value(), "keys");
    {
      auto database = bench::Database::Make(where, dir);
      ULVANE_CHECK(database.has_value(), database ? "" : database.error().Message());
      Seed((*database)->db(), *box);
      for (int clients : kClientCounts)
        Print(Measure(binary, dir, *cert, **database, *box, clients));
    }
    std::filesystem::remove_all(dir);
  }
  return 0;
}
