// Mail server throughput on this machine, three ways for each request kind:
//
//   Https      the real server in this process behind our HTTPS server (TLS
//              1.3, X25519MLKEM768), one keep-alive connection per client
//              thread, requests signed with the box's keys as the client
//              signs them;
//   Handler    the same requests handed to the server's handler in memory:
//              routing, admission, JSON and SQLite, no HTTP and no TLS;
//   Ceiling    only the admission's work (the stored key looked up and
//              parsed, both signatures checked, clock window, start time,
//              nonce store, body hash, expiry check) and the operation's
//              SQLite statements, done directly: the most the server could
//              do if HTTP, TLS, routing and JSON cost nothing.
//
// For listings also Wire: the same answer's bytes from memory over the same
// HTTPS (the most a listing over HTTPS could reach, the client included).
//
// Kinds: signed sends of 1 KiB and 64 KiB letters (two boxes writing to each
// other), and listings answering a page of 500 letters with passports of the
// size sealing gives, from a box whose letters have bodies of 2 KiB and one
// whose letters have bodies of 64 KiB ("list 64K"). Requests are signed before each timed loop;
// every answer is checked (the first of a loop in full). Two client threads, as many as the machine
// has cores; 1 KiB sends also with eight and with 32, where the server's sends share commits (the
// Ceiling still commits each send alone: a flush per letter, as a server without shared commits
// would). The HTTPS
// client is libcurl set up as the mail client's, keeping its connection.
// Ping, an unsigned request answered from memory, shows the transport's own
// cost per request.
//
// The database lies in /tmp, or in the directory ULVANE_BENCH_DIR names.
// The program ends with a summary: the median of each benchmark's rate over
// its repetitions (5 by default, interleaved at random so that a change of
// load on the shared machine spreads over all of them) with the process's
// CPU time per request, the ratios Https/Ceiling and Https/Handler, and the
// load average before and after.
#include "net/server.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/messages.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "net/certificate.h"
#include "net/http.h"
#include "seal/seal.h"
#include "server/db.h"
#include "server/server.h"
#include "server/sqlite_file.h"
#include "server/sqlite_store.h"
#include "support/test_pki.h"
#include "tlspq/tlspq.h"
#include "util/check.h"
#include "util/random.h"

namespace {

constexpr std::string_view kDomain = "localhost";
const std::string kBoxes[2] = {"alice@example.org", "bob@example.org"};
// Listed boxes: carol's letters have bodies of 2 KiB, dave's of 64 KiB (a
// listing reads no body, whatever its size).
const std::string kReaders[2] = {"carol@example.org", "dave@example.org"};
// A box kept at its count limit: every letter sent to it evicts one.
const std::string kFull = "erin@example.org";
constexpr int kFullLetters = 10000;
constexpr size_t kReaderBodies[2] = {2048, 65536};
constexpr int kThreads = 2;
constexpr int kPage = 500;
constexpr std::chrono::hours kTTL{720};
constexpr int64_t kRequestLimit = 4 << 20;
constexpr std::string_view kWirePath = "/bench/page";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

template <class T>
T Must(util::Result<T> r, const char* what) {
  ULVANE_CHECK(r.has_value(), std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

void MustOk(const util::Status& st, const char* what) {
  ULVANE_CHECK(st.has_value(), std::string(what) + ": " + st.error().Message());
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A request as the client puts it on the wire.
struct Signed {
  std::string method, target, body;
  HeaderList headers;
};

Signed Sign(const keys::Secret& key, std::string method, std::string target, std::string body) {
  keys::Request view{method, target, {}};
  if (!body.empty()) view.SetHeader("Content-Type", "application/json");
  MustOk(keys::SignRequest(key, view, key.Address(), kDomain, util::AsBytes(body)), "sign");
  return {std::move(method), std::move(target), std::move(body), std::move(view.headers)};
}

// Where the database goes: ULVANE_BENCH_DIR, else /tmp. Every commit of a
// send waits for the disk to flush; on a shared machine that time swings
// widely, and a directory in memory (/dev/shm) leaves only the work.
std::string Parent() {
  const char* dir = std::getenv("ULVANE_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

// The mail server with three boxes, alive for the whole program: alice and
// bob send to each other, carol's box holds the letters that are listed.
struct World {
  std::string dir;
  server::Database db;
  std::unique_ptr<server::Server> mail;
  std::unique_ptr<net::Server> https;
  std::thread serving;
  std::vector<keys::Secret> senders;
  std::vector<keys::Secret> readers;
  util::Bytes passport;  // a sealed letter's passport, for the listed letters
  std::string page;      // a listing's answer, as the handler wrote it

  static World& Get() {
    static World* world = Make();
    return *world;
  }

  static World* Make() {
    MustOk(tlspq::Register(), "tls groups");
    std::string dir = Parent() + "/ulvane-bench-server-XXXXXX";
    ULVANE_CHECK(mkdtemp(dir.data()) != nullptr, "in " + Parent());
    auto pki = testing_support::MakeTestCert(dir);
    ULVANE_CHECK(pki.has_value(), pki ? std::string() : pki.error().Message());
    auto* w = new World{dir, Must(server::Open(dir + "/mail.db"), "open database")};
    for (const std::string& a : kBoxes) w->senders.push_back(Must(keys::Generate(a), "keys"));
    for (const std::string& a : kReaders) w->readers.push_back(Must(keys::Generate(a), "keys"));
    {
      auto lease = Must(w->db.Acquire(), "lease");
      keys::Secret full = Must(keys::Generate(kFull), "keys");
      for (const keys::Secret* s :
           {&w->senders[0], &w->senders[1], &w->readers[0], &w->readers[1], &full})
        AddBox(w->db, *s);
      auto limit = Must(lease->Prepare("INSERT INTO box_limits(address, max_letters) VALUES(?, ?)"),
                        "prepare");
      Must(limit.Bind(kFull).Bind(int64_t{kFullLetters}).Exec(), "box limit");
    }
    seal::Passport p;
    p.from = kBoxes[0];
    p.to = kReaders[0];
    p.date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    p.subject = "Отчёт за неделю";
    p.project = "ulvane";
    p.action = std::string(seal::kActions[0]);
    w->passport =
        Must(seal::SealLetter(w->senders[0], w->readers[0].Public(), "text", p), "seal").passport;
    for (int r = 0; r < 2; ++r)
      w->Fill(kReaders[r], util::Bytes(kReaderBodies[r], 'b'), kPage + 100);
    w->Fill(kFull, util::Bytes(768, 'b'), kFullLetters);

    w->mail = server::New(std::make_unique<server::SqliteStore>(w->db), Config());

    auto cert = Must(net::Certificate::Load(dir + "/leaf.pem", dir + "/leaf.key"), "certificate");
    std::shared_ptr<const net::Certificate> leaf = std::move(cert);
    net::ServerOptions options;
    // The mail server's routes, and one of the bench's own: a listing page's
    // bytes from memory (see Wire).
    options.handler = [w, mail = w->mail->AsHandler()](net::Request& q, net::Response& r) {
      if (q.Target() != kWirePath) return mail(q, r);
      r.SetHeader("Content-Type", "application/json");
      r.body = w->page;
    };
    options.body_limit = kRequestLimit;
    options.tls = net::TlsOptions{.certificate = [leaf](std::string_view) {
      return util::Result<std::shared_ptr<const net::Certificate>>(leaf);
    }};
    w->https = Must(net::Server::Listen("127.0.0.1:0", std::move(options)), "listen");
    w->serving = std::thread([w] { (void)w->https->Serve(); });
    return w;
  }

  static server::Config Config() {
    server::Config cfg;
    cfg.domain = std::string(kDomain);
    cfg.ttl = kTTL;
    cfg.box_limit = int64_t{1} << 34;
    cfg.box_letters = 100000;
    cfg.letter_limit = 2 << 20;
    cfg.request_limit = kRequestLimit;
    cfg.name = "example.org";
    cfg.version = "bench";
    return cfg;
  }

  // Puts n letters with this body into box, received now, in one transaction.
  void Fill(const std::string& box, const util::Bytes& body, int n) {
    FillBox(db, box, passport, body, n, UnixNow());
  }

  static void FillBox(server::Database& into, const std::string& box, const util::Bytes& passport,
                      const util::Bytes& body, int n, int64_t received) {
    auto lease = Must(into.Acquire(), "lease");
    MustOk(lease->ExecScript("BEGIN"), "begin");
    auto st = Must(lease->Prepare("INSERT INTO letters(recipient, passport, body, state, size, "
                                  "received) VALUES(?, ?, ?, 'new', ?, ?)"),
                   "prepare");
    for (int i = 0; i < n; ++i) {
      st.Reset()
          .Bind(box)
          .Bind(util::ByteView(passport))
          .Bind(util::ByteView(body))
          .Bind(static_cast<int64_t>(passport.size() + body.size()))
          .Bind(received);
      Must(st.Exec(), "insert letter");
    }
    MustOk(lease->ExecScript("COMMIT"), "commit");
  }

  // Registers the box of key in into.
  static void AddBox(server::Database& into, const keys::Secret& key) {
    auto lease = Must(into.Acquire(), "lease");
    auto st = Must(lease->Prepare("INSERT INTO boxes(address, key, created) VALUES(?, ?, 0)"),
                   "prepare");
    std::string text = key.Public().String();
    st.Bind(key.Address()).Bind(text);
    Must(st.Exec(), "insert box");
  }

  // Empties the two sending boxes, so that every repetition of a send
  // benchmark starts from the same database.
  void EmptySendBoxes() {
    auto lease = Must(db.Acquire(), "lease");
    auto st =
        Must(lease->Prepare("DELETE FROM letters WHERE recipient NOT IN (?, ?, ?)"), "prepare");
    st.Bind(kReaders[0]).Bind(kReaders[1]).Bind(kFull);
    Must(st.Exec(), "delete");
  }

  std::string Url() const { return "https://localhost:" + std::to_string(https->Port()); }
};

// Signed sends of letters of the given size, from box `from` to the other,
// or to `to` when given.
std::vector<Signed> SignSends(int from, size_t letter, int64_t n, std::string to = {}) {
  World& w = World::Get();
  util::Bytes passport = util::RandomBytes(letter / 4),
              body = util::RandomBytes(letter - letter / 4);
  if (to.empty()) to = kBoxes[1 - from];
  std::string json = api::ToJSON(api::SendRequest{to, passport, body});
  std::vector<Signed> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    out.push_back(Sign(w.senders[from], "POST", "/api/letters", json));
  return out;
}

std::vector<Signed> SignLists(int reader, int64_t n) {
  World& w = World::Get();
  std::vector<Signed> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back(Sign(w.readers[reader], "GET", "/api/letters", ""));
  return out;
}

// Checks an answer: a send answers a letter number, a listing a full page
// with a next page. The first answer of a loop is read in full; the others
// only as far as telling a good answer from an error, so that the client's
// reading costs the loop little.
bool SendAnswered(int status, const std::string& body, bool first) {
  if (status != 200) return false;
  if (!first) return body.starts_with("{\"id\":");
  api::SendResponse r;
  return api::FromJSON(body, &r) && r.id > 0;
}

bool PageAnswered(int status, const std::string& body, bool first) {
  if (status != 200) return false;
  if (!first) return body.starts_with("{\"letters\":[{") && body.find("\"next\":") != body.npos;
  api::ListResponse r;
  return api::FromJSON(body, &r) && r.letters.size() == kPage && r.next;
}

// ---- Over HTTPS ----

size_t OnBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One keep-alive HTTPS connection: a curl handle used for every request.
class Connection {
 public:
  explicit Connection(const World& w) : curl_(curl_easy_init()), base_(w.Url()) {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
    curl_easy_setopt(curl_, CURLOPT_SSL_EC_CURVES, "X25519MLKEM768");
    curl_easy_setopt(curl_, CURLOPT_CAINFO, (w.dir + "/ca.pem").c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
  }
  ~Connection() { curl_easy_cleanup(curl_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The answer's status (0 when the transfer failed) and body.
  int Do(const Signed& s, std::string& answer) {
    // The header lines as the mail client sends them: no Expect (the body
    // goes with the header, no wait for "100 Continue"), no Content-Type of
    // curl's own.
    curl_slist* list = nullptr;
    bool typed = false;
    for (const auto& [name, value] : s.headers) {
      list = curl_slist_append(list, (name + ": " + value).c_str());
      typed = typed || name == "Content-Type";
    }
    if (!typed) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    std::string url = base_ + s.target;
    answer.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
    if (s.method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(s.body.size()));
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, s.body.data());
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    if (curl_easy_perform(curl_) == CURLE_OK)
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    return static_cast<int>(status);
  }

  // Opens the connection (the TLS handshake) outside the timed loop.
  void Open() {
    std::string answer;
    ULVANE_CHECK(Do({"GET", "/.well-known/ulvane", "", {}}, answer) == 200, "first request failed");
  }

 private:
  CURL* curl_;
  std::string base_;
};

// ---- In memory, through the server's handler ----

std::pair<int, std::string> Handle(server::Server& mail, const Signed& s) {
  net::Headers headers(s.headers.begin(), s.headers.end());
  net::Request q(s.method, s.target, std::move(headers),
                 [&s](size_t limit) -> util::Result<std::string> {
                   if (s.body.size() > limit) return util::Fail("too large", "too_large");
                   return s.body;
                 });
  net::Response w;
  mail.ServeHTTP(q, w);
  return {w.status, std::move(w.body)};
}

// ---- The ceiling: the admission's work and the SQL, nothing else ----

// The admission steps of the server on a request already in memory: the
// stored key looked up and parsed, the signatures, the clock window, the start
// time, the nonce store with its sweep, the body hash and the once-a-minute
// expiry. Returns the admitted address.
class Admission {
 public:
  explicit Admission(server::Database db) : db_(std::move(db)), start_(UnixNow()) {}

  std::optional<std::string> Admit(const Signed& s) {
    keys::Request view{s.method, s.target, s.headers};
    std::string address(view.Header(keys::kAddressHeader));
    std::string key_text;
    {
      auto lease = db_.Acquire();
      if (!lease) return std::nullopt;
      auto st = (*lease)->Prepare("SELECT key FROM boxes WHERE address = ?");
      if (!st) return std::nullopt;
      st->Bind(address);
      auto row = st->Step();
      if (!row || !*row) return std::nullopt;
      key_text = st->Text(0);
    }
    auto key = keys::ParsePublic(key_text);
    if (!key) return std::nullopt;
    std::string claimed(view.Header(keys::kBodyHashHeader));
    auto stamp = keys::VerifyRequestHash(*key, view, kDomain, claimed);
    if (!stamp) return std::nullopt;
    int64_t now = UnixNow();
    if (stamp->time < now - 120 || stamp->time > now + 120 || stamp->time < start_)
      return std::nullopt;
    if (!UseNonce(address + " " + stamp->nonce, now)) return std::nullopt;
    if (s.body.size() > static_cast<size_t>(kRequestLimit)) return std::nullopt;
    if (keys::BodySHA256(util::AsBytes(s.body)) != claimed) return std::nullopt;
    Cleanup(now);
    return address;
  }

 private:
  bool UseNonce(const std::string& key, int64_t now) {
    std::lock_guard lock(mu_);
    if (now - last_purge_ >= 60) {
      std::erase_if(nonces_, [&](const auto& e) { return now - e.second > 300; });
      last_purge_ = now;
    }
    return nonces_.emplace(key, now).second;
  }

  void Cleanup(int64_t now) {
    {
      std::lock_guard lock(mu_);
      if (now - last_clean_ < 60) return;
      last_clean_ = now;
    }
    auto lease = Must(db_.Acquire(), "lease");
    auto st = Must(lease->Prepare("DELETE FROM letters WHERE received < ?"), "prepare");
    st.Bind(now - kTTL.count());
    Must(st.Exec(), "expiry");
  }

  server::Database db_;
  const int64_t start_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> nonces_;
  int64_t last_purge_ = 0;
  int64_t last_clean_ = 0;
};

Admission& CeilingAdmission() {
  static Admission* a = new Admission(World::Get().db);
  return *a;
}

// The statements of a send: one IMMEDIATE transaction checking the
// recipient and its limits, storing the letter and counting the box (no
// eviction: the limits are far).
bool CeilingInsert(server::Database& db, const std::string& to, util::ByteView passport,
                   util::ByteView body) {
  auto lease = db.Acquire();
  if (!lease) return false;
  server::Conn& conn = **lease;
  auto tx = server::Transaction::Begin(conn);
  if (!tx) return false;
  {
    auto st = conn.Prepare("SELECT 1 FROM boxes WHERE address = ?");
    if (!st) return false;
    st->Bind(to);
    auto row = st->Step();
    if (!row || !*row) return false;
  }
  {
    auto st = conn.Prepare("SELECT max_bytes, max_letters FROM box_limits WHERE address = ?");
    if (!st) return false;
    st->Bind(to);
    if (!st->Step()) return false;
  }
  int64_t size = static_cast<int64_t>(passport.size() + body.size());
  {
    auto st = conn.Prepare(
        "INSERT INTO letters(recipient, passport, body, state, size, received) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    if (!st) return false;
    st->Bind(to).Bind(passport).Bind(body).Bind(std::string_view("new")).Bind(size).Bind(UnixNow());
    if (!st->Exec()) return false;
  }
  {
    auto st =
        conn.Prepare("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM letters WHERE recipient = ?");
    if (!st) return false;
    st->Bind(to);
    auto row = st->Step();
    if (!row || !*row) return false;
  }
  return tx->Commit().has_value();
}

// The statement of a listing: one page of letters with their passports.
bool CeilingPage(server::Database& db, const std::string& box) {
  auto lease = db.Acquire();
  if (!lease) return false;
  auto st = (*lease)->Prepare(
      "SELECT id, received, size, state, passport FROM letters INDEXED BY letters_listing "
      "WHERE recipient = ? AND state = ? AND id < ? AND received >= ? ORDER BY id DESC");
  if (!st) return false;
  st->Bind(box)
      .Bind(std::string_view("new"))
      .Bind(std::numeric_limits<int64_t>::max())
      .Bind(UnixNow() - kTTL.count());
  std::vector<api::Letter> page;
  int64_t bytes = 0;
  while (true) {
    auto row = st->Step();
    if (!row) return false;
    if (!*row) break;
    api::Letter letter{st->Int(0), st->Int(1), st->Int(2), st->Text(3), st->Blob(4)};
    if (!page.empty() &&
        (page.size() >= kPage || bytes + static_cast<int64_t>(letter.passport.size()) > (8 << 20)))
      break;
    bytes += static_cast<int64_t>(letter.passport.size());
    page.push_back(std::move(letter));
  }
  return page.size() == kPage;
}

// ---- The benchmarks ----

// The wall time of the ceiling's two halves, admission and SQL, in
// microseconds per request (admit_us, sql_us).
class Halves {
 public:
  explicit Halves(benchmark::State& state) : state_(state) {}
  template <class Admit, class Sql>
  bool Run(Admit admit, Sql sql) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = admit();
    auto t1 = std::chrono::steady_clock::now();
    ok = ok && sql();
    admit_ += t1 - t0;
    sql_ += std::chrono::steady_clock::now() - t1;
    ++count_;
    return ok;
  }
  ~Halves() {
    if (count_ == 0) return;
    double per = 1e6 / static_cast<double>(count_ * state_.threads());
    state_.counters["admit_us"] = std::chrono::duration<double>(admit_).count() * per;
    state_.counters["sql_us"] = std::chrono::duration<double>(sql_).count() * per;
  }

 private:
  benchmark::State& state_;
  std::chrono::steady_clock::duration admit_{}, sql_{};
  int64_t count_ = 0;
};

// CPU seconds of the whole process (client, server and all their threads).
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Counts CPU time over a timed loop, from its first iteration (when every
// thread has started it) to its end, in microseconds per request of all
// threads: cpu_us for the whole process (with the rate it tells whether the
// two cores were busy), client_us for the benchmark's own threads (for
// Https: curl and the client's side of TLS; the rest is the server's).
class CpuMeter {
 public:
  explicit CpuMeter(benchmark::State& state) : state_(state) {}
  void Iteration() {
    if (thread_start_ >= 0) return;
    thread_start_ = ThreadCpu();
    if (state_.thread_index() == 0) process_start_ = ProcessCpu();
  }
  ~CpuMeter() {
    if (thread_start_ < 0) return;
    double requests = static_cast<double>(state_.iterations()) * state_.threads();
    state_.counters["client_us"] = (ThreadCpu() - thread_start_) * 1e6 / requests;
    if (process_start_ >= 0)
      state_.counters["cpu_us"] = (ProcessCpu() - process_start_) * 1e6 / requests;
  }

 private:
  benchmark::State& state_;
  double thread_start_ = -1;
  double process_start_ = -1;
};

enum class Way { kHttps, kHandler, kCeiling };

// Sends the signed requests one per iteration in the given way: over HTTPS
// on a kept-alive connection, to the handler in memory, or as the ceiling's
// admission followed by store (its SQL). answered checks each answer, the
// first one in full.
template <class Answered, class Store>
void Drive(benchmark::State& state, Way way, const std::vector<Signed>& requests, Answered answered,
           Store store, const char* refused) {
  World& w = World::Get();
  std::optional<Connection> conn;
  if (way == Way::kHttps) {
    conn.emplace(w);
    conn->Open();
  }
  Admission& admission = CeilingAdmission();
  std::string answer;
  size_t i = 0;
  Halves halves(state);
  CpuMeter cpu(state);
  for (auto _ : state) {
    cpu.Iteration();
    const Signed& s = requests[i++];
    bool ok = false;
    int status = 0;
    switch (way) {
      case Way::kHttps:
        status = conn->Do(s, answer);
        ok = answered(status, answer, i == 1);
        break;
      case Way::kHandler: {
        std::tie(status, answer) = Handle(*w.mail, s);
        ok = answered(status, answer, i == 1);
        break;
      }
      case Way::kCeiling:
        ok = halves.Run([&] { return admission.Admit(s).has_value(); }, store);
        break;
    }
    if (!ok) {
      // What went wrong, for the report: the status (0: the transfer
      // failed) and the answer's start.
      std::string why = std::string(refused) + ", request " + std::to_string(i) + ": status " +
                        std::to_string(status) + " " + answer.substr(0, 200);
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Send(benchmark::State& state, Way way) {
  World& w = World::Get();
  int from = state.thread_index() % 2;
  if (state.thread_index() == 0) w.EmptySendBoxes();
  auto requests = SignSends(from, static_cast<size_t>(state.range(0)), state.max_iterations);
  // What the ceiling stores: the letter as the handler would decode it.
  api::SendRequest letter;
  MustOk(api::FromJSON(requests.front().body, &letter), "letter");
  Drive(
      state, way, requests, SendAnswered,
      [&] { return CeilingInsert(w.db, letter.to, letter.passport, letter.body); }, "send refused");
}

// Sends into the box at its count limit: each evicts its oldest letter.
void SendFull(benchmark::State& state, Way way) {
  auto requests = SignSends(state.thread_index() % 2, static_cast<size_t>(state.range(0)),
                            state.max_iterations, kFull);
  Drive(
      state, way, requests, SendAnswered, [] { return false; }, "send refused");
}

// A page of the box whose letters have bodies of state.range(0) bytes.
void List(benchmark::State& state, Way way) {
  World& w = World::Get();
  int reader = static_cast<size_t>(state.range(0)) == kReaderBodies[0] ? 0 : 1;
  Drive(
      state, way, SignLists(reader, state.max_iterations), PageAnswered,
      [&] { return CeilingPage(w.db, kReaders[reader]); }, "listing refused");
}

// The transport alone: an unsigned request answered from memory (the
// discovery document), so only HTTP, TLS and the hand-over to the handler
// remain.
void Ping(benchmark::State& state, Way way) {
  World& w = World::Get();
  std::optional<Connection> conn;
  if (way == Way::kHttps) {
    conn.emplace(w);
    conn->Open();
  }
  const Signed ping{"GET", "/.well-known/ulvane", "", {}};
  std::string answer;
  CpuMeter cpu(state);
  for (auto _ : state) {
    cpu.Iteration();
    int status = way == Way::kHttps ? conn->Do(ping, answer) : Handle(*w.mail, ping).first;
    if (status != 200) {
      state.SkipWithError("discovery refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendHttps(benchmark::State& state) { Send(state, Way::kHttps); }
void BM_SendHandler(benchmark::State& state) { Send(state, Way::kHandler); }
void BM_SendCeiling(benchmark::State& state) { Send(state, Way::kCeiling); }
void BM_SendFullHttps(benchmark::State& state) { SendFull(state, Way::kHttps); }
void BM_SendFullHandler(benchmark::State& state) { SendFull(state, Way::kHandler); }
void BM_ListHttps(benchmark::State& state) { List(state, Way::kHttps); }
void BM_ListHandler(benchmark::State& state) { List(state, Way::kHandler); }
void BM_ListCeiling(benchmark::State& state) { List(state, Way::kCeiling); }

// Iterations are fixed (per thread) so that every way does the same work on
// the same database, and few enough that the signed times stay within the
// server's clock window. The 1 KiB sends run again with 8 clients (as many
// connections as the mail server's load test) and with 32, about the same
// 1200 letters in all.
#define SENDS(f)                                                                     \
  BENCHMARK(f)->Arg(1024)->Iterations(600)->Threads(kThreads)->UseRealTime()->Unit(  \
      benchmark::kMicrosecond);                                                      \
  BENCHMARK(f)->Arg(1024)->Iterations(150)->Threads(8)->UseRealTime()->Unit(         \
      benchmark::kMicrosecond);                                                      \
  BENCHMARK(f)->Arg(1024)->Iterations(38)->Threads(32)->UseRealTime()->Unit(         \
      benchmark::kMicrosecond);                                                      \
  BENCHMARK(f)->Arg(65536)->Iterations(200)->Threads(kThreads)->UseRealTime()->Unit( \
      benchmark::kMicrosecond)
#define LISTS(f)                       \
  BENCHMARK(f)                         \
      ->Arg(kReaderBodies[0])          \
      ->Iterations(60)                 \
      ->Threads(kThreads)              \
      ->UseRealTime()                  \
      ->Unit(benchmark::kMicrosecond); \
  BENCHMARK(f)                         \
      ->Arg(kReaderBodies[1])          \
      ->Iterations(60)                 \
      ->Threads(kThreads)              \
      ->UseRealTime()                  \
      ->Unit(benchmark::kMicrosecond)

SENDS(BM_SendHttps);
SENDS(BM_SendHandler);
SENDS(BM_SendCeiling);
BENCHMARK(BM_SendFullHttps)
    ->Arg(1024)
    ->Iterations(600)
    ->Threads(kThreads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendFullHandler)
    ->Arg(1024)
    ->Iterations(600)
    ->Threads(kThreads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
LISTS(BM_ListHttps);
LISTS(BM_ListHandler);
LISTS(BM_ListCeiling);

// ---- Sends while many letters expire ----

// A server that has just started over a database holding state.range(0)
// letters past their lifetime (about 1 KiB each, in one box): its first
// admitted request starts their expiry. Two threads send 1 KiB letters to
// each other through the handler until the letters are gone (at most
// kExpiryWait), then ten more each. Counters: the slowest send in
// milliseconds, the sends refused or failed, the seconds from the first send
// until the last expired letter was gone, and the log's size after the last
// send, in MiB. One run: the filling alone takes a while.
constexpr auto kExpiryWait = std::chrono::seconds(300);
constexpr int64_t kExpirySends = 4000;  // signed per thread beforehand; unused ones are left
const std::string kExpiring = "frank@example.org";

void BM_SendDuringExpiry(benchmark::State& state) {
  World& w = World::Get();
  const int expiring = static_cast<int>(state.range(0));
  std::string path = w.dir + "/expiry.db";
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    server::Database db = Must(server::Open(path), "open database");
    for (const keys::Secret& s : w.senders) World::AddBox(db, s);
    World::AddBox(db, Must(keys::Generate(kExpiring), "keys"));
    {
      auto lease = Must(db.Acquire(), "lease");
      auto limit = Must(
          lease->Prepare("INSERT INTO box_limits(address, max_letters) VALUES(?, ?)"), "prepare");
      Must(limit.Bind(kExpiring).Bind(int64_t{expiring}).Exec(), "box limit");
    }
    World::FillBox(db, kExpiring, w.passport, util::Bytes(768, 'b'), expiring,
                   UnixNow() - std::chrono::duration_cast<std::chrono::seconds>(kTTL).count() -
                       120);
    {
      // The fill's own log goes, so that what is left is the expiry's.
      auto lease = Must(db.Acquire(), "lease");
      MustOk(lease->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    }
    auto mail = server::New(std::make_unique<server::SqliteStore>(db), World::Config());
    // Signed after the server started, which refuses earlier requests.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<Signed> requests[2] = {SignSends(0, 1024, kExpirySends),
                                       SignSends(1, 1024, kExpirySends)};
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> gone{false};
    std::mutex mu;
    std::chrono::steady_clock::duration slowest{};
    int64_t failed = 0, sent = 0;
    std::string first_failure;
    auto sender = [&](int from) {
      int after = 0;  // sends after the letters were gone
      for (const Signed& s : requests[from]) {
        if (gone && ++after > 10) break;
        auto t0 = std::chrono::steady_clock::now();
        auto [status, body] = Handle(*mail, s);
        auto took = std::chrono::steady_clock::now() - t0;
        std::lock_guard lock(mu);
        ++sent;
        slowest = std::max(slowest, took);
        if (!SendAnswered(status, body, false)) {
          if (failed++ == 0) first_failure = std::to_string(status) + " " + body.substr(0, 200);
        }
      }
    };
    std::thread senders[2] = {std::thread(sender, 0), std::thread(sender, 1)};
    auto lease = Must(db.Acquire(), "lease");
    auto left = Must(lease->Prepare("SELECT letters FROM box_totals WHERE address = ?"), "prepare");
    double expiry_s = -1;
    while (std::chrono::steady_clock::now() - start < kExpiryWait) {
      left.Reset().Bind(kExpiring);
      if (!Must(left.Step(), "totals") || left.Int(0) == 0) {
        expiry_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        break;
      }
      left.Reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    left.Reset();
    gone = true;
    for (std::thread& t : senders) t.join();
    state.PauseTiming();
    std::error_code ec;
    auto wal = std::filesystem::file_size(path + "-wal", ec);
    state.counters["slowest_ms"] =
        std::chrono::duration<double, std::milli>(slowest).count();
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["expiry_s"] = expiry_s;
    state.counters["wal_mib"] = ec ? 0 : static_cast<double>(wal) / (1 << 20);
    if (failed > 0) std::fprintf(stderr, "first failed send: %s\n", first_failure.c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SendDuringExpiry)
    ->Arg(300000)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The wire: the bytes of a listing's answer, taken from memory and sent over
// the same HTTPS connection to the same client. A listing over HTTPS can go
// no faster than this.
void BM_WireHttps(benchmark::State& state) {
  World& w = World::Get();
  Connection conn(w);
  conn.Open();
  const Signed wire{"GET", std::string(kWirePath), "", {}};
  std::string answer;
  CpuMeter cpu(state);
  bool first = true;
  for (auto _ : state) {
    cpu.Iteration();
    int status = conn.Do(wire, answer);
    if (!PageAnswered(status, answer, first)) {
      state.SkipWithError(("page refused: status " + std::to_string(status)).c_str());
      break;
    }
    first = false;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireHttps)
    ->Iterations(60)
    ->Threads(kThreads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PingHttps(benchmark::State& state) { Ping(state, Way::kHttps); }
void BM_PingHandler(benchmark::State& state) { Ping(state, Way::kHandler); }
BENCHMARK(BM_PingHttps)
    ->Iterations(2000)
    ->Threads(kThreads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingHandler)
    ->Iterations(20000)
    ->Threads(kThreads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- The summary ----

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// The console report, keeping each run's rate for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.run_name.function_name.substr(3);  // without "BM_"
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      if (run.threads != kThreads) name += "/x" + std::to_string(run.threads);
      for (const auto& [counter, value] : run.counters) {
        if (counter == "items_per_second") rates_[name].push_back(value.value);
        if (counter == "cpu_us") cpu_[name].push_back(value.value);
        if (counter == "client_us") client_[name].push_back(value.value);
        if (counter == "admit_us") admit_[name].push_back(value.value);
        if (counter == "sql_us") sql_[name].push_back(value.value);
        if (name.starts_with("SendDuringExpiry")) expiry_[name][counter] = value.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Summary(const std::string& load_before) const {
    std::printf(
        "\nMedians over the repetitions: requests per second (lowest .. highest), and the "
        "process's CPU microseconds per request (2 cores give at most 2e6/rate), of which the "
        "client threads' (curl and the client's TLS for Https)\n");
    for (const auto& [name, rates] : rates_) {
      auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
      std::printf("  %-18s %9.1f  (%9.1f .. %9.1f)  %7.0f us CPU, client %6.0f", name.c_str(),
                  Median(rates_, name), *lo, *hi, Median(cpu_, name), Median(client_, name));
      if (admit_.contains(name))
        std::printf("; wall: admission %.0f us, SQL %.0f us", Median(admit_, name),
                    Median(sql_, name));
      std::printf("\n");
    }
    std::printf("\n%-11s %10s %10s %10s %15s %15s\n", "", "Https", "Handler", "Ceiling",
                "Https/Ceiling", "Https/Handler");
    for (const auto& [label, pattern] :
         {std::pair<std::string, std::string>{"send 1K", "Send%s/1024"},
          {"send 1K x8", "Send%s/1024/x8"},
          {"send 1K x32", "Send%s/1024/x32"},
          {"send 64K", "Send%s/65536"},
          {"list 500", "List%s/2048"},
          {"list 64K", "List%s/65536"}}) {
      auto rate = [&, pattern = pattern](const char* way) {
        char name[64];
        std::snprintf(name, sizeof name, pattern.c_str(), way);
        return Median(rates_, name);
      };
      double https = rate("Https"), handler = rate("Handler"), ceiling = rate("Ceiling");
      std::printf("%-11s %10.1f %10.1f %10.1f %15.2f %15.2f\n", label.c_str(), https, handler,
                  ceiling, ceiling > 0 ? https / ceiling : 0.0,
                  handler > 0 ? https / handler : 0.0);
    }
    for (const char* way : {"Https", "Handler"}) {
      double full = Median(rates_, std::string("SendFull") + way + "/1024"),
             room = Median(rates_, std::string("Send") + way + "/1024");
      if (full > 0 && room > 0)
        std::printf(
            "\nsend 1K into a box at its limit of %d letters / into a box with room, %s: "
            "%.2f",
            kFullLetters, way, full / room);
    }
    std::printf("\n");
    for (const auto& [name, c] : expiry_) {
      auto at = [&c = c](const char* counter) {
        auto it = c.find(counter);
        return it == c.end() ? 0.0 : it->second;
      };
      std::printf(
          "\nsends of 1K from 2 threads while %s letters expire: slowest %.0f ms, failed %.0f "
          "of %.0f, all gone after %.1f s, -wal then %.1f MiB\n",
          name.substr(name.find('/') + 1, name.find("/x") - name.find('/') - 1).c_str(),
          at("slowest_ms"), at("failed"), at("sent"),
          at("expiry_s"), at("wal_mib"));
    }
    double wire = Median(rates_, "WireHttps"), list = Median(rates_, "ListHttps/2048");
    if (wire > 0)
      std::printf("\nlist 500 over HTTPS / the same bytes from memory over HTTPS: %.2f\n",
                  list / wire);
    std::printf("\nDatabase in %s. Load average before: %s, after: %s\n", Parent().c_str(),
                load_before.c_str(), LoadAverage().c_str());
  }

 private:
  using Series = std::map<std::string, std::vector<double>>;

  // 0 when there is no figure.
  static double Median(const Series& series, const std::string& name) {
    auto it = series.find(name);
    if (it == series.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  Series rates_, cpu_, client_, admit_, sql_;
  std::map<std::string, std::map<std::string, double>> expiry_;
};

}  // namespace

int main(int argc, char** argv) {
  // Each result goes out as it comes, so that nothing is lost if the run ends early.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Defaults that a command-line flag can override (the later one counts).
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  std::string load_before = LoadAverage();
  benchmark::AddCustomContext("load_average", load_before);
  World& world = World::Get();
  world.page = Handle(*world.mail, SignLists(0, 1).front()).second;
  CeilingAdmission();  // its start time, like the server's, precedes every signature
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  collector.Summary(load_before);
  World& w = World::Get();
  w.https->Close();
  w.serving.join();
  std::filesystem::remove_all(w.dir);
  benchmark::Shutdown();
  return 0;
}
