// Mail server throughput on this machine, on each store back end (SQLite
// and PostgreSQL), three ways for each request kind:
//
//   Https      the real server in this process behind our HTTPS server (TLS
//              1.3, X25519MLKEM768), one keep-alive connection per client
//              thread, requests signed with the box's keys as the client
//              signs them;
//   Handler    the same requests handed to the server's handler in memory:
//              routing, admission, JSON and the store, no HTTP and no TLS;
//   Ceiling    only the admission's work (the stored key looked up and
//              parsed, both signatures checked, clock window, start time,
//              nonce store, body hash, expiry check) and the operation's
//              statements, done directly: the most the server could do if
//              HTTP, TLS, routing and JSON cost nothing. On SQLite these are
//              the statements themselves; on PostgreSQL the store's own
//              operation, which runs nothing but its statements.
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
// would). Those go into the two shared boxes; "SendApart" sends the same letters from 2, 8 and 32
// boxes each to a box of its own (sender i to box i + 1), so that no two senders wait on one
// box. The HTTPS client is libcurl set up as the mail client's, keeping its connection.
// Ping, an unsigned request answered from memory, shows the transport's own
// cost per request.
//
// Every benchmark but Wire and Ping runs once on each back end ("/sqlite/",
// "/pg/" in its name), each with a server of its own over the same boxes and
// letters. The SQLite database lies in /tmp, or in the directory
// ULVANE_BENCH_DIR names. The PostgreSQL rows run on the cluster ULVANE_TEST_PG
// names, else on one the program starts beside the SQLite files
// (tests/support/pg_cluster) and stops at its end; without one they are
// skipped with the reason. The program ends with a summary: the median of each benchmark's rate
// over its repetitions (5 by default, interleaved at random so that a change of load on the shared
// machine spreads over all of them) with the process's CPU time per request, the ratios
// Https/Ceiling and Https/Handler, PostgreSQL against SQLite for each row, and the load average
// before and after.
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
#include "server/store.h"
#include "support/backend.h"
#include "support/process.h"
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
// Boxes kept at their count limit: every letter sent to one evicts one.
// Each of the two sending threads writes to its own, as it does to a box
// with room, so that the two rows differ in the eviction alone (on
// PostgreSQL, senders to one box wait for each other's commit).
const std::string kFull[2] = {"erin@example.org", "grace@example.org"};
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

// The --db-connections of the servers: ULVANE_BENCH_DB_CONNECTIONS, else the
// default (8).
int DbConnections() {
  const char* n = std::getenv("ULVANE_BENCH_DB_CONNECTIONS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : server::kDefaultConnections;
}

// Where the SQLite database goes, and the PostgreSQL cluster the program
// starts: ULVANE_BENCH_DIR, else /tmp. Every commit of a send waits for the
// disk to flush; on a shared machine that time swings widely, and a directory
// in memory (/dev/shm) leaves only the work.
std::string Parent() {
  const char* dir = std::getenv("ULVANE_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

enum class Backend { kSqlite, kPostgres };

// ---- The PostgreSQL cluster ----

// The cluster of the PostgreSQL rows: the one ULVANE_TEST_PG names, else one
// started here on first use, in the folder of the SQLite files so that both
// back ends write to the same disk. Each database is a schema of its own.
class Cluster {
 public:
  static Cluster& Get() {
    static Cluster* cluster = new Cluster();
    return *cluster;
  }

  // The URL of a new, empty schema named after name; why not when there is
  // no cluster.
  util::Result<std::string> Fresh(const std::string& name) {
    std::lock_guard lock(mu_);
    if (!url_) url_ = Start();
    if (!*url_) return util::Fail(url_->error());
    std::string schema = Schema(name);
    if (auto st = testing_support::RunSql(**url_, "CREATE SCHEMA " + schema); !st)
      return util::Fail(st.error());
    return **url_ + ((*url_)->find('?') == std::string::npos ? "?" : "&") +
           "options=-csearch_path%3D" + schema;
  }

  // Drops a schema Fresh made, with everything in it.
  void Drop(const std::string& name) {
    std::lock_guard lock(mu_);
    if (!url_ || !*url_) return;
    MustOk(testing_support::RunSql(**url_, "DROP SCHEMA " + Schema(name) + " CASCADE"),
           "drop schema");
  }

  // Stops the cluster started here; one of ULVANE_TEST_PG stays, without
  // the schemas made here.
  void Stop() {
    std::lock_guard lock(mu_);
    if (!dir_.empty()) {
      auto stopped = testing_support::RunProcess({Script(), "stop", dir_});
      if (stopped.status != 0) std::fprintf(stderr, "pg_cluster stop: %s", stopped.err.c_str());
      dir_.clear();
      return;
    }
    if (!url_ || !*url_) return;
    auto dropped = testing_support::RunSql(
        **url_,
        "DO $$ DECLARE s text; BEGIN FOR s IN SELECT nspname FROM pg_namespace WHERE "
        "nspname LIKE '" +
            Schema("%") + "' LOOP EXECUTE format('DROP SCHEMA %I CASCADE', s); END LOOP; END $$");
    if (!dropped) std::fprintf(stderr, "%s\n", dropped.error().Message().c_str());
  }

 private:
  // The schemas of this process are bench_<pid>_<name>.
  static std::string Schema(const std::string& name) {
    return "bench_" + std::to_string(getpid()) + "_" + name;
  }

  static std::string Script() {
    return std::string(ULVANE_SOURCE_DIR) + "/tests/support/pg_cluster";
  }

  util::Result<std::string> Start() {
    if (const char* url = std::getenv("ULVANE_TEST_PG"); url && *url) return std::string(url);
    dir_ = Parent() + "/ulvane-pg-bench-" + std::to_string(getpid());
    auto started = testing_support::RunProcess({Script(), "start", dir_});
    if (started.status != 0) return util::Fail("pg_cluster start failed: " + started.err);
    std::string url = "postgresql:///postgres?host=" + dir_ + "&user=ulvane";
    // Without PostgreSQL's programs the script succeeds and says why.
    if (auto st = testing_support::RunSql(url, "SELECT 1"); !st)
      return util::Fail(started.out + st.error().Message());
    return url;
  }

  std::mutex mu_;
  std::optional<util::Result<std::string>> url_;  // nullopt: not tried yet
  std::string dir_;                               // of the cluster started here
};

// ---- Seeding through the store ----

// Registers the box of key.
void AddBox(server::Store& store, const keys::Secret& key) {
  MustOk(store.InsertBox(key.Address(), key.Public().String(), 0), "insert box");
}

// Puts n letters with this body into box, received at received: the first
// sent through the store, the others copied from it by one statement that
// both back ends take (sending each would take minutes on PostgreSQL, a
// flush per letter).
void FillBox(server::Store& store, const std::string& db, const std::string& box,
             const util::Bytes& passport, const util::Bytes& body, int n, int64_t received) {
  server::Defaults room{.box_limit = int64_t{1} << 40, .box_letters = int64_t{1} << 40};
  int64_t id = Must(store.Send(
                        box, passport, body, static_cast<int64_t>(passport.size() + body.size()),
                        [received] { return received; }, room),
                    "send");
  MustOk(testing_support::RunSql(
             db,
             "WITH RECURSIVE copies(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM copies "
             "WHERE i < " +
                 std::to_string(n - 1) +
                 ") INSERT INTO letters(recipient, passport, body, state, size, received) "
                 "SELECT l.recipient, l.passport, l.body, l.state, l.size, l.received "
                 "FROM letters l, copies WHERE l.id = " +
                 std::to_string(id)),
         "copy letters");
}

// The letters of box as the store counts them.
int64_t LettersIn(server::Store& store, const std::string& box) {
  for (const server::BoxRow& row : Must(store.ListBoxes(), "list boxes"))
    if (row.address == box) return row.letters;
  return 0;
}

// ---- The admission of the ceiling ----

// The admission steps of the server on a request already in memory: the
// stored key looked up and parsed, the signatures, the clock window, the start
// time, the nonce store with its sweep, the body hash and the once-a-minute
// expiry. Returns the admitted address.
class Admission {
 public:
  explicit Admission(server::Store& store) : store_(store), start_(UnixNow()) {}

  std::optional<std::string> Admit(const Signed& s) {
    keys::Request view{s.method, s.target, s.headers};
    std::string address(view.Header(keys::kAddressHeader));
    auto key_text = store_.BoxKey(address);
    if (!key_text || !*key_text) return std::nullopt;
    auto key = keys::ParsePublic(**key_text);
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
    Must(store_.Expire(now - kTTL.count(), {}), "expiry");
  }

  server::Store& store_;
  const int64_t start_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> nonces_;
  int64_t last_purge_ = 0;
  int64_t last_clean_ = 0;
};

// ---- The servers ----

// The boxes of the SendApart rows: as many as its most senders.
constexpr int kApart = 32;

// One mail server on one back end, alive for the whole program, with all the
// boxes: alice and bob send to each other, carol's and dave's boxes hold the
// letters that are listed, erin's and grace's are full, and the apart boxes send each to
// the next.
struct Site {
  Backend backend;
  std::string db;                          // the path or URL
  server::Store* store = nullptr;          // the server's
  std::optional<server::Database> sqlite;  // the same file, for the ceiling's statements
  std::unique_ptr<server::Server> mail;
  std::unique_ptr<net::Server> https;
  std::thread serving;
  std::unique_ptr<Admission> admission;  // the ceiling's

  std::string Url() const { return "https://localhost:" + std::to_string(https->Port()); }

  // Empties the sending boxes, so that every repetition of a send benchmark
  // starts from the same database.
  void EmptySendBoxes(const std::vector<keys::Secret>& senders,
                      const std::vector<keys::Secret>& apart) {
    for (const auto* keys : {&senders, &apart})
      for (const keys::Secret& key : *keys)
        Must(store->DeleteLetters(key.Address(), false), "delete letters");
  }
};

struct World {
  std::string dir;
  std::vector<keys::Secret> senders;
  std::vector<keys::Secret> readers;
  std::vector<keys::Secret> apart;
  std::vector<keys::Secret> full;
  util::Bytes passport;  // a sealed letter's passport, for the listed letters
  std::string page;      // a listing's answer, as the handler wrote it
  std::once_flag made[2];
  std::optional<util::Result<Site*>> sites[2];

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
    auto* w = new World{.dir = dir};
    for (const std::string& a : kBoxes) w->senders.push_back(Must(keys::Generate(a), "keys"));
    for (const std::string& a : kReaders) w->readers.push_back(Must(keys::Generate(a), "keys"));
    for (const std::string& a : kFull) w->full.push_back(Must(keys::Generate(a), "keys"));
    for (int i = 0; i < kApart; ++i)
      w->apart.push_back(
          Must(keys::Generate("apart" + std::to_string(i) + "@example.org"), "keys"));
    seal::Passport p;
    p.from = kBoxes[0];
    p.to = kReaders[0];
    p.date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    p.subject = "Отчёт за неделю";
    p.project = "ulvane";
    p.action = std::string(seal::kActions[0]);
    w->passport =
        Must(seal::SealLetter(w->senders[0], w->readers[0].Public(), "text", p), "seal").passport;
    return w;
  }

  // The server on backend, made on first use; why not when there is none.
  util::Result<Site*> At(Backend backend) {
    int i = static_cast<int>(backend);
    std::call_once(made[i], [&] { sites[i] = MakeSite(backend); });
    return *sites[i];
  }

  // The servers made so far.
  std::vector<Site*> Sites() {
    std::vector<Site*> out;
    for (int i = 0; i < 2; ++i)
      if (sites[i] && *sites[i]) out.push_back(**sites[i]);
    return out;
  }

  util::Result<Site*> MakeSite(Backend backend) {
    std::string db = dir + "/mail.db";
    if (backend == Backend::kPostgres) {
      auto url = Cluster::Get().Fresh("mail");
      if (!url) return util::Fail(url.error());
      db = *url;
    }
    auto opened = server::OpenStore(db, true, DbConnections());
    if (!opened) return util::Fail(opened.error());
    auto* site = new Site{.backend = backend, .db = db, .store = opened->get()};
    server::Store& store = *site->store;
    for (const auto* keys : {&senders, &readers, &apart, &full})
      for (const keys::Secret& key : *keys) AddBox(store, key);
    for (int r = 0; r < 2; ++r)
      FillBox(store, db, kReaders[r], passport, util::Bytes(kReaderBodies[r], 'b'), kPage + 100,
              UnixNow());
    for (const std::string& box : kFull) {
      FillBox(store, db, box, passport, util::Bytes(768, 'b'), kFullLetters, UnixNow());
      MustOk(store.SetLimits(box, {.max_letters = kFullLetters}), "box limit");
    }
    if (backend == Backend::kSqlite) site->sqlite = Must(server::Open(db), "open database");
    site->admission = std::make_unique<Admission>(store);
    site->mail = server::New(std::move(*opened), Config());

    auto cert = Must(net::Certificate::Load(dir + "/leaf.pem", dir + "/leaf.key"), "certificate");
    std::shared_ptr<const net::Certificate> leaf = std::move(cert);
    net::ServerOptions options;
    // The mail server's routes, and one of the bench's own: a listing page's
    // bytes from memory (see Wire).
    options.handler = [this, mail = site->mail->AsHandler()](net::Request& q, net::Response& r) {
      if (q.Target() != kWirePath) return mail(q, r);
      r.SetHeader("Content-Type", "application/json");
      r.body = page;
    };
    options.body_limit = kRequestLimit;
    options.tls = net::TlsOptions{.certificate = [leaf](std::string_view) {
      return util::Result<std::shared_ptr<const net::Certificate>>(leaf);
    }};
    site->https = Must(net::Server::Listen("127.0.0.1:0", std::move(options)), "listen");
    site->serving = std::thread([site] { (void)site->https->Serve(); });
    return site;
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
};

// The server on the benchmark's back end; nullptr after skipping the
// benchmark with the reason when there is none.
Site* SiteFor(benchmark::State& state, Backend backend) {
  auto site = World::Get().At(backend);
  if (site) return *site;
  state.SkipWithError(site.error().Message().c_str());
  return nullptr;
}

// Signed sends of letters of the given size from the box of key to box to.
std::vector<Signed> SignSends(const keys::Secret& from, const std::string& to, size_t letter,
                              int64_t n) {
  util::Bytes passport = util::RandomBytes(letter / 4),
              body = util::RandomBytes(letter - letter / 4);
  std::string json = api::ToJSON(api::SendRequest{to, passport, body});
  std::vector<Signed> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back(Sign(from, "POST", "/api/letters", json));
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
  Connection(const World& w, const Site& site) : curl_(curl_easy_init()), base_(site.Url()) {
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

// The ceiling's send on the site's back end: on SQLite the statements above,
// committed alone; on PostgreSQL the store's send, which is its statements
// and nothing else.
bool CeilingSend(Site& site, const std::string& to, util::ByteView passport, util::ByteView body) {
  if (site.sqlite) return CeilingInsert(*site.sqlite, to, passport, body);
  server::Defaults d{.box_limit = World::Config().box_limit,
                     .box_letters = World::Config().box_letters};
  return site.store
      ->Send(to, passport, body, static_cast<int64_t>(passport.size() + body.size()), UnixNow, d)
      .has_value();
}

// The ceiling's page on the site's back end, the same way.
bool CeilingList(Site& site, const std::string& box) {
  if (site.sqlite) return CeilingPage(*site.sqlite, box);
  size_t letters = 0;
  auto next =
      site.store->ListPage(box, "new", std::numeric_limits<int64_t>::max(),
                           UnixNow() - kTTL.count(), [&](const server::LetterView&) { ++letters; });
  return next && *next && letters == kPage;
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

// Sends the signed requests one per iteration in the given way to the
// site's server: over HTTPS on a kept-alive connection, to the handler in
// memory, or as the ceiling's admission followed by store (its statements).
// answered checks each answer, the first one in full.
template <class Answered, class Store>
void Drive(benchmark::State& state, Site& site, Way way, const std::vector<Signed>& requests,
           Answered answered, Store store, const char* refused) {
  std::optional<Connection> conn;
  if (way == Way::kHttps) {
    conn.emplace(World::Get(), site);
    conn->Open();
  }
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
        std::tie(status, answer) = Handle(*site.mail, s);
        ok = answered(status, answer, i == 1);
        break;
      }
      case Way::kCeiling:
        ok = halves.Run([&] { return site.admission->Admit(s).has_value(); }, store);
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

// Drives the signed sends, the ceiling storing the letter as the handler
// would decode it.
void DriveSends(benchmark::State& state, Site& site, Way way, const std::vector<Signed>& requests) {
  api::SendRequest letter;
  MustOk(api::FromJSON(requests.front().body, &letter), "letter");
  Drive(
      state, site, way, requests, SendAnswered,
      [&] { return CeilingSend(site, letter.to, letter.passport, letter.body); }, "send refused");
}

// Sends between the two shared boxes.
void Send(benchmark::State& state, Way way, Backend backend) {
  World& w = World::Get();
  Site* site = SiteFor(state, backend);
  if (site == nullptr) return;
  int from = state.thread_index() % 2;
  if (state.thread_index() == 0) site->EmptySendBoxes(w.senders, w.apart);
  DriveSends(state, *site, way,
             SignSends(w.senders[from], kBoxes[1 - from], static_cast<size_t>(state.range(0)),
                       state.max_iterations));
}

// Sends from each thread's box to a box of its own: thread i writes to box
// i + 1 (modulo the threads), so that no two threads write to one box.
void SendApart(benchmark::State& state, Way way, Backend backend) {
  World& w = World::Get();
  Site* site = SiteFor(state, backend);
  if (site == nullptr) return;
  if (state.thread_index() == 0) site->EmptySendBoxes(w.senders, w.apart);
  int from = state.thread_index(), to = (from + 1) % state.threads();
  DriveSends(state, *site, way,
             SignSends(w.apart[from], w.apart[to].Address(), static_cast<size_t>(state.range(0)),
                       state.max_iterations));
}

// Sends into the boxes at their count limit, each thread to its own: each
// letter evicts its box's oldest.
void SendFull(benchmark::State& state, Way way, Backend backend) {
  World& w = World::Get();
  Site* site = SiteFor(state, backend);
  if (site == nullptr) return;
  int from = state.thread_index() % 2;
  auto requests = SignSends(w.senders[from], kFull[1 - from], static_cast<size_t>(state.range(0)),
                            state.max_iterations);
  Drive(
      state, *site, way, requests, SendAnswered, [] { return false; }, "send refused");
}

// A page of the box whose letters have bodies of state.range(0) bytes.
void List(benchmark::State& state, Way way, Backend backend) {
  Site* site = SiteFor(state, backend);
  if (site == nullptr) return;
  int reader = static_cast<size_t>(state.range(0)) == kReaderBodies[0] ? 0 : 1;
  Drive(
      state, *site, way, SignLists(reader, state.max_iterations), PageAnswered,
      [&] { return CeilingList(*site, kReaders[reader]); }, "listing refused");
}

// A signed read that finds next to nothing (the notes of a box that has
// none), through the handler: what a request costs beyond its work, the
// store's check of its nonce included (on PostgreSQL a committed insert,
// so a flush of the log, per request).
void ReadNotes(benchmark::State& state, Backend backend) {
  World& w = World::Get();
  Site* site = SiteFor(state, backend);
  if (site == nullptr) return;
  const keys::Secret& reader = w.readers[static_cast<size_t>(state.thread_index()) % 2];
  std::vector<Signed> reads;
  reads.reserve(static_cast<size_t>(state.max_iterations));
  for (int64_t i = 0; i < state.max_iterations; ++i)
    reads.push_back(Sign(reader, "GET", "/api/notes", ""));
  size_t i = 0;
  CpuMeter cpu(state);
  for (auto _ : state) {
    cpu.Iteration();
    auto [status, answer] = Handle(*site->mail, reads[i++]);
    if (status != 200) {
      state.SkipWithError(("notes refused: " + std::to_string(status) + " " + answer).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The transport alone: an unsigned request answered from memory (the
// discovery document), so only HTTP, TLS and the hand-over to the handler
// remain.
void Ping(benchmark::State& state, Way way) {
  World& w = World::Get();
  Site* site = SiteFor(state, Backend::kSqlite);
  std::optional<Connection> conn;
  if (way == Way::kHttps) {
    conn.emplace(w, *site);
    conn->Open();
  }
  const Signed ping{"GET", "/.well-known/ulvane", "", {}};
  std::string answer;
  CpuMeter cpu(state);
  for (auto _ : state) {
    cpu.Iteration();
    int status = way == Way::kHttps ? conn->Do(ping, answer) : Handle(*site->mail, ping).first;
    if (status != 200) {
      state.SkipWithError("discovery refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendHttps(benchmark::State& state, Backend b) { Send(state, Way::kHttps, b); }
void BM_SendHandler(benchmark::State& state, Backend b) { Send(state, Way::kHandler, b); }
void BM_SendCeiling(benchmark::State& state, Backend b) { Send(state, Way::kCeiling, b); }
void BM_SendApartHttps(benchmark::State& state, Backend b) { SendApart(state, Way::kHttps, b); }
void BM_SendApartHandler(benchmark::State& state, Backend b) { SendApart(state, Way::kHandler, b); }
void BM_SendApartCeiling(benchmark::State& state, Backend b) { SendApart(state, Way::kCeiling, b); }
void BM_SendFullHttps(benchmark::State& state, Backend b) { SendFull(state, Way::kHttps, b); }
void BM_SendFullHandler(benchmark::State& state, Backend b) { SendFull(state, Way::kHandler, b); }
void BM_ListHttps(benchmark::State& state, Backend b) { List(state, Way::kHttps, b); }
void BM_ReadNotesHandler(benchmark::State& state, Backend b) { ReadNotes(state, b); }
void BM_ListHandler(benchmark::State& state, Backend b) { List(state, Way::kHandler, b); }
void BM_ListCeiling(benchmark::State& state, Backend b) { List(state, Way::kCeiling, b); }

// Iterations are fixed (per thread) so that every way does the same work on
// the same database, and few enough that the signed times stay within the
// server's clock window. The 1 KiB sends run again with 8 clients (as many
// connections as the mail server's load test) and with 32, about the same
// 1200 letters in all. Each row runs on both back ends.
#define ON_BOTH(rows, f)             \
  rows(f, sqlite, Backend::kSqlite); \
  rows(f, pg, Backend::kPostgres)
#define TIMED(b) b->UseRealTime()->Unit(benchmark::kMicrosecond)
#define MANY_1K(f, name, b)                                                            \
  TIMED(BENCHMARK_CAPTURE(f, name, b)->Arg(1024)->Iterations(600)->Threads(kThreads)); \
  TIMED(BENCHMARK_CAPTURE(f, name, b)->Arg(1024)->Iterations(150)->Threads(8));        \
  TIMED(BENCHMARK_CAPTURE(f, name, b)->Arg(1024)->Iterations(38)->Threads(32))
#define SENDS(f, name, b) \
  MANY_1K(f, name, b);    \
  TIMED(BENCHMARK_CAPTURE(f, name, b)->Arg(65536)->Iterations(200)->Threads(kThreads))
#define FULL(f, name, b) \
  TIMED(BENCHMARK_CAPTURE(f, name, b)->Arg(1024)->Iterations(600)->Threads(kThreads))
#define LISTS(f, name, b)                                                                         \
  TIMED(BENCHMARK_CAPTURE(f, name, b)->Arg(kReaderBodies[0])->Iterations(60)->Threads(kThreads)); \
  TIMED(BENCHMARK_CAPTURE(f, name, b)->Arg(kReaderBodies[1])->Iterations(60)->Threads(kThreads))

ON_BOTH(SENDS, BM_SendHttps);
ON_BOTH(SENDS, BM_SendHandler);
ON_BOTH(SENDS, BM_SendCeiling);
ON_BOTH(MANY_1K, BM_SendApartHttps);
ON_BOTH(MANY_1K, BM_SendApartHandler);
ON_BOTH(MANY_1K, BM_SendApartCeiling);
ON_BOTH(FULL, BM_SendFullHttps);
ON_BOTH(FULL, BM_SendFullHandler);
ON_BOTH(LISTS, BM_ListHttps);
#define READS(f, name, b) \
  TIMED(BENCHMARK_CAPTURE(f, name, b)->Iterations(200)->Threads(8))
ON_BOTH(READS, BM_ReadNotesHandler);
ON_BOTH(LISTS, BM_ListHandler);
ON_BOTH(LISTS, BM_ListCeiling);

// ---- Sends while many letters expire ----

// A server that has just started over a database holding state.range(0)
// letters past their lifetime (about 1 KiB each, in one box): its first
// admitted request starts their expiry. Two threads send 1 KiB letters to
// each other through the handler until the letters are gone (at most
// kExpiryWait), then ten more each. Counters: the slowest send in
// milliseconds, the sends refused or failed, the seconds from the first send
// until the last expired letter was gone, and the log written meanwhile, in
// MiB (SQLite: the -wal file's size after the last send, emptied after the
// fill; PostgreSQL: the WAL written from a checkpoint after the fill to the
// last send). One run: the filling alone takes a while.
constexpr auto kExpiryWait = std::chrono::seconds(300);
constexpr int64_t kExpirySends = 4000;  // signed per thread beforehand; unused ones are left
const std::string kExpiring = "frank@example.org";

// A new database for one run of the expiry on backend: a file in the
// program's folder, or a schema of its own.
util::Result<std::string> ExpiryDatabase(Backend backend) {
  if (backend == Backend::kPostgres) return Cluster::Get().Fresh("expiry");
  std::string path = World::Get().dir + "/expiry.db";
  for (const char* suffix : {"", "-wal", "-shm", ".numbers"})
    std::filesystem::remove(path + suffix);
  return path;
}

// The log written so far, in bytes, as the expiry counts it (above).
int64_t LogBytes(Backend backend, const std::string& db) {
  if (backend == Backend::kPostgres)
    return Must(testing_support::QueryInt(
                    db, "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint"),
                "log position");
  std::error_code ec;
  auto wal = std::filesystem::file_size(db + "-wal", ec);
  return ec ? 0 : static_cast<int64_t>(wal);
}

void BM_SendDuringExpiry(benchmark::State& state, Backend backend) {
  World& w = World::Get();
  const int expiring = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto db = ExpiryDatabase(backend);
    if (!db) {
      state.SkipWithError(db.error().Message().c_str());
      state.ResumeTiming();
      break;
    }
    auto opened = Must(server::OpenStore(*db, true), "open database");
    server::Store& store = *opened;
    for (const keys::Secret& s : w.senders) AddBox(store, s);
    AddBox(store, Must(keys::Generate(kExpiring), "keys"));
    FillBox(store, *db, kExpiring, w.passport, util::Bytes(768, 'b'), expiring,
            UnixNow() - std::chrono::duration_cast<std::chrono::seconds>(kTTL).count() - 120);
    MustOk(store.SetLimits(kExpiring, {.max_letters = expiring}), "box limit");
    // The fill's own log goes, so that what is counted is the expiry's.
    MustOk(
        testing_support::RunSql(
            *db, backend == Backend::kPostgres ? "CHECKPOINT" : "PRAGMA wal_checkpoint(TRUNCATE)"),
        "checkpoint");
    int64_t log_before = backend == Backend::kPostgres ? LogBytes(backend, *db) : 0;
    auto mail = server::New(std::move(opened), World::Config());
    // Signed after the server started, which refuses earlier requests.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<Signed> requests[2] = {SignSends(w.senders[0], kBoxes[1], 1024, kExpirySends),
                                       SignSends(w.senders[1], kBoxes[0], 1024, kExpirySends)};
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
    double expiry_s = -1;
    while (std::chrono::steady_clock::now() - start < kExpiryWait) {
      if (LettersIn(store, kExpiring) == 0) {
        expiry_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    gone = true;
    for (std::thread& t : senders) t.join();
    state.PauseTiming();
    int64_t log = LogBytes(backend, *db) - log_before;
    state.counters["slowest_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["expiry_s"] = expiry_s;
    state.counters["wal_mib"] = static_cast<double>(log) / (1 << 20);
    if (failed > 0) std::fprintf(stderr, "first failed send: %s\n", first_failure.c_str());
    mail.reset();
    if (backend == Backend::kPostgres) Cluster::Get().Drop("expiry");
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_SendDuringExpiry, sqlite, Backend::kSqlite)
    ->Arg(300000)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SendDuringExpiry, pg, Backend::kPostgres)
    ->Arg(300000)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The wire: the bytes of a listing's answer, taken from memory and sent over
// the same HTTPS connection to the same client. A listing over HTTPS can go
// no faster than this.
void BM_WireHttps(benchmark::State& state) {
  Connection conn(World::Get(), *SiteFor(state, Backend::kSqlite));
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
      std::printf("  %-30s %9.1f  (%9.1f .. %9.1f)  %7.0f us CPU, client %6.0f", name.c_str(),
                  Median(rates_, name), *lo, *hi, Median(cpu_, name), Median(client_, name));
      if (admit_.contains(name))
        std::printf("; wall: admission %.0f us, SQL %.0f us", Median(admit_, name),
                    Median(sql_, name));
      std::printf("\n");
    }
    for (const char* backend : {"sqlite", "pg"}) Ways(backend);
    Backends();
    for (const char* backend : {"sqlite", "pg"}) {
      for (const char* way : {"Https", "Handler"}) {
        double full = Rate("SendFull%s/%s/1024", way, backend),
               room = Rate("Send%s/%s/1024", way, backend);
        if (full > 0 && room > 0)
          std::printf(
              "\nsend 1K into boxes at their limit of %d letters / into boxes with room, %s, %s: "
              "%.2f",
              kFullLetters, way, backend, full / room);
      }
    }
    std::printf("\n");
    for (const auto& [name, c] : expiry_) {
      auto at = [&c = c](const char* counter) {
        auto it = c.find(counter);
        return it == c.end() ? 0.0 : it->second;
      };
      // name: SendDuringExpiry/<back end>/<letters>/x1
      std::string what = name.substr(name.find('/') + 1);
      std::printf(
          "\nsends of 1K from 2 threads while letters expire (%s): slowest %.0f ms, failed %.0f "
          "of %.0f, all gone after %.1f s, log %.1f MiB\n",
          what.substr(0, what.find("/x")).c_str(), at("slowest_ms"), at("failed"), at("sent"),
          at("expiry_s"), at("wal_mib"));
    }
    for (const char* backend : {"sqlite", "pg"}) {
      double wire = Median(rates_, "WireHttps"), list = Rate("List%s/%s/2048", "Https", backend);
      if (wire > 0 && list > 0)
        std::printf("\nlist 500 over HTTPS (%s) / the same bytes from memory over HTTPS: %.2f\n",
                    backend, list / wire);
    }
    std::printf("\nSQLite database in %s. Load average before: %s, after: %s\n", Parent().c_str(),
                load_before.c_str(), LoadAverage().c_str());
  }

 private:
  using Series = std::map<std::string, std::vector<double>>;

  // The median rate of the row pattern names with way and backend filled in.
  double Rate(const char* pattern, const char* way, const char* backend) const {
    char name[96];
    std::snprintf(name, sizeof name, pattern, way, backend);
    return Median(rates_, name);
  }

  // The three ways of each kind on one back end.
  void Ways(const char* backend) const {
    std::printf("\n%-16s %10s %10s %10s %15s %15s\n", backend, "Https", "Handler", "Ceiling",
                "Https/Ceiling", "Https/Handler");
    for (const auto& [label, pattern] :
         {std::pair<std::string, std::string>{"send 1K", "Send%s/%s/1024"},
          {"send 1K x8", "Send%s/%s/1024/x8"},
          {"send 1K x32", "Send%s/%s/1024/x32"},
          {"send 64K", "Send%s/%s/65536"},
          {"send apart x2", "SendApart%s/%s/1024"},
          {"send apart x8", "SendApart%s/%s/1024/x8"},
          {"send apart x32", "SendApart%s/%s/1024/x32"},
          {"list 500", "List%s/%s/2048"},
          {"list 64K", "List%s/%s/65536"}}) {
      double https = Rate(pattern.c_str(), "Https", backend),
             handler = Rate(pattern.c_str(), "Handler", backend),
             ceiling = Rate(pattern.c_str(), "Ceiling", backend);
      std::printf("%-16s %10.1f %10.1f %10.1f %15.2f %15.2f\n", label.c_str(), https, handler,
                  ceiling, ceiling > 0 ? https / ceiling : 0.0,
                  handler > 0 ? https / handler : 0.0);
    }
  }

  // Each row that ran on both back ends: the two medians and their ratio.
  void Backends() const {
    std::printf("\n%-28s %10s %10s %10s\n", "", "SQLite", "PostgreSQL", "PG/SQLite");
    for (const auto& [name, rates] : rates_) {
      size_t at = name.find("/sqlite/");
      if (at == std::string::npos) continue;
      std::string pg = name;
      pg.replace(at, 8, "/pg/");
      double lite = Median(rates_, name), post = Median(rates_, pg);
      std::string label = name;
      label.erase(at, 7);
      std::printf("%-28s %10.1f %10.1f %10.2f\n", label.c_str(), lite, post,
                  lite > 0 ? post / lite : 0.0);
    }
  }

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
  Site* lite = Must(world.At(Backend::kSqlite), "SQLite server");
  world.page = Handle(*lite->mail, SignLists(0, 1).front()).second;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  collector.Summary(load_before);
  for (Site* site : world.Sites()) {
    site->https->Close();
    site->serving.join();
  }
  Cluster::Get().Stop();
  std::filesystem::remove_all(world.dir);
  benchmark::Shutdown();
  return 0;
}
