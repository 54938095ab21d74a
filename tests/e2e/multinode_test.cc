// Two `ulvane serve` processes on two loopback ports over one PostgreSQL
// database, as a mail domain runs them behind a balancer: a signed request
// is admitted once whichever process sees it, a process killed outright
// loses no answered letter while the other goes on serving, admin sessions
// and the backup lock are shared, expiry runs once a minute between them,
// they agree on the mail domain, and a box's limits hold whoever takes the
// send.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/messages.h"
#include "e2e/serve_support.h"
#include "keys/keys.h"
#include "keys/request.h"
#include "net/client.h"
#include "server/sqlite_file.h"
#include "server/store.h"
#include "support/backend.h"
#include "support/mail.h"
#include "support/must.h"
#include "support/raw_tls.h"
#include "tlspq/tlspq.h"
#include "util/text.h"

namespace serve_test {
namespace {

using testing_support::Answer;
using testing_support::Box;
using testing_support::Must;
using testing_support::TempDir;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kDomain = "localhost";
constexpr char kAdmin[] = "root@example.org";

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Waits for done() with a generous deadline; whether it came.
template <typename F>
bool Eventually(F done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Stops the threads and waits for them, however the test ends.
struct StopAndJoin {
  std::atomic<bool>& stop;
  std::vector<std::thread>& threads;
  ~StopAndJoin() {
    stop = true;
    for (auto& th : threads)
      if (th.joinable()) th.join();
  }
};

// A request as signed once: the same bytes can go to either process.
struct Signed {
  std::string method, target;
  HeaderList headers;
  std::string body;
};

// A letter as it was sent.
struct Sent {
  std::string to;
  util::Bytes passport, body;
};

// One `ulvane serve` process (ulvane-test-hooks, so that its clock can be
// moved) on a port of its own.
struct Node {
  int port = 0;
  std::string log;
  std::unique_ptr<Background> proc;

  std::string Origin() const { return "https://localhost:" + std::to_string(port); }
  std::string Log() const { return proc ? proc->Log() : std::string(); }
};

class MultinodeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tlspq::Register());
    certs_ = new TempDir();
    cert_ = MakeCert(certs_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ULVANE_NEED_BACKEND();
    if (!testing_support::OnPostgres()) GTEST_SKIP() << "two processes share a PostgreSQL database";
    db_ = Must(testing_support::FreshDatabase(dir_));
    store_ = Must(server::OpenStore(db_, true));
    SetClock(0);
    for (const char* address :
         {kAdmin, "alice@example.org", "bob@example.org", "carol@example.org",
          "dave@example.org"}) {
      auto secret = Must(keys::Generate(address));
      ASSERT_TRUE(store_->InsertBox(address, secret.Public().String(), 1700000000));
      if (std::string(address) == kAdmin) {
        ASSERT_TRUE(keys::Save(dir_.Join("root.key"), secret));
      }
      boxes_.emplace(address, Box{address, std::move(secret)});
    }
  }

  const Box& B(const std::string& address) const { return boxes_.at(address); }

  // Every process's mail server clock runs this many seconds ahead from now on.
  void SetClock(int64_t ahead) {
    std::ofstream(dir_.Join("clock")) << ahead;
    ahead_ = ahead;
  }

  // The command line of a process on node's port over the shared database.
  std::vector<std::string> Args(const Node& node, const std::vector<std::string>& flags,
                                const std::string& name = "example.org") {
    std::vector<std::string> all{"--admins", kAdmin};
    all.insert(all.end(), flags.begin(), flags.end());
    auto args = ServeWithCert(cert_, name, node.port, db_, all);
    args[0] = ULVANE_TEST_HOOKS_BIN;
    return args;
  }

  // Starts a process on a new port; env is added to its environment.
  void Start(Node& node, const std::vector<std::string>& flags = {},
             std::vector<std::string> env = {}) {
    node.proc.reset();
    node.port = FreePort();
    node.log = dir_.Join("serve-" + std::to_string(node.port) + ".log");
    env.push_back("ULVANE_TEST_CLOCK_FILE=" + dir_.Join("clock"));
    node.proc = std::make_unique<Background>(Args(node, flags), node.log, env);
    ASSERT_TRUE(node.proc->WaitReady(node.port)) << node.proc->Log();
  }

  static net::HttpClient Client() {
    return net::HttpClient({.timeout = std::chrono::seconds(60),
                            .min_tls = net::TlsVersion::k13,
                            .groups = "X25519MLKEM768",
                            .ca_file = cert_.ca});
  }

  // A request by box signed for the processes' clock.
  Signed Sign(const Box& box, const std::string& method, const std::string& target,
              std::string body = {}) const {
    Signed s{method, target,
             testing_support::SignedHeaders(box, kDomain, UnixNow() + ahead_, method, target,
                                            body),
             std::move(body)};
    if (!s.body.empty()) s.headers.emplace_back("Content-Type", "application/json");
    return s;
  }
  Signed SignSend(const Box& from, const Sent& letter) const {
    return Sign(from, "POST", "/api/letters",
                api::ToJSON(api::SendRequest{letter.to, letter.passport, letter.body}));
  }

  // The request's answer from the process on port; status 0 when none came.
  static Answer Post(net::HttpClient& client, int port, const Signed& s) {
    net::ClientRequest req{.method = s.method,
                           .url = "https://localhost:" + std::to_string(port) + s.target,
                           .headers = s.headers};
    req.body = s.body;
    req.max_body = 256 << 20;
    auto res = client.Do(req);
    if (!res) return {0, res.error().Message(), {}};
    return {res->status, std::move(res->body), std::move(res->headers)};
  }
  Answer Post(int port, const Signed& s) {
    auto client = Client();
    return Post(client, port, s);
  }

  // The number a send was answered with; 0 when it was refused.
  static int64_t SentId(const Answer& a) {
    api::SendResponse r;
    if (a.status != 200 || !api::FromJSON(a.body, &r)) return 0;
    return r.id;
  }

  // Stores a letter for address received at the time given.
  void Seed(const std::string& address, util::Bytes body, int64_t received) {
    int64_t size = static_cast<int64_t>(body.size()) + 1;
    Must(store_->Send(
        address, util::Bytes{0}, body, size, [received] { return received; },
        server::Defaults{INT64_MAX, INT64_MAX}));
  }

  int64_t SqlInt(const std::string& sql) { return Must(testing_support::QueryInt(db_, sql)); }

  // A sign-in link from `ulvane admin` against node.
  std::string Link(const Node& node) {
    auto r = testing_support::RunUlvane({"admin", "--print", "--server", node.Origin(), "--key",
                                         dir_.Join("root.key"), "--ca", cert_.ca},
                                        {{"HOME", dir_.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex(R"((https://\S+/admin#\S+))"))) << r.out;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  // The sign-in request as the admin page makes it from a link.
  static Signed LoginRequest(const std::string& link) {
    std::vector<std::string> parts;
    std::string fragment = link.substr(link.find('#') + 1);
    size_t start = 0;
    while (true) {
      size_t tilde = fragment.find('~', start);
      parts.push_back(fragment.substr(start, tilde - start));
      if (tilde == std::string::npos) break;
      start = tilde + 1;
    }
    EXPECT_EQ(parts.size(), 5u) << link;
    parts.resize(5);
    return Signed{"POST",
                  "/admin/login",
                  {{std::string(keys::kAddressHeader), parts[0]},
                   {std::string(keys::kTimeHeader), parts[1]},
                   {std::string(keys::kNonceHeader), parts[2]},
                   {std::string(keys::kSigMldsaHeader), parts[3]},
                   {std::string(keys::kSigEd25519Header), parts[4]},
                   {std::string(keys::kBodyHashHeader), keys::BodySHA256({})}},
                  ""};
  }

  // An admin request with the session cookie.
  Answer Admin(const Node& node, const std::string& cookie, const std::string& method,
               const std::string& target) {
    Signed s{method, target, {{"Cookie", cookie}}, ""};
    if (method != "GET") {
      s.headers.emplace_back("Content-Type", "application/json");
      s.body = "{}";
    }
    return Post(node.port, s);
  }

  // Every letter of the boxes as the store lists them: number → box.
  std::map<int64_t, std::string> Listed(const std::vector<std::string>& boxes) {
    auto store = Must(server::OpenStore(db_, false));
    std::map<int64_t, std::string> listed;
    for (const std::string& box : boxes) {
      for (const char* state : {"new", "processed"}) {
        std::optional<int64_t> before = INT64_MAX;
        while (before) {
          before = Must(store->ListPage(box, state, *before, INT64_MIN,
                                        [&](const server::LetterView& l) { listed[l.id] = box; }));
        }
      }
    }
    return listed;
  }

  static TempDir* certs_;
  static TestCert cert_;
  TempDir dir_;
  std::string db_;
  std::unique_ptr<server::Store> store_;
  std::map<std::string, Box> boxes_;
  int64_t ahead_ = 0;
};

TempDir* MultinodeTest::certs_ = nullptr;
TestCert MultinodeTest::cert_;

// The same signed bytes, sent to one process and then to the other and to
// the first again, are admitted once: for a send (one letter is stored) and
// for an admin sign-in link, whichever process sees them first.
TEST_F(MultinodeTest, ASignedRequestIsAdmittedOnceWhicheverProcessSeesIt) {
  Node a, b;
  Start(a);
  Start(b);
  for (int first = 0; first < 2; ++first) {
    SCOPED_TRACE(first == 0 ? "first to a" : "first to b");
    Node& one = first == 0 ? a : b;
    Node& other = first == 0 ? b : a;

    std::string box = first == 0 ? "bob@example.org" : "carol@example.org";
    Sent letter{box, util::RandomBytes(100), util::RandomBytes(3000)};
    Signed send = SignSend(B("alice@example.org"), letter);
    Answer admitted = Post(one.port, send);
    int64_t id = SentId(admitted);
    ASSERT_GT(id, 0) << admitted.status << " " << admitted.body;
    for (Node* again : {&other, &one}) {
      Answer replay = Post(again->port, send);
      EXPECT_EQ(replay.status, 401) << replay.body;
      EXPECT_EQ(replay.Code(), "unauthorized");
    }
    EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM letters WHERE recipient = '" + box + "'"), 1);
    auto stored = Must(store_->Body(id, box, INT64_MIN));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->first, letter.passport);
    EXPECT_EQ(stored->second, letter.body);

    // A sign-in link made against the other process works once anywhere.
    Signed login = LoginRequest(Link(other));
    Answer in = Post(one.port, login);
    EXPECT_EQ(in.status, 200) << in.body;
    EXPECT_NE(in.Header("Set-Cookie"), "");
    for (Node* again : {&other, &one}) {
      Answer replay = Post(again->port, login);
      EXPECT_EQ(replay.status, 401) << replay.body;
      EXPECT_EQ(replay.Code(), "unauthorized");
      EXPECT_EQ(replay.Header("Set-Cookie"), "");
    }
  }
}

// One process is killed outright (SIGKILL by its PID) while several
// connections send to both: the other keeps answering sends to the same
// boxes throughout, every letter either answered with its number is stored
// as it was sent, and the process started again admits a request signed
// before it started.
TEST_F(MultinodeTest, KilledProcessLosesNoAnsweredLetterAndTheOtherGoesOn) {
  Node a, b;
  const std::vector<std::string> flags{"--box-letters", "10000"};
  Start(a, flags);
  Start(b, flags);

  constexpr int kThreads = 8;  // even ones to a, odd ones to b
  constexpr int kKillAfter = 150;
  constexpr int kAfterKill = 60;  // letters b answers after the kill, at least
  std::mutex mu;
  std::map<int64_t, Sent> answered;
  std::atomic<int> count{0}, b_count{0}, a_threads_done{0};
  std::atomic<bool> stop{false};
  std::vector<std::string> b_failures, a_refusals;
  std::vector<std::thread> threads;
  StopAndJoin joiner{stop, threads};
  const char* senders[] = {"alice@example.org", "bob@example.org"};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bool to_b = t % 2 == 1;
      int port = to_b ? b.port : a.port;
      auto client = Client();
      const Box& from = B(senders[(t / 2) % 2]);
      for (int i = 0; !stop; ++i) {
        Sent letter{(t / 2) % 2 ? "carol@example.org" : "dave@example.org",
                    util::RandomBytes(64 + static_cast<size_t>(i % 7) * 100),
                    util::RandomBytes(200 + static_cast<size_t>((t * 31 + i) % 13) * 1000)};
        Answer res = Post(client, port, SignSend(from, letter));
        int64_t id = SentId(res);
        if (id <= 0) {
          std::lock_guard lock(mu);
          if (to_b) {
            b_failures.push_back(std::to_string(res.status) + " " + res.body);
          } else if (res.status != 0) {
            a_refusals.push_back(std::to_string(res.status) + " " + res.body);
          }
          break;  // a: the process is gone
        }
        std::lock_guard lock(mu);
        answered.emplace(id, std::move(letter));
        ++count;
        if (to_b) ++b_count;
      }
      if (!to_b) ++a_threads_done;
    });
  }
  bool reached = Eventually([&] { return count >= kKillAfter || stop; });
  ASSERT_TRUE(reached) << a.Log() << b.Log();
  // Signed before the kill, sent once the killed process is back.
  Sent early{"dave@example.org", util::RandomBytes(80), util::RandomBytes(900)};
  Signed before_restart = SignSend(B("bob@example.org"), early);
  pid_t pid = a.proc->pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(a.proc->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return a_threads_done == kThreads / 2; }));
  int b_at_kill = b_count;
  EXPECT_TRUE(Eventually([&] { return b_count >= b_at_kill + kAfterKill; }))
      << "b answered " << b_count - b_at_kill << " sends after the kill\n"
      << b.Log();

  // The killed process starts again, on another port, while b still serves.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later start second
  Start(a, flags);
  Answer late = Post(a.port, before_restart);
  int64_t early_id = SentId(late);
  EXPECT_GT(early_id, 0) << late.status << " " << late.body;
  EXPECT_NE(late.Code(), "restarted");
  int b_at_restart = b_count;
  EXPECT_TRUE(Eventually([&] { return b_count >= b_at_restart + 10; })) << b.Log();
  stop = true;
  for (auto& th : threads) th.join();

  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(b_failures.empty()) << b_failures.size() << " sends to b failed, first: "
                                    << b_failures.front() << "\n"
                                    << b.Log();
    EXPECT_TRUE(a_refusals.empty()) << a_refusals.front();
    if (early_id > 0) answered.emplace(early_id, early);
  }
  ASSERT_GE(answered.size(), size_t{kKillAfter + kAfterKill});

  a.proc->Kill();
  b.proc->Kill();
  std::map<int64_t, std::string> listed = Listed({"carol@example.org", "dave@example.org"});
  auto store = Must(server::OpenStore(db_, false));
  size_t missing = 0;
  for (const auto& [id, letter] : answered) {
    auto stored = Must(store->Body(id, letter.to, INT64_MIN));
    if (!stored) {
      ++missing;
      ADD_FAILURE() << "letter " << id << " was answered but is not stored in " << letter.to;
      continue;
    }
    EXPECT_EQ(stored->first, letter.passport) << id;
    EXPECT_EQ(stored->second, letter.body) << id;
    EXPECT_EQ(listed[id], letter.to) << id;
  }
  EXPECT_EQ(missing, 0u) << "of " << answered.size();
  // The box counters the triggers keep agree with the letters.
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM boxes b WHERE letters <> (SELECT COUNT(*) FROM letters "
                   "l WHERE l.recipient = b.address) OR bytes <> (SELECT COALESCE(SUM(size), 0) "
                   "FROM letters l WHERE l.recipient = b.address)"),
            0);
}

// A session made on one process works on the other and a sign-out on the
// other ends it on both; of two backups started at once on both processes
// one downloads the database and the other is told the backup is busy, and
// once the download is over the lock is free on either.
TEST_F(MultinodeTest, AdminSessionsAndTheBackupLockAreShared) {
  // Enough letters that the copy outgrows the socket buffers: a download
  // nobody reads holds the lock.
  for (int i = 0; i < 400; ++i) Seed("alice@example.org", util::RandomBytes(65536), UnixNow());
  Node a, b;
  Start(a, {}, {"TMPDIR=" + dir_.path()});
  Start(b, {}, {"TMPDIR=" + dir_.path()});

  Answer in = Post(a.port, LoginRequest(Link(a)));
  ASSERT_EQ(in.status, 200) << in.body;
  std::string cookie = in.Header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  for (Node* node : {&a, &b}) {
    Answer state = Admin(*node, cookie, "GET", "/admin/api/state");
    EXPECT_EQ(state.status, 200) << state.body;
    EXPECT_TRUE(state.body.starts_with("{\"address\":\"root@example.org\"")) << state.body;
  }

  // Both backups are asked for before either answer is read.
  SSL_CTX* ctx = testing_support::NewRawTlsContext();
  ASSERT_NE(ctx, nullptr);
  std::string request = "POST /admin/backup HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
                        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::string file;
  int downloads = 0, busy = 0;
  Node* holder = nullptr;
  size_t length = 0;  // of the download
  {
    testing_support::RawTls on_a(ctx, a.port), on_b(ctx, b.port);
    ASSERT_TRUE(on_a.ok());
    ASSERT_TRUE(on_b.ok());
    ASSERT_TRUE(on_a.Send(request));
    ASSERT_TRUE(on_b.Send(request));
    testing_support::RawTls* conns[] = {&on_a, &on_b};
    Node* nodes[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n") && conns[i]->Read(&c, 1) == 1) head += c;
      ASSERT_TRUE(head.starts_with("HTTP/1.1 ")) << head;
      size_t at = head.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos) << head;
      if (head.starts_with("HTTP/1.1 200")) {
        ++downloads;
        holder = nodes[i];
        length = std::stoul(head.substr(at + 16));
        continue;
      }
      EXPECT_TRUE(head.starts_with("HTTP/1.1 429")) << head;
      std::string body(std::stoul(head.substr(at + 16)), '\0');
      for (size_t got = 0; got < body.size();) {
        size_t n = conns[i]->Read(body.data() + got, body.size() - got);
        ASSERT_GT(n, 0u);
        got += n;
      }
      EXPECT_NE(body.find("\"busy\""), std::string::npos) << body;
      ++busy;
    }
    ASSERT_EQ(downloads, 1);
    ASSERT_EQ(busy, 1);
    // Now the download is read to its end.
    testing_support::RawTls& slow = holder == &a ? on_a : on_b;
    file.resize(length);
    for (size_t got = 0; got < length;) {
      size_t n = slow.Read(file.data() + got, length - got);
      ASSERT_GT(n, 0u) << "the download ended after " << got << " of " << length << " bytes";
      got += n;
    }
  }
  SSL_CTX_free(ctx);

  // The download is a whole copy of the database.
  std::string copy = dir_.Join("copy.db");
  std::ofstream(copy, std::ios::binary) << file;
  {
    auto opened = server::OpenExisting(copy);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto lease = Must(opened->Acquire());
    auto st = Must(lease->Prepare(
        "SELECT (SELECT COUNT(*) FROM boxes), (SELECT COUNT(*) FROM letters), "
        "(SELECT SUM(length(body)) FROM letters)"));
    ASSERT_TRUE(Must(st.Step()));
    EXPECT_EQ(st.Int(0), 5);
    EXPECT_EQ(st.Int(1), 400);
    EXPECT_EQ(st.Int(2), 400 * 65536);
  }

  // The lock went with the download: the other process may back up now.
  Node& other = holder == &a ? b : a;
  Answer second;
  EXPECT_TRUE(Eventually([&] {
    second = Admin(other, cookie, "POST", "/admin/backup");
    return second.Code() != "busy";
  }));
  EXPECT_EQ(second.status, 200) << second.body.substr(0, 200);
  EXPECT_EQ(second.Header("Content-Length"), std::to_string(second.body.size()));

  // A sign-out on b ends the session on both.
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM admin_sessions"), 1);
  EXPECT_EQ(Admin(b, cookie, "POST", "/admin/logout").status, 204);
  for (Node* node : {&a, &b})
    EXPECT_EQ(Admin(*node, cookie, "GET", "/admin/api/state").Code(), "unauthorized");
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM admin_sessions"), 0);
}

// Expiry runs once a minute between the processes, whichever admits the
// request that finds it due: within a minute neither runs it again, a minute
// later one of them does, and it deletes exactly the letters older than the
// lifetime.
TEST_F(MultinodeTest, ExpiryRunsOnceAMinuteAcrossProcesses) {
  Node a, b;
  Start(a, {"--ttl", "1h"});
  Start(b, {"--ttl", "1h"});
  const Box& alice = B("alice@example.org");
  auto last_run = [&] { return SqlInt("SELECT COALESCE(MAX(last_run), -1) FROM jobs WHERE name = 'expiry'"); };
  auto old_letters = [&] {
    return SqlInt("SELECT COUNT(*) FROM letters WHERE received < " +
                  std::to_string(UnixNow() + ahead_ - 3600));
  };
  auto ask = [&](Node& node) {
    Answer listed = Post(node.port, Sign(alice, "GET", "/api/letters"));
    EXPECT_EQ(listed.status, 200) << listed.body;
  };
  Seed("bob@example.org", util::RandomBytes(100), UnixNow() - 60);  // within the lifetime

  struct Minute {
    int64_t ahead;
    Node* first;   // admits the request that finds expiry due
    Node* second;  // then both again, within the minute
  } minutes[] = {{0, &a, &b}, {61, &b, &a}, {122, &a, &b}};
  int64_t previous = -1;
  int64_t left = 0;  // old letters the previous minute left
  for (const Minute& m : minutes) {
    SCOPED_TRACE("clock ahead " + std::to_string(m.ahead));
    SetClock(m.ahead);
    for (int i = 0; i < 3; ++i) Seed("bob@example.org", util::RandomBytes(100), UnixNow() - 7200);
    EXPECT_EQ(old_letters(), left + 3);
    int64_t asked = UnixNow() + m.ahead;
    ask(*m.first);
    int64_t ran = last_run();
    EXPECT_GE(ran, asked);
    EXPECT_GE(ran, previous + 60);
    EXPECT_TRUE(Eventually([&] { return old_letters() == 0; }))
        << old_letters() << " old letters left\n" << m.first->Log();
    // Within the minute, no process runs it again: the old letters stored
    // now stay and the job's time does not move.
    Seed("bob@example.org", util::RandomBytes(100), UnixNow() - 7200);
    for (Node* node : {m.second, m.first, m.second}) ask(*node);
    EXPECT_EQ(last_run(), ran);
    EXPECT_EQ(old_letters(), 1);
    left = 1;
    previous = ran;
  }
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM letters WHERE received >= " +
                   std::to_string(UnixNow() - 3600)),
            1);
}

// A second process on the database of another mail domain refuses to start
// and says why; different limits start with a warning; the same name in
// another case is the same domain.
TEST_F(MultinodeTest, ASecondProcessAgreesOnTheMailDomain) {
  Node a;
  Start(a, {"--box-letters", "100"});
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string server_name;
    bool starts;
    std::string logged;  // empty: no warning at all
  } cases[] = {
      {"another domain", {}, "other.org", false,
       "the database serves the mail domain example.org, not other.org (--name): one database "
       "serves one domain"},
      {"same domain in another case", {"--box-letters", "100"}, " Example.ORG", true, ""},
      {"fewer letters a box", {"--box-letters", "50"}, "example.org", true,
       "warning: another server on this database runs with box_letters 100, this one with 50"},
      {"another lifetime", {"--box-letters", "100", "--ttl", "2h"}, "example.org", true,
       "warning: another server on this database runs with ttl 2592000, this one with 7200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node b;
    b.port = FreePort();
    b.log = dir_.Join("second-" + std::to_string(b.port) + ".log");
    auto args = ServeWithCert(cert_, c.server_name, b.port, db_, c.flags);
    args[0] = ULVANE_TEST_HOOKS_BIN;
    b.proc = std::make_unique<Background>(args, b.log);
    if (c.starts) {
      ASSERT_TRUE(b.proc->WaitReady(b.port)) << b.Log();
      Sent letter{"bob@example.org", util::RandomBytes(10), util::RandomBytes(10)};
      EXPECT_GT(SentId(Post(b.port, SignSend(B("alice@example.org"), letter))), 0) << b.Log();
    } else {
      ASSERT_TRUE(Eventually([&] { return b.proc->Exited(); })) << b.Log();
      EXPECT_NE(b.proc->Wait(), 0);
      EXPECT_FALSE(Connectable(b.port));
    }
    std::string log = b.Log();
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("warning"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
  // The first process serves on, and the database still serves its domain.
  Sent letter{"bob@example.org", util::RandomBytes(10), util::RandomBytes(10)};
  EXPECT_GT(SentId(Post(a.port, SignSend(B("alice@example.org"), letter))), 0) << a.Log();
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM settings WHERE name = 'name' AND value = 'example.org'"),
            1);
}

// Many concurrent sends into one box through both processes: the box never
// holds more than its limit, and of the answered sends it keeps exactly the
// newest, each as it was sent.
TEST_F(MultinodeTest, BoxLimitHoldsWhicheverProcessTakesTheSend) {
  constexpr int kLimit = 5;
  Node a, b;
  const std::vector<std::string> flags{"--box-letters", std::to_string(kLimit)};
  Start(a, flags);
  Start(b, flags);

  constexpr int kThreads = 8, kEach = 25;
  std::mutex mu;
  std::map<int64_t, Sent> answered;
  std::vector<std::string> failures;
  std::atomic<bool> sending{true};
  std::atomic<int64_t> most_seen{0};
  int64_t samples = 0;
  // Watches the box from beside the servers while they take the sends.
  std::thread watcher([&] {
    while (sending) {
      int64_t n = SqlInt("SELECT COUNT(*) FROM letters WHERE recipient = 'bob@example.org'");
      int64_t kept = SqlInt("SELECT letters FROM boxes WHERE address = 'bob@example.org'");
      most_seen = std::max({most_seen.load(), n, kept});
      ++samples;
    }
  });
  std::vector<std::thread> threads;
  const char* senders[] = {"alice@example.org", "carol@example.org", "dave@example.org"};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto client = Client();
      const Box& from = B(senders[t % 3]);
      for (int i = 0; i < kEach; ++i) {
        int port = (t + i) % 2 ? b.port : a.port;  // each thread through both
        Sent letter{"bob@example.org", util::RandomBytes(50 + static_cast<size_t>(t)),
                    util::RandomBytes(100 + static_cast<size_t>(i) * 10)};
        Answer res = Post(client, port, SignSend(from, letter));
        int64_t id = SentId(res);
        std::lock_guard lock(mu);
        if (id <= 0) {
          failures.push_back(std::to_string(res.status) + " " + res.body);
          continue;
        }
        EXPECT_TRUE(answered.emplace(id, std::move(letter)).second) << "number " << id << " twice";
      }
    });
  }
  for (auto& th : threads) th.join();
  sending = false;
  watcher.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " refused, first: " << failures.front();
  ASSERT_EQ(answered.size(), size_t{kThreads * kEach});
  EXPECT_GT(samples, 0);
  EXPECT_LE(most_seen.load(), kLimit);

  // The newest answered letters are kept, the older ones evicted.
  std::map<int64_t, std::string> listed = Listed({"bob@example.org"});
  std::vector<int64_t> kept;
  for (const auto& [id, box] : listed) kept.push_back(id);
  std::vector<int64_t> newest;
  for (auto it = answered.rbegin(); it != answered.rend() && newest.size() < kLimit; ++it)
    newest.insert(newest.begin(), it->first);
  EXPECT_EQ(kept, newest);
  int64_t bytes = 0;
  for (int64_t id : newest) {
    const Sent& letter = answered.at(id);
    auto stored = Must(store_->Body(id, "bob@example.org", INT64_MIN));
    ASSERT_TRUE(stored.has_value()) << id;
    EXPECT_EQ(stored->first, letter.passport) << id;
    EXPECT_EQ(stored->second, letter.body) << id;
    bytes += static_cast<int64_t>(letter.passport.size() + letter.body.size());
  }
  EXPECT_EQ(SqlInt("SELECT letters FROM boxes WHERE address = 'bob@example.org'"), kLimit);
  EXPECT_EQ(SqlInt("SELECT bytes FROM boxes WHERE address = 'bob@example.org'"), bytes);
}

}  // namespace
}  // namespace serve_test
