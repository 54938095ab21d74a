// The real `ulvane serve` on loopback with a test certificate, spoken to with
// requests signed by the keys module over the HTTP client toolkit (TLS 1.3,
// X25519MLKEM768 only).
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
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
#include "support/framing.h"
#include "support/mail.h"
#include "support/raw_tls.h"
#include "tlspq/tlspq.h"
#include "util/encoding.h"
#include "util/random.h"

namespace serve_test {
namespace {

using testing_support::TempDir;

// The domain every request is signed for; ServeWithCert gives the server the same value with
// --domain, so the signatures the server checks are bound to a matching domain.
constexpr std::string_view kName = "example.org";
constexpr std::string_view kDomain = "localhost";

using testing_support::Answer;
using testing_support::Box;
using testing_support::Must;
using testing_support::Signing;

// Wall-clock seconds: the base that tests shift to sign requests at other times, e.g. now + 120 is
// accepted and now + 123 is refused as "clock".
int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// One test CA and leaf are shared by the whole suite. Each test gets a fresh database, a store
// opened beside the server on that same database, and a client limited to TLS 1.3 with
// X25519MLKEM768 that trusts only the test CA. Tests add boxes through the store, then call
// StartServe, then talk over HTTPS.
class ServeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registration must succeed before any fixture builds its client, because every client asks
    // for the X25519MLKEM768 group.
    ASSERT_TRUE(tlspq::Register());
    // On the heap so the directory outlives each test and is removed only in TearDownTestSuite;
    // cert_ holds paths into it.
    certs_ = new TempDir();
    cert_ = MakeCert(certs_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // Built after SetUpTestSuite has filled cert_, so ca_file names the test CA that already exists
  // on disk.
  ServeTest()
      : client_({.timeout = std::chrono::seconds(60),
                 .min_tls = net::TlsVersion::k13,
                 .groups = "X25519MLKEM768",
                 .ca_file = cert_.ca}) {}

  void SetUp() override {
    // Must come before the database is made: with no back end there is nothing to create.
    ULVANE_NEED_BACKEND();
    // db_ is the exact string later passed as --db, so the server and store_ open the same data.
    db_ = Must(testing_support::FreshDatabase(dir_));
    // Opened before the server starts, so boxes that AddBox inserts already exist when the first
    // request arrives.
    store_ = Must(server::OpenStore(db_, true));
  }

  void StartServe(const std::vector<std::string>& flags = {}) {
    // A new port on each start, so a restart does not meet the old listener, and each start writes
    // its own log file.
    port_ = FreePort();
    // The old server is destroyed first, which sends SIGKILL and reaps it, so two servers never
    // run on one database at the same time.
    serve_.reset();
    serve_ =
        std::make_unique<Background>(ServeWithCert(cert_, "Example.ORG ", port_, db_, flags),
                                     dir_.Join("serve-" + std::to_string(port_) + ".log"));
    // WaitReady polls 400 times at 50 ms, about 20 seconds, and gives up early if the program
    // exits. The log is printed on failure to show why.
    ASSERT_TRUE(serve_->WaitReady(port_)) << serve_->Log();
  }

  std::string Url(std::string_view target) const {
    return "https://localhost:" + std::to_string(port_) + std::string(target);
  }

  Box AddBox(const std::string& address) {
    // Only the public key goes into the box row; the secret stays in the returned Box so the test
    // can sign as that address.
    auto secret = Must(keys::Generate(address));
    EXPECT_TRUE(store_->InsertBox(address, secret.Public().String(), 0));
    return Box{address, std::move(secret)};
  }

  // SQL run beside the server, for faults no store operation makes; the
  // text must suit the back end.
  void Sql(const std::string& sql) {
    // Goes straight to the database and bypasses both the store and the server, e.g. to drop a
    // table so the next request fails with a 500.
    auto st = testing_support::RunSql(db_, sql);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // The signed headers of a request, as the client sends them unless the
  // test bends them.
  std::vector<std::pair<std::string, std::string>> Sign(const Box& box, const std::string& method,
                                                        const std::string& target,
                                                        const std::string& body,
                                                        const Signing& signing = {}) {
    // If the time, domain or signed body is bent, the lower-level helper builds every header from
    // those values. Otherwise the request is signed exactly as the real client signs it.
    if (signing.time || signing.domain || signing.signed_body)
      return testing_support::SignedHeaders(box, kDomain, UnixNow(), method, target, body, signing);
    // The view starts with no headers; SignRequest fills them in, bound to the method, target,
    // address, domain and body bytes.
    keys::Request view{method, target, {}};
    EXPECT_TRUE(keys::SignRequest(box.secret, view, box.address, kDomain, util::AsBytes(body)));
    // Test headers are set after signing, so they overwrite signed values, e.g. an "AA" signature
    // that must be refused as unauthorized.
    for (const auto& [name, value] : signing.headers) view.SetHeader(name, value);
    return view.headers;
  }

  Answer Send(const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    net::ClientRequest req{.method = method, .url = Url(target), .headers = std::move(headers)};
    // Content-Type is added only when there is a body, so GET and DELETE carry no content header.
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    // 64 MiB, well above the 8 MiB + 1 passport read back in the paging test, so the client never
    // cuts off a large answer.
    req.max_body = 64 << 20;
    auto res = client_.Do(req);
    // A transport failure (no connection, TLS error, timeout) is recorded as a test failure, and
    // an empty Answer is returned so the caller's status checks fail too.
    if (!res) {
      ADD_FAILURE() << method << " " << target << ": " << res.error().Message();
      return {};
    }
    return {res->status, std::move(res->body), std::move(res->headers)};
  }

  Answer Call(const Box& box, const std::string& method, const std::string& target,
              const std::string& body = {}, const Signing& signing = {}) {
    // The same string is both signed and sent; tests that need a body different from the signed
    // one call Sign and Send separately.
    return Send(method, target, Sign(box, method, target, body, signing), body);
  }

  Answer SendLetter(const Box& from, const std::string& to, size_t passport, size_t body) {
    // passport and body are byte counts filled with fixed bytes, so the size the server reports is
    // their sum: 10 + 20 = 30.
    return Call(
        from, "POST", "/api/letters",
        api::ToJSON(api::SendRequest{to, util::Bytes(passport, 'p'), util::Bytes(body, 'b')}));
  }

  // Any status other than 200, or a body that does not parse, is recorded as a failure, but the id
  // is still returned so the test goes on.
  int64_t SentId(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    api::SendResponse r;
    EXPECT_TRUE(api::FromJSON(a.body, &r)) << a.body;
    return r.id;
  }

  // query is appended as is, so a non-empty one must start with "?".
  api::ListResponse List(const Box& box, const std::string& query = "") {
    Answer a = Call(box, "GET", "/api/letters" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    api::ListResponse page;
    EXPECT_TRUE(api::FromJSON(a.body, &page)) << a.body;
    return page;
  }

  // Every letter of a box through the paged listing, newest first.
  std::vector<int64_t> ListAll(const Box& box, size_t* pages = nullptr) {
    std::vector<int64_t> ids;
    std::string query;
    size_t n = 0;
    // Each page's next is passed as before= to get the following page. For 501 letters at 500 per
    // page: page 1 holds 500 and has next, page 2 holds 1 and has none, so n ends at 2.
    while (true) {
      api::ListResponse page = List(box, query);
      ++n;
      for (const auto& l : page.letters) ids.push_back(l.id);
      // Besides a missing next, the loop stops after 101 pages, so a server that always returns
      // next cannot keep the test looping forever.
      if (!page.next || n > 100) break;
      query = "?before=" + std::to_string(*page.next);
    }
    // Counts every request made, including the last page, which may hold no next.
    if (pages) *pages = n;
    return ids;
  }

  static TempDir* certs_;
  static TestCert cert_;
  TempDir dir_;
  std::string db_;  // as --db names it
  // Beside the server, over the same database: what the tests prepare goes
  // through store operations.
  std::unique_ptr<server::Store> store_;
  // Built by the constructor with the fixed TLS settings; shared by every helper call in one test.
  net::HttpClient client_;
  // Zero until StartServe picks a port; Url uses whatever is current, so it changes after a
  // restart.
  int port_ = 0;
  // Declared last so it is destroyed first: the server is killed before store_ closes and before
  // dir_ deletes the database and logs.
  std::unique_ptr<Background> serve_;
};

// Static members of the fixture, filled in SetUpTestSuite.
TempDir* ServeTest::certs_ = nullptr;
TestCert ServeTest::cert_;

TEST_F(ServeTest, EveryRoute) {
  Box alice = AddBox("alice@example.org");
  Box bob = AddBox("bob@example.org");
  StartServe();
  // The first log line is a date and time, then the name trimmed and lowered, then the domain.
  EXPECT_TRUE(std::regex_search(
      serve_->Log(),
      std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ulvane: server example.org on localhost\n)")))
      << serve_->Log();

  // Unsigned: the well-known document needs no authentication and is cacheable for an hour.
  Answer wk = Send("GET", "/.well-known/ulvane", {}, "");
  EXPECT_EQ(wk.status, 200);
  EXPECT_EQ(wk.body, "{\"name\":\"example.org\",\"server\":\"https://localhost\"}\n");
  EXPECT_EQ(wk.Header("Cache-Control"), "max-age=3600");

  // The address is looked up case-insensitively, and the answer gives it in lower case.
  Answer key = Call(alice, "GET", "/api/key/Bob@Example.org");
  EXPECT_EQ(key.body,
            api::ToJSON(api::KeyResponse{"bob@example.org", bob.secret.Public().String()}));

  int64_t id = SentId(SendLetter(alice, "bob@example.org", 10, 20));
  api::ListResponse page = List(bob);
  ASSERT_EQ(page.letters.size(), 1u);
  EXPECT_EQ(page.letters[0].id, id);
  EXPECT_EQ(page.letters[0].size, 30);
  // 720 hours is the lifetime reported when no --ttl flag is given.
  EXPECT_EQ(page.ttl, 720 * 3600);

  std::string path = "/api/letters/" + std::to_string(id);
  Answer read = Call(bob, "GET", path);
  EXPECT_EQ(read.body,
            api::ToJSON(api::BodyResponse{util::Bytes(10, 'p'), util::Bytes(20, 'b'), 720 * 3600}));
  Answer done = Call(bob, "POST", path + "/done");
  EXPECT_EQ(done.status, 204);
  // After done, the letter shows up under the processed state.
  EXPECT_EQ(List(bob, "?state=processed").letters.size(), 1u);
  EXPECT_EQ(Call(bob, "DELETE", path).body, "{\"deleted\":1}\n");
  // A new letter: deleting only processed ones removes nothing, and a plain DELETE then removes
  // the new one.
  SentId(SendLetter(alice, "bob@example.org", 1, 1));
  EXPECT_EQ(Call(bob, "DELETE", "/api/letters?processed=1").body, "{\"deleted\":0}\n");
  EXPECT_EQ(Call(bob, "DELETE", "/api/letters").body, "{\"deleted\":1}\n");

  // An account with no notes answers version 0 and null notes.
  EXPECT_EQ(Call(bob, "GET", "/api/notes").body, "{\"version\":0,\"notes\":null}\n");
  // The put names version 0, the current one, so it is accepted and the version becomes 1; {1, 2}
  // comes back base64-encoded as "AQI=".
  EXPECT_EQ(Call(bob, "PUT", "/api/notes", api::ToJSON(api::NotesPutRequest{0, {1, 2}})).body,
            "{\"version\":1}\n");
  EXPECT_EQ(Call(bob, "GET", "/api/notes").body, "{\"version\":1,\"notes\":\"AQI=\"}\n");

  // An unknown path gets a plain-text 404, not the JSON error form, and an unsupported method on a
  // known path gets 405.
  Answer missing = Send("GET", "/api/nothing", {}, "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(Send("PATCH", "/api/letters", {}, "").status, 405);
  // The HSTS header is on every answer, including the 404.
  for (const Answer& a : {wk, key, read, done, missing}) {
    EXPECT_EQ(a.Header("Strict-Transport-Security"), "max-age=31536000");
  }
}

// Hostile requests, unauthenticated, against the real server: every one gets
// an answer and the server goes on answering signed requests.
TEST_F(ServeTest, HostileHeadersAndTrailersEndNothing) {
  Box alice = AddBox("alice@example.org");
  StartServe();
  // A raw TLS context sends bytes as written, with none of the checks an HTTP client would apply
  // first.
  SSL_CTX* ctx = testing_support::NewRawTlsContext();
  ASSERT_NE(ctx, nullptr);
  // 2 MiB: far past the header limit that the 431 cases probe.
  std::string big(2 << 20, 'v');
  // Builds a GET with the given extra fields and a closing blank line.
  auto get_with = [](const std::string& fields) {
    return "GET /.well-known/ulvane HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
  };
  auto field = [](const std::string& name, const std::string& value) {
    return name + ": " + value + "\r\n";
  };
  // Produces n fields named f0, f1, ...; with the Host field that get_with adds, many(255) makes
  // 256 fields and many(256) makes 257.
  auto many = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "f" + std::to_string(i) + ":x\r\n";
    return out;
  };
  // A chunked POST whose one chunk is "{}", followed by the given trailer fields. It is unsigned,
  // so the expected answer is 401 whatever the trailer holds.
  auto send_with_trailer = [](const std::string& trailer) {
    return "POST /api/letters HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\n{}\r\n0\r\n" +
           trailer + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"value 65534", get_with(field("X", big.substr(0, 65534))), 200},
      {"value 65535", get_with(field("X", big.substr(0, 65535))), 200},
      {"value 65536", get_with(field("X", big.substr(0, 65536))), 200},
      {"value 2 MiB", get_with(field("X", big)), 431},
      {"name 65534", get_with(field(std::string(65534, 'n'), "v")), 200},
      {"name 65536", get_with(field(std::string(65536, 'n'), "v")), 200},
      {"256 fields", get_with(many(255)), 200},
      {"257 fields", get_with(many(256)), 431},
      {"trailer 65536", send_with_trailer(field("T", big.substr(0, 65536))), 401},
      {"trailer 2 MiB", send_with_trailer(field("T", big)), 401},
      {"trailer fields past the count", send_with_trailer(many(300)), 401},
  };
  // Each case uses a new connection. A signed call after each one shows the server still serves
  // normal requests.
  for (const Case& c : cases) {
    testing_support::RawTls tls(ctx, port_);
    ASSERT_TRUE(tls.ok()) << c.name;
    tls.Send(c.request);
    EXPECT_EQ(tls.ReadAnswer(), c.status) << c.name;
    EXPECT_EQ(Call(alice, "GET", "/api/letters").status, 200) << "after " << c.name;
  }
  // Expect: 100-continue is answered before the body is sent.
  testing_support::RawTls tls(ctx, port_);
  // The letter is addressed to alice herself, so only one box is needed.
  std::string body = api::ToJSON(api::SendRequest{"alice@example.org", {1}, {2}});
  auto headers = Sign(alice, "POST", "/api/letters", body);
  std::string head = "POST /api/letters HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n" +
                     field("Content-Length", std::to_string(body.size()));
  for (const auto& [name, value] : headers) head += field(name, value);
  // Only the head is sent. The interim 100 must arrive before any body byte, then the final 200
  // with a Date header.
  tls.Send(head + "\r\n");
  std::string got;
  EXPECT_EQ(tls.ReadAnswer(&got), 100) << got;
  tls.Send(body);
  EXPECT_EQ(tls.ReadAnswer(&got), 200) << got;
  EXPECT_NE(got.find("\r\nDate: "), std::string::npos) << got;
  SSL_CTX_free(ctx);
  // The server process must still be running after every hostile case.
  EXPECT_FALSE(serve_->Exited()) << serve_->Log();
}

// A request whose Transfer-Encoding does not frame its body as exactly
// chunked gets one refusal and its connection closes: the request hidden in
// its body is never answered.
TEST_F(ServeTest, TransferEncodingOtherThanChunkedClosesTheConnection) {
  StartServe();
  SSL_CTX* ctx = testing_support::NewRawTlsContext();
  ASSERT_NE(ctx, nullptr);
  // Each case hides a second request to the well-known path in a body whose framing is not exactly
  // chunked.
  for (const auto& c :
       testing_support::TransferEncodingCases("localhost", "/nope", "/.well-known/ulvane")) {
    testing_support::RawTls tls(ctx, port_);
    ASSERT_TRUE(tls.ok()) << c.name;
    tls.Send(c.request);
    std::string got;
    char buf[4096];
    // Reads until the server closes, so the loop ending also shows the connection was closed.
    for (size_t n; (n = tls.Read(buf, sizeof buf)) > 0;) got.append(buf, n);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << got;
    // Exactly one answer: the refusal. The request hidden in the body never got one.
    EXPECT_EQ(testing_support::AnswersIn(got), 1) << c.name << ": " << got;
  }
  SSL_CTX_free(ctx);
  EXPECT_FALSE(serve_->Exited()) << serve_->Log();
}

TEST_F(ServeTest, ErrorCodes) {
  Box alice = AddBox("alice@example.org");
  Box bob = AddBox("bob@example.org");
  // A 1 KB letter limit and a 160000-byte request limit, so the too_large cases are cheap to
  // trigger.
  StartServe({"--letter-limit", "1KB", "--request-limit", "160000"});
  // Set-up: one letter for bob, and notes at version 1, so a later put naming version 0 conflicts.
  SentId(SendLetter(alice, "bob@example.org", 1, 1));
  Call(bob, "PUT", "/api/notes", api::ToJSON(api::NotesPutRequest{0, {1}}));
  int64_t now = UnixNow();
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::string code;
  } cases[] = {
      {"bad_request", Call(bob, "GET", "/api/letters/abc"), 400, "bad_request"},
      {"unauthorized",
       Call(bob, "GET", "/api/letters", "", {.headers = {{"Ulvane-Sig-Ed25519", "AA"}}}), 401,
       "unauthorized"},
      {"clock", Call(bob, "GET", "/api/letters", "", {.time = now - 200}), 401, "clock"},
      {"restarted", Call(bob, "GET", "/api/letters", "", {.time = now - 100}), 401, "restarted"},
      {"not_found", Call(bob, "GET", "/api/letters/999999"), 404, "not_found"},
      {"no_recipient", SendLetter(alice, "carol@example.org", 1, 1), 404, "no_recipient"},
      {"notes_conflict", Call(bob, "PUT", "/api/notes", api::ToJSON(api::NotesPutRequest{0, {2}})),
       409, "notes_conflict"},
      {"too_large letter", SendLetter(alice, "bob@example.org", 1024, 65536 + 1), 413, "too_large"},
      {"too_large request", Call(bob, "PUT", "/api/notes", std::string(160001, 'x')), 413,
       "too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every error is JSON of the form {"error":code} with a JSON content type.
    EXPECT_EQ(c.answer.status, c.status);
    EXPECT_EQ(c.answer.body, "{\"error\":\"" + c.code + "\"}\n");
    EXPECT_EQ(c.answer.Header("Content-Type"), "application/json");
  }
  // A database failure: answered internal, logged with the route pattern.
  Sql("DROP TABLE notes");
  // With the notes table dropped, the server answers a bare "internal" error; the log line carries
  // the method, the route and a message that mentions notes.
  Answer broken = Call(bob, "GET", "/api/notes");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "{\"error\":\"internal\"}\n");
  EXPECT_TRUE(std::regex_search(
      serve_->Log(), std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d GET /api/notes: .*notes)")))
      << serve_->Log();
}

TEST_F(ServeTest, AdmissionEdges) {
  Box alice = AddBox("alice@example.org");
  Box bob = AddBox("bob@example.org");
  // The smallest request limit that still carries a letter of 1 KiB.
  StartServe({"--letter-limit", "1KB", "--request-limit", "154284"});
  // The window edges; the start time must lie before the past edge, so wait
  // for the process to age would be slow: check the future edge here, the
  // past one through a restart below.
  int64_t now = UnixNow();
  // The future edge of the window: +120 is accepted and +123 is refused as "clock".
  EXPECT_EQ(Call(bob, "GET", "/api/letters", "", {.time = now + 120}).status, 200);
  EXPECT_EQ(Call(bob, "GET", "/api/letters", "", {.time = now + 123}).Code(), "clock");

  // Upper-case address: the header is taken as sent.
  auto headers = Sign(bob, "GET", "/api/letters", "");
  // Only the address header is changed after signing; it is taken as sent, so it no longer matches
  // the signature.
  for (auto& [name, value] : headers)
    if (name == "Ulvane-Address") value = "Bob@example.org";
  EXPECT_EQ(Send("GET", "/api/letters", headers, "").Code(), "unauthorized");

  // A replay.
  std::string letter = api::ToJSON(api::SendRequest{"bob@example.org", {1}, {2}});
  headers = Sign(alice, "POST", "/api/letters", letter);
  // The same headers sent twice: the first is delivered and the second is refused because its
  // nonce was used.
  EXPECT_EQ(Send("POST", "/api/letters", headers, letter).status, 200);
  EXPECT_EQ(Send("POST", "/api/letters", headers, letter).Code(), "unauthorized");

  // A body other than the signed one burns the nonce.
  headers = Sign(alice, "POST", "/api/letters", letter);
  std::string other = api::ToJSON(api::SendRequest{"bob@example.org", {1}, {3}});
  EXPECT_EQ(Send("POST", "/api/letters", headers, other).Code(), "unauthorized");
  EXPECT_EQ(Send("POST", "/api/letters", headers, letter).Code(), "unauthorized");
  // Only the first letter of the replay pair reached bob.
  EXPECT_EQ(List(bob).letters.size(), 1u);

  // The request limit: exactly at it is read (and then refused as not JSON).
  EXPECT_EQ(Call(bob, "PUT", "/api/notes", std::string(154284, 'x')).Code(), "bad_request");
  EXPECT_EQ(Call(bob, "PUT", "/api/notes", std::string(154285, 'x')).Code(), "too_large");

  // Restart: on SQLite, requests signed before the new start are refused,
  // including the past edge of the window as seen from before.
  serve_->Kill();
  int64_t before_restart = UnixNow();
  // More than a second, so the new start falls in a later second than before_restart.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  StartServe({"--letter-limit", "1KB", "--request-limit", "154284"});
  EXPECT_EQ(Call(bob, "GET", "/api/letters").status, 200);
  // The PostgreSQL branch ends the test here. Only SQLite reaches the "restarted" checks below.
  if (testing_support::OnPostgres()) {
    // The nonces are shared and outlive the process: a restart refuses no
    // one, and an old request is refused as the replay it is.
    EXPECT_EQ(Call(bob, "GET", "/api/letters", "", {.time = before_restart}).status, 200);
    // The headers signed before the restart were already used, so the shared nonce refuses them.
    EXPECT_EQ(Send("POST", "/api/letters", headers, letter).Code(), "unauthorized");
    return;
  }
  EXPECT_EQ(Call(bob, "GET", "/api/letters", "", {.time = before_restart}).Code(), "restarted");
  // The nonces of the old process are forgotten, but the old requests are
  // refused by their time.
  EXPECT_EQ(Send("POST", "/api/letters", headers, letter).Code(), "restarted");
}

TEST_F(ServeTest, EvictionOrder) {
  Box alice = AddBox("alice@example.org");
  Box bob = AddBox("bob@example.org");
  // Each box holds at most 3 letters.
  StartServe({"--box-letters", "3"});
  int64_t a = SentId(SendLetter(alice, "bob@example.org", 5, 5));
  int64_t b = SentId(SendLetter(alice, "bob@example.org", 5, 5));
  int64_t c = SentId(SendLetter(alice, "bob@example.org", 5, 5));
  // b becomes processed, so it is the first to go when the box overflows.
  ASSERT_EQ(Call(bob, "POST", "/api/letters/" + std::to_string(b) + "/done").status, 204);
  int64_t d = SentId(SendLetter(alice, "bob@example.org", 5, 5));  // the processed b goes
  // Newest first: d, c, a.
  EXPECT_EQ(ListAll(bob), (std::vector<int64_t>{d, c, a}));
  int64_t e = SentId(SendLetter(alice, "bob@example.org", 5, 5));  // then the oldest new, a
  EXPECT_EQ(ListAll(bob), (std::vector<int64_t>{e, d, c}));

  // A letter of exactly the box's byte limit leaves it alone in the box.
  ASSERT_TRUE(store_->SetLimits("bob@example.org", server::Limits{1000, std::nullopt}));
  // 500 + 501 = 1001 is over the limit; the refusal leaves the box untouched.
  EXPECT_EQ(SendLetter(alice, "bob@example.org", 500, 501).Code(), "too_large");
  EXPECT_EQ(ListAll(bob), (std::vector<int64_t>{e, d, c}));
  // 500 + 500 = 1000 exactly: it fits alone, and the three 10-byte letters are evicted to make
  // room.
  int64_t f = SentId(SendLetter(alice, "bob@example.org", 500, 500));
  EXPECT_EQ(ListAll(bob), std::vector<int64_t>{f});
}

TEST_F(ServeTest, PagingAcross501LettersAndAnEightMiBPassport) {
  Box alice = AddBox("alice@example.org");
  Box bob = AddBox("bob@example.org");
  // Limits large enough for an 8 MiB + 1 passport in one request and one box.
  StartServe({"--letter-limit", "9MB", "--box-limit", "64MB", "--request-limit", "16MB"});
  std::vector<int64_t> sent;
  for (int i = 0; i < 501; ++i) sent.push_back(SentId(SendLetter(alice, "bob@example.org", 8, 8)));
  api::ListResponse first = List(bob);
  // The first page holds sent[500] down to sent[1]; next points at sent[1], the oldest on the
  // page, and before= that id yields sent[0].
  ASSERT_EQ(first.letters.size(), 500u);
  ASSERT_TRUE(first.next);
  EXPECT_EQ(*first.next, sent[1]);
  size_t pages = 0;
  std::vector<int64_t> all = ListAll(bob, &pages);
  EXPECT_EQ(pages, 2u);
  std::vector<int64_t> want(sent.rbegin(), sent.rend());
  EXPECT_EQ(all, want);
  // Empties the box before the large-passport part.
  ASSERT_EQ(Call(bob, "DELETE", "/api/letters").body, "{\"deleted\":501}\n");

  int64_t small1 = SentId(SendLetter(alice, "bob@example.org", 100, 1));
  int64_t big = SentId(SendLetter(alice, "bob@example.org", (8 << 20) + 1, 1));
  int64_t small2 = SentId(SendLetter(alice, "bob@example.org", 100, 1));
  all = ListAll(bob, &pages);
  EXPECT_EQ(all, (std::vector<int64_t>{small2, big, small1}));
  // Three letters, three requests.
  EXPECT_EQ(pages, 3u);  // the big passport pages alone
  Answer read = Call(bob, "GET", "/api/letters/" + std::to_string(big));
  api::BodyResponse body;
  ASSERT_TRUE(api::FromJSON(read.body, &body));
  EXPECT_EQ(body.passport.size(), (8u << 20) + 1);
}

TEST_F(ServeTest, NotesConflicts) {
  Box alice = AddBox("alice@example.org");
  StartServe();
  // Sends 100 bytes of fill, naming the version the writer believes is current.
  auto put = [&](int64_t version, uint8_t fill) {
    return Call(alice, "PUT", "/api/notes",
                api::ToJSON(api::NotesPutRequest{version, util::Bytes(100, fill)}));
  };
  // Only a put naming the current version succeeds: 0 -> 1, a second 0 conflicts, 1 -> 2, a second
  // 1 conflicts.
  EXPECT_EQ(put(0, 1).body, "{\"version\":1}\n");
  EXPECT_EQ(put(0, 2).Code(), "notes_conflict");
  EXPECT_EQ(put(1, 3).body, "{\"version\":2}\n");
  EXPECT_EQ(put(1, 4).Code(), "notes_conflict");
  api::NotesResponse got;
  ASSERT_TRUE(api::FromJSON(Call(alice, "GET", "/api/notes").body, &got));
  EXPECT_EQ(got.version, 2);
  // The stored notes are those of the last accepted put, fill 3.
  EXPECT_EQ(got.notes, util::Bytes(100, 3));
}

// The database's write lock taken beside the server, as another process
// would hold it: on SQLite the file's (a write transaction), on PostgreSQL an
// exclusive lock on the letters table, which lets reads through and stops
// every send.
class WriteLock {
 public:
  explicit WriteLock(std::string db) : db_(std::move(db)) {}
  // If the PostgreSQL holder still runs because Release was not called, insert the release row so
  // its loop ends, then join. A failure is ignored here.
  ~WriteLock() {
    if (holder_.joinable()) {
      (void)testing_support::RunSql(db_, "INSERT INTO write_lock_released VALUES (1)");
      holder_.join();
    }
  }

  // Returns once the lock is held.
  void Take() {
    // PostgreSQL locks from a separate thread; the SQLite path below opens its own connection.
    if (testing_support::OnPostgres()) return TakeOnPostgres();
    file_.emplace(Must(server::OpenExisting(db_)));
    lease_.emplace(Must(file_->Acquire()));
    // The open transaction, and with it the lock, is held until Release commits it.
    transaction_.emplace(Must(server::Transaction::Begin(**lease_)));
  }

  // On SQLite, commit. On PostgreSQL, insert the row the holder polls for, join it, and check that
  // its SQL succeeded.
  void Release() {
    if (transaction_) {
      ASSERT_TRUE(transaction_->Commit());
      return;
    }
    ASSERT_TRUE(testing_support::RunSql(db_, "INSERT INTO write_lock_released VALUES (1)"));
    holder_.join();
    ASSERT_TRUE(held_) << held_.error().Message();
  }

 private:
  // The holder's transaction waits for a row in write_lock_released.
  void TakeOnPostgres() {
    // Created before the holder starts, so both its polling loop and the release insert find the
    // table.
    ASSERT_TRUE(testing_support::RunSql(db_, "CREATE TABLE write_lock_released (done integer)"));
    // One RunSql call that holds the exclusive lock and returns only after a row appears in
    // write_lock_released.
    holder_ = std::thread([this] {
      held_ = testing_support::RunSql(
          db_,
          "BEGIN; LOCK TABLE letters IN EXCLUSIVE MODE; "
          "DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM write_lock_released) LOOP "
          "PERFORM pg_sleep(0.01); END LOOP; END $$; COMMIT");
      // Set whenever RunSql returns, including on error, so the wait below cannot spin forever.
      ended_ = true;
    });
    // Polls pg_locks until the exclusive lock on letters is granted, or until the holder has
    // already ended.
    while (!ended_ && Must(testing_support::QueryInt(
                          db_, "SELECT count(*) FROM pg_locks WHERE relation = "
                               "'letters'::regclass AND mode = 'ExclusiveLock' AND granted")) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the holder ended first, the lock was never held while the test needed it.
    ASSERT_FALSE(ended_) << (held_ ? "the lock ended at once" : held_.error().Message());
  }

  const std::string db_;
  // file_, lease_ and transaction_ are used only on SQLite; holder_, ended_ and held_ only on
  // PostgreSQL.
  std::optional<server::Database> file_;
  std::optional<server::Database::Lease> lease_;
  std::optional<server::Transaction> transaction_;
  std::thread holder_;
  std::atomic<bool> ended_{false};
  // Written by the holder thread and read only after join, so no lock is needed.
  util::Status held_;
};

TEST_F(ServeTest, WritersWaitingOnTheDatabaseHoldUpOnlyTheirOwnRequests) {
  Box alice = AddBox("alice@example.org");
  Box bob = AddBox("bob@example.org");
  StartServe();
  // Another process holds the write lock, so sends wait for it.
  WriteLock lock(db_);
  lock.Take();
  // An ASSERT inside Take returns only from Take, so the test checks for it here and stops.
  if (HasFatalFailure()) return;
  constexpr int kWriters = 4;  // more than the server's I/O threads
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  std::vector<Answer> answers(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    // Each writer blocks inside its send until the lock is released.
    writers.emplace_back([&, i] {
      answers[i] = SendLetter(alice, "bob@example.org", 5, 5);
      ++finished;
    });
  }
  // Gives the writers time to reach the lock before the reads below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Reads and unsigned requests go on meanwhile.
  EXPECT_EQ(Send("GET", "/.well-known/ulvane", {}, "").status, 200);
  EXPECT_EQ(Call(bob, "GET", "/api/letters").status, 200);
  EXPECT_EQ(Call(bob, "GET", "/api/notes").status, 200);
  // No send finished while the lock was held.
  EXPECT_EQ(finished.load(), 0);
  lock.Release();
  for (auto& w : writers) w.join();
  for (const Answer& a : answers) SentId(a);
  // All four waiting sends were delivered after the release.
  EXPECT_EQ(ListAll(bob).size(), size_t{kWriters});
}

TEST(ServeStartup, Checks) {
  TempDir dir;
  // Never created: every case stops before the database is opened.
  std::string db = dir.Join("checks.db");
  // Settings that pass every check end at the missing certificate file.
  std::vector<std::string> base{
      "serve", "--db", db, "--cert", dir.Join("none.pem"), "--key", dir.Join("none.key")};
  struct Case {
    std::vector<std::string> flags;
    std::string error;  // the "ulvane:" line without its prefix; empty: checks pass
  } cases[] = {
      {{"--name", "example.org"}, "--name and --domain are required"},
      {{"--domain", "mail.example.org"}, "--name and --domain are required"},
      {{"--name", " Example.ORG ", "--domain", "x"}, ""},
      {{"--name", "example", "--domain", "x"},
       "--name: a domain is needed, e.g. example.org (Latin letters, digits, \"-\" and dots, at "
       "least two parts)"},
      {{"--name", "ex_ample.org", "--domain", "x"}, "--name: a domain is needed"},
      {{"--name", std::string(64, 'a') + ".org", "--domain", "x"}, "--name: a domain is needed"},
      {{"--name", "example.org", "--domain", "x", "--key", ""}, "--cert and --key go together"},
      {{"--name", "example.org", "--domain", "x", "--ttl", "59s"}, "--ttl is too small"},
      {{"--name", "example.org", "--domain", "x", "--ttl", "1m"}, ""},
      {{"--name", "example.org", "--domain", "x", "--box-letters", "0"},
       "--box-letters must be from 1 to 10000: the program on the computer reads no more"},
      {{"--name", "example.org", "--domain", "x", "--box-letters", "10001"}, "--box-letters must"},
      {{"--name", "example.org", "--domain", "x", "--box-letters", "1"}, ""},
      {{"--name", "example.org", "--domain", "x", "--box-letters", "10000"}, ""},
      {{"--name", "example.org", "--domain", "x", "--letter-limit", "100MB"},
       "--box-limit (104857600 bytes) is smaller than the largest letter: it must be at least "
       "--letter-limit + 64KB = 104923136 bytes"},
      {{"--name", "example.org", "--domain", "x", "--request-limit", "2949123"},
       "--request-limit (2949123 bytes) cannot carry"},
      {{"--name", "example.org", "--domain", "x", "--request-limit", "2949124"}, ""},
      {{"--name", "example.org", "--domain", "x", "--admins", "boss@other.org"},
       "--admins: address \"boss@other.org\" must look like name@example.org"},
      {{"--name", "example.org", "--domain", "x", "--admins", " , "}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = base;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // LC_ALL=C keeps the messages in a fixed locale for comparison.
    auto r = testing_support::RunUlvane(args, {{"LC_ALL", "C"}});
    // Every case exits with status 1, either at a check or at the missing certificate.
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(r.err.starts_with("ulvane: ")) << r.err;
    if (c.error.empty()) {
      EXPECT_NE(r.err.find("none.pem"), std::string::npos) << r.err;
    } else {
      // A prefix match, so some cases give only the start of a long message.
      EXPECT_TRUE(r.err.starts_with("ulvane: " + c.error)) << r.err;
    }
  }
  // Nothing is opened before the checks pass.
  auto r = testing_support::RunUlvane({"serve", "--db", dir.Join("other.db"), "--name", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(access(dir.Join("other.db").c_str(), F_OK), 0);
}

// One keep-alive connection (a reused curl handle) for the load test.
class KeepAlive {
 public:
  // A single handle reused for every Post, so libcurl can keep its connection open between
  // requests.
  KeepAlive(const std::string& ca) : curl_(curl_easy_init()) {
    // No signals from libcurl, since several handles run on separate threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
    curl_easy_setopt(curl_, CURLOPT_SSL_EC_CURVES, "X25519MLKEM768");
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
  }
  ~KeepAlive() { curl_easy_cleanup(curl_); }

  Answer Post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& h,
              const std::string& body) {
    // Content-Type goes first; the signed headers follow.
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const auto& [name, value] : h)
      list = curl_slist_append(list, (name + ": " + value).c_str());
    Answer a;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
    CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    long connects = 0;
    // NUM_CONNECTS is the number of new connections this transfer opened: 0 when the kept-alive
    // one was reused.
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    new_connections_ += connects;
    curl_slist_free_all(list);
    // A transport failure is reported as the negated curl code, so it can never be taken for an
    // HTTP status.
    a.status = rc == CURLE_OK ? static_cast<int>(status) : -static_cast<int>(rc);
    return a;
  }
  long new_connections() const { return new_connections_; }

 private:
  // Appends every received piece to the string set as WRITEDATA and reports all bytes consumed, so
  // the transfer goes on.
  static size_t OnBody(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  CURL* curl_;
  long new_connections_ = 0;
};

TEST_F(ServeTest, LoadOf2000SignedSendsOver8Connections) {
  std::vector<Box> senders;
  // Four senders for eight threads: threads t and t + 4 share one sender.
  for (int i = 0; i < 4; ++i) senders.push_back(AddBox("s" + std::to_string(i) + "@example.org"));
  Box carol = AddBox("carol@example.org");
  Box dave = AddBox("dave@example.org");
  // dave's box keeps at most 7 letters, against 50 for carol.
  ASSERT_TRUE(store_->SetLimits("dave@example.org", server::Limits{std::nullopt, 7}));
  StartServe({"--box-letters", "50"});

  constexpr int kThreads = 8, kPerThread = 250;
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> ids;  // recipient → numbers answered
  std::atomic<int> wrong{0};
  std::atomic<long> connections{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      KeepAlive conn(cert_.ca);
      const Box& from = senders[t % senders.size()];
      for (int i = 0; i < kPerThread; ++i) {
        // Alternates recipients by (i + t) parity, so each thread sends 125 letters to each box.
        std::string to = (i + t) % 2 == 0 ? "carol@example.org" : "dave@example.org";
        std::string body = api::ToJSON(
            api::SendRequest{to, util::Bytes(200, 'p'), util::Bytes(824, static_cast<uint8_t>(i))});
        keys::Request view{"POST", "/api/letters", {}};
        if (!keys::SignRequest(from.secret, view, from.address, kDomain, util::AsBytes(body))) {
          ++wrong;
          continue;
        }
        Answer a = conn.Post(Url("/api/letters"), view.headers, body);
        api::SendResponse r;
        // Any failure to sign, a non-200 status, an unparsable answer or a non-positive id counts
        // as wrong.
        if (a.status != 200 || !api::FromJSON(a.body, &r) || r.id <= 0) {
          ++wrong;
          continue;
        }
        std::lock_guard lock(mu);
        ids[to].push_back(r.id);
      }
      connections += conn.new_connections();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Eight threads that each opened exactly one connection give 8.
  EXPECT_EQ(connections.load(), kThreads);  // every connection was kept alive
  std::set<int64_t> unique;
  for (auto& [to, list] : ids) unique.insert(list.begin(), list.end());
  // 2000 distinct ids: no two sends were given the same number.
  EXPECT_EQ(unique.size(), size_t{kThreads * kPerThread});

  // All letters are new, so each box keeps exactly its newest ones.
  for (auto [box, limit] : {std::pair<const Box*, size_t>{&carol, 50}, {&dave, 7}}) {
    // Each box received 8 × 250 / 2 = 1000 sends.
    std::vector<int64_t> sent = ids[box->address];
    ASSERT_EQ(sent.size(), size_t{kThreads * kPerThread / 2});
    // Reverse iterators sort the ids in descending order, newest first as the listing gives them;
    // keeping the first limit ids gives what should remain.
    std::sort(sent.rbegin(), sent.rend());
    sent.resize(limit);
    EXPECT_EQ(ListAll(*box), sent) << box->address;
  }
}

}  // namespace
}  // namespace serve_test
