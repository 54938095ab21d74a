// A full listing as the assistant and the page see it: 10 000 letters from
// 100 pinned senders in one box of the real mail server (in this process,
// over HTTPS with the hybrid group), fetched page by page, every passport
// opened and both signatures checked. The parts are timed on their own too:
// fetching the pages alone, and opening one passport.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/messages.h"
#include "client/client.h"
#include "keys/keys.h"
#include "net/server.h"
#include "seal/seal.h"
#include "server/server.h"
#include "server/sqlite_file.h"
#include "server/sqlite_store.h"
#include "support/test_pki.h"
#include "util/files.h"

namespace {

constexpr int kSenders = 100;
constexpr int kLetters = 10000;
const std::string kBox = "reader@example.org";

std::string Sender(int i) { return "sender" + std::to_string(i) + "@example.org"; }

// A server with the box full of letters, and a client of the box whose
// known file pins every sender.
struct Setup {
  std::string dir;
  std::unique_ptr<server::Server> mail;
  std::unique_ptr<net::Server> https;
  std::thread thread;
  std::unique_ptr<client::Client> reader;
  util::Bytes one_passport;
  std::unique_ptr<keys::Secret> reader_key;
  std::unique_ptr<keys::Public> sender_key;

  bool Make() {
    char tmpl[] = "/tmp/ulvane-bench-client-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    if (!testing_support::MakeTestCert(dir)) return false;

    auto db = server::Open(dir + "/mail.db");
    if (!db) return false;
    auto reader_secret = keys::Generate(kBox);
    std::vector<keys::Secret> senders;
    for (int i = 0; i < kSenders; ++i) senders.push_back(*keys::Generate(Sender(i)));
    std::string known;
    {
      auto lease = db->Acquire();
      auto add = [&](const std::string& address, const std::string& key) {
        auto st = (*lease)->Prepare("INSERT INTO boxes(address, key, created) VALUES(?, ?, 0)");
        st->Bind(std::string_view(address)).Bind(std::string_view(key));
        return st->Exec().has_value();
      };
      if (!add(kBox, reader_secret->Public().String())) return false;
      for (int i = 0; i < kSenders; ++i) {
        std::string key = senders[i].Public().String();
        if (!add(Sender(i), key)) return false;
        known += Sender(i) + " " + key + "\n";
      }
    }
    // Seal on both cores, then store in one transaction.
    keys::Public to = reader_secret->Public();
    std::vector<seal::SealedLetter> sealed(kLetters);
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto work = [&](int first) {
      for (int n = first; n < kLetters; n += 2) {
        seal::Passport p;
        p.from = Sender(n % kSenders);
        p.to = kBox;
        p.date = now - std::chrono::seconds(kLetters - n);
        p.project = "Проект " + std::to_string(n % 7);
        p.subject = "Письмо " + std::to_string(n);
        p.action = std::string(seal::kActions[n % 3]);
        sealed[n] = *seal::SealLetter(senders[n % kSenders], to, "text of the letter", p);
      }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    {
      auto lease = db->Acquire();
      if (!(*lease)->ExecScript("BEGIN")) return false;
      for (const auto& s : sealed) {
        auto st = (*lease)->Prepare(
            "INSERT INTO letters(recipient, passport, body, state, size, received) "
            "VALUES(?, ?, ?, 'new', ?, ?)");
        st->Bind(std::string_view(kBox))
            .Bind(util::ByteView(s.passport))
            .Bind(util::ByteView(s.body))
            .Bind(static_cast<int64_t>(s.passport.size() + s.body.size()))
            .Bind(static_cast<int64_t>(time(nullptr)));
        if (!st->Exec()) return false;
      }
      if (!(*lease)->ExecScript("COMMIT")) return false;
    }
    one_passport = sealed[0].passport;
    sender_key = std::make_unique<keys::Public>(senders[0].Public());

    server::Config cfg;
    cfg.domain = "localhost";
    cfg.ttl = std::chrono::hours(720);
    cfg.box_limit = 1LL << 30;
    cfg.box_letters = 10000;
    cfg.letter_limit = 2 << 20;
    cfg.request_limit = 4 << 20;
    cfg.name = "example.org";
    cfg.version = "bench";
    mail = std::make_unique<server::Server>(std::make_unique<server::SqliteStore>(std::move(*db)),
                                            cfg, [] { return std::chrono::system_clock::now(); });
    auto cert = net::Certificate::Load(dir + "/leaf.pem", dir + "/leaf.key");
    if (!cert) return false;
    std::shared_ptr<const net::Certificate> leaf = *cert;
    net::ServerOptions options;
    options.handler = mail->AsHandler();
    options.tls = net::TlsOptions{.certificate = [leaf](std::string_view) {
      return util::Result<std::shared_ptr<const net::Certificate>>(leaf);
    }};
    auto listening = net::Server::Listen("127.0.0.1:0", std::move(options));
    if (!listening) return false;
    https = std::move(*listening);
    thread = std::thread([this] { (void)https->Serve(); });

    setenv("HOME", dir.c_str(), 1);
    std::string key_file = dir + "/.ulvane/key";
    if (!util::MakePrivateDir(dir + "/.ulvane")) return false;
    if (!util::WriteNewFile(key_file, util::AsChars(reader_secret->String().View()))) return false;
    if (!util::WriteNewFile(dir + "/.ulvane/known", known)) return false;
    reader = NewReader();
    if (!reader) return false;
    reader_key = std::make_unique<keys::Secret>(std::move(*reader_secret));
    return true;
  }

  // A client of the box that has opened nothing yet.
  std::unique_ptr<client::Client> NewReader() const {
    auto c = client::Client::New("https://localhost:" + std::to_string(https->Port()),
                                 dir + "/.ulvane/key", dir + "/ca.pem");
    return c ? std::make_unique<client::Client>(std::move(*c)) : nullptr;
  }

  ~Setup() {
    if (https) {
      https->Close();
      thread.join();
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Setup* setup() {
  static Setup* s = [] {
    auto* made = new Setup();
    if (!made->Make()) {
      std::fprintf(stderr, "bench setup failed\n");
      std::exit(1);
    }
    return made;
  }();
  return s;
}

// CPU seconds of the whole process (client, server and their threads), for
// a figure that a busy machine does not inflate as it does wall time.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One poll of the inbox: by a client that opened nothing before (first), or
// by one that listed the same letters before (repeated, as the page's polls
// every 30 seconds are). Every listing rule applies to both.
void InboxPoll(benchmark::State& state, bool repeated) {
  Setup* s = setup();
  double cpu = 0;
  std::unique_ptr<client::Client> reader = s->NewReader();
  if (repeated && !reader->Inbox("new")) state.SkipWithError("first listing failed");
  for (auto _ : state) {
    if (!repeated) {
      state.PauseTiming();
      reader = s->NewReader();
      state.ResumeTiming();
    }
    double before = ProcessCpu();
    auto inbox = reader->Inbox("new");
    if (!inbox || inbox->first.size() != kLetters) {
      state.SkipWithError(inbox ? "letters missing" : inbox.error().Message().c_str());
      break;
    }
    cpu += ProcessCpu() - before;
  }
  state.counters["process_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
void BM_Inbox10000From100(benchmark::State& state) { InboxPoll(state, false); }
BENCHMARK(BM_Inbox10000From100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
void BM_Inbox10000From100Repeated(benchmark::State& state) { InboxPoll(state, true); }
BENCHMARK(BM_Inbox10000From100Repeated)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The transport alone: every page of the listing, nothing opened.
void BM_FetchPages(benchmark::State& state) {
  Setup* s = setup();
  for (auto _ : state) {
    std::optional<int64_t> cursor;
    int pages = 0;
    for (;;) {
      std::string path = "/api/letters?state=new";
      if (cursor) path += "&before=" + std::to_string(*cursor);
      auto raw = s->reader->DoRequest("GET", path, std::nullopt);
      api::ListResponse page;
      if (!raw || !api::FromJSON(*raw, &page)) {
        state.SkipWithError("page failed");
        return;
      }
      ++pages;
      if (!page.next) break;
      cursor = page.next;
    }
    benchmark::DoNotOptimize(pages);
  }
}
BENCHMARK(BM_FetchPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// One passport opened and checked, the key already at hand.
void BM_OpenPassport(benchmark::State& state) {
  Setup* s = setup();
  seal::KeyLookup lookup = [&](std::string_view) { return *s->sender_key; };
  for (auto _ : state) {
    auto p = seal::OpenPassport(*s->reader_key, s->one_passport, kBox, std::chrono::hours(24),
                                lookup, std::chrono::system_clock::now());
    if (!p) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenPassport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
