// The local mail page server through a real `ulvane ui --print` against a
// real `ulvane serve` on loopback: Host and session rules, the guards, the
// JSON routes and their errors, and the command's port choice.
#include "cmd/ui.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "e2e/serve_support.h"
#include "net/client.h"
#include "seal/seal.h"
#include "server/sqlite_file.h"
#include "server/sqlite_store.h"
#include "support/framing.h"
#include "support/loopback.h"
#include "support/mail.h"
#include "support/must.h"
#include "tlspq/tlspq.h"
#include "util/files.h"

namespace {

using serve_test::Background;
using testing_support::Answer;
using testing_support::Must;
using testing_support::TempDir;
using testing_support::TestCert;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The action name put on every letter these tests send; taken from the first entry of
// seal::kActions so it is one the client accepts.
const std::string kInfo(seal::kActions[0]);

// Each test gets its own temp dir, SQLite file, `ulvane serve` on a free port and two joined
// boxes, alice and bob; only the certificate is shared across the suite.
class UiTest : public testing::Test {
 protected:
  // tlspq must be registered before the certificate is made. certs_ is heap-allocated so it
  // outlives every test's fixture and is deleted only when the suite ends.
  static void SetUpTestSuite() {
    ASSERT_TRUE(tlspq::Register());
    certs_ = new TempDir();
    cert_ = serve_test::MakeCert(certs_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // dir_ is declared before db_, so dir_ exists when this initializer joins its path; the test and
  // serve open the same mail.db, so rows written here through store_ are seen by the server.
  UiTest() : db_(Must(server::Open(dir_.Join("mail.db")))) {}

  void SetUp() override {
    // Client() changes HOME for the whole process, so the original is kept and restored in
    // TearDown; an unset HOME comes back as an empty string.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    // Used as TMPDIR for every ui run; HostTokenAndSession checks it stays empty under --print.
    std::filesystem::create_directory(dir_.Join("tmp"));
    port_ = serve_test::FreePort();
    serve_ = std::make_unique<Background>(
        serve_test::ServeWithCert(cert_, "example.org", port_, dir_.Join("mail.db")),
        dir_.Join("serve.log"));
    // Aborts the test with the server's log if serve never becomes ready on port_.
    ASSERT_TRUE(serve_->WaitReady(port_)) << serve_->Log();
    Join("alice");
    Join("bob");
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  std::string Url() const { return "https://localhost:" + std::to_string(port_); }
  std::string Home(const std::string& name) { return dir_.Join(name); }

  // `ulvane join` in the box's home and its registration on the server.
  void Join(const std::string& name) {
    std::filesystem::create_directory(Home(name));
    auto joined =
        testing_support::RunUlvane({"join", name + "@example.org"}, {{"HOME", Home(name)}});
    ASSERT_EQ(joined.status, 0) << joined.err;
    // The key is the part of key.pub before its first space; with no space, find gives npos and
    // the whole line is used.
    std::string line = Must(util::ReadFile(Home(name) + "/.ulvane/key.pub"));
    ASSERT_TRUE(store_.InsertBox(name + "@example.org", line.substr(0, line.find(' ')), 0));
  }

  // The mail client of a box, in this process.
  client::Client Client(const std::string& name) {
    // HOME is set process-wide before the client is built so it uses this box's home; the change
    // lasts until the next Client call or TearDown.
    setenv("HOME", Home(name).c_str(), 1);
    return Must(client::Client::New(Url(), "", cert_.ca));
  }

  // `ulvane ui --print` for the box in the background; its link.
  std::string StartUi(const std::string& name, std::unique_ptr<Background>* out = nullptr) {
    // runs_ numbers the logs so several ui runs in one test never share a file.
    std::string log = dir_.Join("ui-" + std::to_string(++runs_) + ".log");
    auto ui = std::make_unique<Background>(
        serve_test::Ulvane({"ui", "--print", "--server", Url(), "--ca", cert_.ca}), log,
        std::vector<std::string>{"HOME=" + Home(name), "TMPDIR=" + dir_.Join("tmp"),
                                 "LANG=C.UTF-8"});
    std::string link;
    // Polls up to 400 times, 50 ms apart (about 20 seconds), for the printed link. The trailing
    // newline in the pattern keeps a half-written line from matching; the groups fill the link,
    // ui_port_ and token_.
    for (int i = 0; i < 400 && link.empty(); ++i) {
      std::smatch m;
      std::string text = ui->Log();
      if (std::regex_search(text, m,
                            std::regex(R"((http://127\.0\.0\.1:(\d+)/#([A-Za-z0-9_-]{43}))\n)"))) {
        link = m[1];
        ui_port_ = std::stoi(m[2]);
        token_ = m[3];
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // EXPECT rather than ASSERT, so on timeout an empty link is returned and the test continues to
    // fail on its own checks.
    EXPECT_FALSE(link.empty()) << ui->Log();
    // With out the caller keeps the run alive itself, which lets StablePortAndItsFallback run two
    // at once; otherwise ui_ takes it and drops any earlier run.
    if (out) {
      *out = std::move(ui);
    } else {
      ui_ = std::move(ui);
    }
    return link;
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(ui_port_); }

  // Headers are exactly those given, so callers add the session through Session(). max_body is 64
  // << 20 = 67108864 bytes. A transport error is recorded as a failure and an empty Answer
  // returned.
  Answer Send(const std::string& method, const std::string& target, HeaderList headers,
              std::string body = {}) {
    net::ClientRequest req{
        .method = method, .url = "http://" + Host() + target, .headers = std::move(headers)};
    req.body = std::move(body);
    req.max_body = 64 << 20;
    auto res = http_.Do(req);
    if (!res) {
      ADD_FAILURE() << method << " " << target << ": " << res.error().Message();
      return {};
    }
    return {res->status, std::move(res->body), std::move(res->headers)};
  }

  // The token is placed in the JSON unescaped; tokens match [A-Za-z0-9_-], which needs no
  // escaping.
  Answer Login(const std::string& token) {
    return Send("POST", "/login", {{"Content-Type", "application/json"}},
                "{\"token\":\"" + token + "\"}");
  }

  // Signs in; the cookie ("sid-<port>=…"). Keeps the page key.
  std::string SignIn() {
    // Stores the page key in page_key_ as a side effect; the cookie is cut at the first ';', e.g.
    // "sid-<port>=<value>", dropping Path and the other attributes.
    Answer a = Login(token_);
    EXPECT_EQ(a.status, 200) << a.body;
    page_key_ = a.Header("Ulvane-Page-Key");
    std::string cookie = a.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  // The session's headers as the page sends them, with extra ones replacing
  // them by name.
  HeaderList Session(HeaderList extra) const {
    // Names match exactly and case-sensitively; a replaced header moves to the end. Passing
    // {"Cookie", ""} replaces the cookie with an empty value, which is how the cases send a
    // request without a session.
    HeaderList headers{{"Cookie", cookie_}, {"Ulvane-Page-Key", page_key_}};
    for (auto& [name, value] : extra) {
      std::erase_if(headers, [&](const auto& h) { return h.first == name; });
      headers.emplace_back(name, value);
    }
    return headers;
  }

  Answer Get(const std::string& target, HeaderList extra = {}) {
    return Send("GET", target, Session(std::move(extra)));
  }
  Answer Post(const std::string& target, const std::string& body, HeaderList extra = {}) {
    // application/json is the default type; an extra Content-Type replaces it, as in the
    // text/plain case that expects 415.
    HeaderList headers = Session({{"Content-Type", "application/json"}});
    for (auto& [name, value] : extra) {
      std::erase_if(headers, [&](const auto& h) { return h.first == name; });
      headers.emplace_back(name, value);
    }
    return Send("POST", target, headers, body);
  }

  // Letters from bob to alice; their ids.
  std::vector<int64_t> Letters(int n) {
    // bob sends n letters first; alice's "new" inbox is read afterwards, so the ids come in the
    // inbox's order and include any earlier new letters.
    client::Client bob = Client("bob");
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(
          bob.SendMail("alice@example.org", "p", "letter " + std::to_string(i), kInfo, "x"));
    client::Client alice = Client("alice");
    auto inbox = Must(alice.Inbox("new"));
    std::vector<int64_t> ids;
    for (const auto& m : inbox.first) ids.push_back(m.id);
    return ids;
  }

  static TempDir* certs_;
  static TestCert cert_;
  TempDir dir_;
  server::Database db_;
  // Built from db_, which is declared just before it, so the database is open first.
  server::SqliteStore store_{db_};
  std::string old_home_;
  int port_ = 0;
  std::unique_ptr<Background> serve_;
  std::unique_ptr<Background> ui_;
  int runs_ = 0;
  int ui_port_ = 0;
  std::string token_;
  std::string cookie_;
  std::string page_key_;
  // A 60-second timeout, well above the 20-second wait for the link.
  net::HttpClient http_{net::ClientOptions{.timeout = std::chrono::seconds(60)}};
};

TempDir* UiTest::certs_ = nullptr;
TestCert UiTest::cert_;

TEST_F(UiTest, HostTokenAndSession) {
  std::string link = StartUi("alice");
  EXPECT_EQ(ui_port_, cmd::UiPort("alice@example.org", 0));
  EXPECT_TRUE(ui_->Log().find("The link works for 2 minutes") != std::string::npos) << ui_->Log();
  // No opener file with --print.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("tmp")));

  // A token with its first character changed must be refused.
  EXPECT_EQ(Login("x" + token_.substr(1)).Code(), "bad_token");
  Answer in = Login(token_);
  ASSERT_EQ(in.status, 200) << in.body;
  // Set by hand rather than through SignIn so the raw Set-Cookie and page key can be checked
  // below.
  cookie_ = in.Header("Set-Cookie").substr(0, in.Header("Set-Cookie").find(';'));
  page_key_ = in.Header("Ulvane-Page-Key");
  EXPECT_TRUE(std::regex_match(page_key_, std::regex("[A-Za-z0-9_-]{43}"))) << page_key_;
  // The page key must differ from the cookie's value, so knowing one does not give the other.
  EXPECT_NE(page_key_, cookie_.substr(cookie_.find('=') + 1));
  EXPECT_TRUE(
      std::regex_match(in.Header("Set-Cookie"),
                       std::regex("sid-" + std::to_string(ui_port_) +
                                  R"(=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Strict)")))
      << in.Header("Set-Cookie");
  EXPECT_TRUE(
      in.body.starts_with("{\"address\":\"alice@example.org\",\"server\":\"example.org\","
                          "\"key\":\"ulvane-pub-1:"))
      << in.body;
  EXPECT_EQ(in.Header("X-Content-Type-Options"), "nosniff");
  // The token works once; the first browser's cookie still does.
  EXPECT_EQ(Login(token_).Code(), "bad_token");
  EXPECT_EQ(Get("/api/me").status, 200);

  // Each case changes one header of a valid session for the same read; an empty code means
  // success, where Code() finds no error. Sec-Fetch-Site same-origin and none pass, same-site and
  // cross-site do not.
  struct Case {
    std::string name;
    HeaderList headers;
    int status;
    std::string code;
  } cases[] = {
      {"localhost", {{"Host", "localhost:" + std::to_string(ui_port_)}}, 403, "bad_host"},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403, "bad_host"},
      {"no cookie", {{"Cookie", ""}}, 401, "no_session"},
      // The cookie reaches any server on another port of 127.0.0.1; replayed
      // from there without the page's key it opens nothing.
      {"cookie without the page key", {{"Ulvane-Page-Key", ""}}, 401, "no_session"},
      {"another page key", {{"Ulvane-Page-Key", token_}}, 401, "no_session"},
      {"wrong cookie",
       {{"Cookie", "sid-" + std::to_string(ui_port_) + "=" + token_}},
       401,
       "no_session"},
      {"same-site", {{"Sec-Fetch-Site", "same-site"}}, 403, "cross_origin"},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, 403, "cross_origin"},
      {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"none", {{"Sec-Fetch-Site", "none"}}, 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = Send("GET", "/api/mail?state=new", Session(c.headers));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.Code(), c.code) << c.name;
  }
  // An unknown path answers 404 even with no session; a known path with an unsupported method
  // answers 405.
  EXPECT_EQ(Send("GET", "/nothing", {}).status, 404);
  EXPECT_EQ(Send("DELETE", "/api/me", Session({})).status, 405);
}

// Requests announcing a large body are judged on their header: a wrong Host,
// a write without the session or a route that takes no body is answered at
// once, before a byte of the body is sent, and the connection closes.
TEST_F(UiTest, LargeBodiesAreRefusedOnTheirHeader) {
  // Each case announces 12 << 20 = 12582912 bytes but sends only the header, so an answer can come
  // only if the server decides before reading the body.
  StartUi("alice");
  cookie_ = SignIn();
  std::string host = "127.0.0.1:" + std::to_string(ui_port_);
  struct Case {
    std::string name;
    std::string head;
    std::string status;
    std::string code;
  } cases[] = {
      {"wrong Host", "POST /api/send HTTP/1.1\r\nHost: rebound.example\r\n", "403", "bad_host"},
      {"no session", "POST /api/send HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie_ + "\r\n",
       "401", "no_session"},
      {"a route without a body", "POST /static/ui.js HTTP/1.1\r\nHost: " + host + "\r\n", "400",
       "bad_request"},
      {"cross-site sign-in",
       "POST /login HTTP/1.1\r\nHost: " + host + "\r\nSec-Fetch-Site: cross-site\r\n", "403",
       "cross_origin"},
  };
  for (const Case& c : cases) {
    // Only the header is sent: the answer must come without the body.
    auto answered = testing_support::ExchangeUntilClose(
        ui_port_, c.head + "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(12 << 20) + "\r\n\r\n");
    // A missing value means the server kept the connection open.
    ASSERT_TRUE(answered) << c.name << ": the connection did not close";
    const std::string& got = *answered;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with("{\"error\":\"" + c.code + "\"}\n")) << c.name << ": " << got;
  }
  // The same framing rules as the mail server's.
  for (const auto& c : testing_support::TransferEncodingCases(host, "/api/send", "/api/me")) {
    auto answered = testing_support::ExchangeUntilClose(ui_port_, c.request);
    ASSERT_TRUE(answered) << c.name << ": the connection did not close";
    const std::string& got = *answered;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << got;
    EXPECT_EQ(testing_support::AnswersIn(got), 1) << c.name << ": " << got;
  }
  // The session still works after all the refused connections.
  EXPECT_EQ(Get("/api/me").status, 200);
}

TEST_F(UiTest, RoutesAndTheirRefusals) {
  // The letters are sent before the ui starts, so the first listing already holds them.
  std::vector<int64_t> ids = Letters(3);
  ASSERT_EQ(ids.size(), 3u);
  StartUi("alice");
  cookie_ = SignIn();

  Answer list = Get("/api/mail?state=new");
  ASSERT_EQ(list.status, 200) << list.body;
  // verified is false because bob's key has not been verified yet; the list ends with every
  // problem counter at zero.
  EXPECT_TRUE(std::regex_search(
      list.body,
      std::regex(
          R"(^\{"mails":\[\{"id":\d+,"date":\d+,"from":"bob@example.org","project":"p",)"
          R"("subject":"letter \d","action":"[^"]+","state":"new","size":\d+,"verified":false,)"
          R"("earlier_key":false\},)")))
      << list.body;
  EXPECT_TRUE(list.body.ends_with(
      "],\"problems\":{\"bad\":0,\"unknown\":0,\"repeats\":0,\"key_changed\":[]}}\n"))
      << list.body;
  // Only exact state names pass: empty, unknown and upper-case values are refused, as is a missing
  // state.
  for (std::string state : {"", "old", "NEW"})
    EXPECT_EQ(Get("/api/mail?state=" + state).Code(), "bad_request") << state;
  EXPECT_EQ(Get("/api/mail").Code(), "bad_request");

  Answer opened = Get("/api/mail/" + std::to_string(ids[0]));
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The letter's body is "x", as sent by Letters.
  EXPECT_TRUE(opened.body.ends_with("\"verified\":false,\"earlier_key\":false},\"body\":\"x\"}\n"))
      << opened.body;
  // Zero, negative, non-numeric and a 20-digit value beyond int64 all give bad_request.
  for (std::string id : {"0", "-3", "abc", "99999999999999999999"})
    EXPECT_EQ(Get("/api/mail/" + id).Code(), "bad_request") << id;

  struct Case {
    std::string name;
    std::string target;
    std::string body;
    HeaderList headers;
    int status;
    std::string code;
  } cases[] = {
      {"no ids", "/api/done", R"({"ids":[]})", {}, 400, "bad_request"},
      {"ids not numbers", "/api/delete", R"({"ids":["1"]})", {}, 400, "bad_request"},
      {"not JSON", "/api/done", "{", {}, 400, "bad_request"},
      {"text/plain", "/api/send", "{}", {{"Content-Type", "text/plain"}}, 415, "unsupported"},
      {"cross-site write",
       "/api/done",
       R"({"ids":[1]})",
       {{"Origin", "http://evil.example"}},
       403,
       "cross_origin"},
      {"write without session", "/api/done", R"({"ids":[1]})", {{"Cookie", ""}}, 401, "no_session"},
      {"write without the page key",
       "/api/done",
       R"({"ids":[1]})",
       {{"Ulvane-Page-Key", ""}},
       401,
       "no_session"},
      {"no subject",
       "/api/send",
       R"({"to":"bob@example.org","project":"p","subject":"","action":")" + kInfo +
           R"(","body":"b"})",
       {{"Content-Type", "application/json; charset=utf-8"}},
       400,
       "no_subject"},
  };
  for (const Case& c : cases) {
    Answer a = Post(c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.Code(), c.code) << c.name;
  }

  // 501 ids are too many; 500 are processed, those already gone skipped.
  auto id_list = [](int n, int64_t first) {
    std::string text = "{\"ids\":[";
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(first + i);
    return text + "]}";
  };
  EXPECT_EQ(Post("/api/done", id_list(501, 1)).Code(), "bad_request");
  // Ids starting 1000 past the real ones exist nowhere, yet the count is still 500: the count is
  // of ids sent, not of letters changed.
  Answer many = Post("/api/done", id_list(500, ids[0] + 1000));
  EXPECT_EQ(many.body, "{\"count\":500}\n");

  // The first letter is gone: the second is still marked, both counted.
  ASSERT_EQ(Post("/api/delete", "{\"ids\":[" + std::to_string(ids[0]) + "]}").status, 200);
  Answer done = Post("/api/done",
                     "{\"ids\":[" + std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "]}");
  EXPECT_EQ(done.body, "{\"count\":2}\n");
  Answer processed = Get("/api/mail?state=processed");
  EXPECT_NE(processed.body.find("\"id\":" + std::to_string(ids[1]) + ","), std::string::npos)
      << processed.body;

  // The key is spelled "To" here, and the send still answers ok.
  Answer sent =
      Post("/api/send", R"({"To":"bob@example.org","project":"p","subject":"s","action":")" +
                            kInfo + R"(","body":"hello"})");
  EXPECT_EQ(sent.body, "{\"ok\":true}\n");
  Answer notes = Get("/api/notes");
  EXPECT_EQ(notes.body, "{\"version\":0,\"text\":\"\"}\n");
  // Notes carry a version; saving against version 0 returns version 1.
  Answer saved = Send("PUT", "/api/notes", Session({{"Content-Type", "application/json"}}),
                      R"({"version":0,"text":"remember"})");
  EXPECT_EQ(saved.body, "{\"version\":1}\n");
  Answer contacts = Get("/api/contacts");
  EXPECT_TRUE(std::regex_match(
      contacts.body,
      std::regex(R"(\{"contacts":\[\{"address":"bob@example.org","fingerprint":"[0-9a-f-]{39}",)"
                 R"("code":"\d{4} \d{4} \d{4}","verified":false\}\]\}\n)")))
      << contacts.body;
  // The @ is sent percent-encoded. The \1 back-reference requires new_fp to equal old_fp, matching
  // changed false.
  Answer trust = Get("/api/trust?address=bob%40example.org");
  std::regex trusted(
      R"re(\{"address":"bob@example.org","has_old":true,"old_fp":"([0-9a-f-]{39})",)re"
      R"re("new_fp":"\1","changed":false\}\n)re");
  EXPECT_TRUE(std::regex_match(trust.body, trusted)) << trust.body;
  EXPECT_EQ(Post("/api/verify", R"({"address":"bob@example.org"})").body, "{\"ok\":true}\n");
}

TEST_F(UiTest, ChangedKeyAnswers409WithTheAddress) {
  client::Client alice = Client("alice");
  ASSERT_TRUE(alice.SendMail("bob@example.org", "p", "s", kInfo, "first"));  // pins bob's key
  // bob gets a new key on the server.
  auto lease = Must(db_.Acquire());
  ASSERT_TRUE(lease->ExecScript("DELETE FROM boxes WHERE address = 'bob@example.org'"));
  std::filesystem::remove_all(Home("bob"));
  Join("bob");
  StartUi("alice");
  cookie_ = SignIn();
  Answer a = Post("/api/send", R"({"to":"bob@example.org","project":"p","subject":"s","action":")" +
                                   kInfo + R"(","body":"b"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "{\"error\":\"key_changed\",\"address\":\"bob@example.org\"}\n");
}

// Binds and listens on 127.0.0.1 at each of the box's first n stable ports
// that is free; returns the sockets.
std::vector<int> HoldPorts(const std::string& address, int n) {
  // Each socket is either bound and listening, so kept, or closed at once; the size of the result
  // tells how many of the n ports were free. The caller must close the kept sockets.
  std::vector<int> held;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(cmd::UiPort(address, i));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0)
      held.push_back(fd);
    else
      close(fd);
  }
  return held;
}

TEST_F(UiTest, StablePortAndItsFallback) {
  std::string address = "alice@example.org";
  // The ports lie in the range the system also hands out to outgoing
  // connections; another program's connection may hold one for a while.
  std::vector<int> probe = HoldPorts(address, 2);
  for (int fd : probe) close(fd);
  if (probe.size() != 2) GTEST_SKIP() << "another program holds a stable port of the box";
  std::unique_ptr<Background> first, second;
  StartUi("alice", &first);
  EXPECT_EQ(ui_port_, cmd::UiPort(address, 0));
  // A second run for the same box while the first runs: the next port.
  StartUi("alice", &second);
  EXPECT_EQ(ui_port_, cmd::UiPort(address, 1));
  EXPECT_EQ(second->Log().find("Warning"), std::string::npos) << second->Log();
  first.reset();
  second.reset();
  // The same port again once it is free.
  StartUi("alice", &first);
  EXPECT_EQ(ui_port_, cmd::UiPort(address, 0));
  first.reset();

  // All ten taken: any free port, with the warning.
  std::vector<int> held = HoldPorts(address, 10);
  ASSERT_EQ(held.size(), 10u);
  StartUi("alice", &first);
  for (int i = 0; i < 10; ++i) EXPECT_NE(ui_port_, cmd::UiPort(address, i));
  EXPECT_NE(first->Log().find("Warning: the stable port is busy, read marks will not be kept "
                              "between runs."),
            std::string::npos)
      << first->Log();
  for (int fd : held) close(fd);
}

// Ports are 20000 plus an offset in [0, 40000); index i adds i and wraps, so 59995 + 5 reaches
// 60000 and becomes 20000. The search loop runs until some "box<i>" address lands on 59995. For
// "a", 20000 + 2220 gives 22220.
TEST(UiPort, TenConsecutivePortsWrappingAt60000) {
  // An address whose hash lands 5 below the top of the range.
  std::string address;
  for (int i = 0; address.empty(); ++i) {
    std::string candidate = "box" + std::to_string(i) + "@example.org";
    if (cmd::UiPort(candidate, 0) == 59995) address = candidate;
  }
  EXPECT_EQ(cmd::UiPort(address, 4), 59999);
  EXPECT_EQ(cmd::UiPort(address, 5), 20000);
  EXPECT_EQ(cmd::UiPort(address, 9), 20004);
  // FNV-1a of "a": 0xe40c292c, 3826002220 mod 40000 = 2220.
  EXPECT_EQ(cmd::UiPort("a", 0), 22220);
}

}  // namespace
