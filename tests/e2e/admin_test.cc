// The admin page's back end through a real `ulvane serve --admins` on
// loopback: sign-in with links made by `ulvane admin`, the three gates and
// their order, sessions against a clock the test moves, the box operations,
// the streamed backup and the audit log.
#include "api/admin.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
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

namespace {

using serve_test::Background;
using serve_test::FreePort;
using serve_test::MakeCert;
using testing_support::Answer;
using testing_support::Must;
using testing_support::TempDir;
using testing_support::TestCert;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr char kAdmin[] = "root@example.org";
constexpr char kUser[] = "alice@example.org";
// 1 << 20 = 1048576 is the server-wide --box-limit. It shows up as limit_bytes and is the largest
// max_bytes a PATCH may set, so 1048577 is refused.
constexpr int64_t kBoxLimit = 1 << 20;
// The server-wide --box-letters. It shows up as limit_letters and caps max_letters, so 101 is
// refused.
constexpr int64_t kBoxLetters = 100;

class AdminTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The post-quantum group must be registered before the suite's first TLS context, since the
    // client offers only X25519MLKEM768.
    ASSERT_TRUE(tlspq::Register());
    certs_ = new TempDir();
    cert_ = MakeCert(certs_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // The client speaks TLS 1.3 with X25519MLKEM768 only and trusts just the suite's test CA. The
  // 60-second timeout leaves room for the large backup download.
  AdminTest()
      : client_({.timeout = std::chrono::seconds(60),
                 .min_tls = net::TlsVersion::k13,
                 .groups = "X25519MLKEM768",
                 .ca_file = cert_.ca}) {}

  void SetUp() override {
    ULVANE_NEED_BACKEND();
    db_ = Must(testing_support::FreshDatabase(dir_));
    store_ = Must(server::OpenStore(db_, true));
    // The clock file must exist before the server starts, since its path is handed to it through
    // ULVANE_TEST_CLOCK_FILE.
    SetClock(0);
    AddBox(kAdmin, dir_.Join("root.key"));
    AddBox(kUser, dir_.Join("alice.key"));
  }

  void AddBox(const std::string& address, const std::string& key_file) {
    auto secret = Must(keys::Generate(address));
    ASSERT_TRUE(keys::Save(key_file, secret));
    // A fixed creation time, which the box list reports as "created".
    ASSERT_TRUE(store_->InsertBox(address, secret.Public().String(), 1700000000));
  }

  // Stores a letter of size bytes for address, received now.
  void Seed(const std::string& address, util::Bytes body, int64_t size) {
    // The stored size is passed apart from the body. StateAndBoxList seeds one-byte bodies with
    // sizes 1000 and 24, and alice's used_bytes reads 1024. Defaults of INT64_MAX keep seeding
    // clear of every limit.
    Must(store_->Send(
        address, util::Bytes{0}, body, size, [] { return int64_t{time(nullptr)}; },
        server::Defaults{INT64_MAX, INT64_MAX}));
  }

  // A number the database holds, for what no store operation shows.
  int64_t SqlInt(const std::string& sql) { return Must(testing_support::QueryInt(db_, sql)); }

  // The mail server's clock runs this many seconds ahead from now on.
  void SetClock(int64_t ahead) { std::ofstream(dir_.Join("clock")) << ahead; }

  void StartServe(std::vector<std::string> flags = {"--admins", " Root@Example.org ,"},
                  std::vector<std::string> env = {}) {
    port_ = FreePort();
    flags.insert(flags.end(), {"--letter-limit", "262144", "--box-limit", std::to_string(kBoxLimit),
                               "--box-letters", std::to_string(kBoxLetters)});
    auto args = serve_test::ServeWithCert(cert_, "example.org", port_, db_, flags);
    // The test hooks binary replaces the plain one so that the clock file and the write-limit
    // variable take effect.
    args[0] = ULVANE_TEST_HOOKS_BIN;
    log_ = dir_.Join("serve-" + std::to_string(port_) + ".log");
    serve_.reset();
    env.push_back("ULVANE_TEST_CLOCK_FILE=" + dir_.Join("clock"));
    serve_ = std::make_unique<Background>(args, log_, env);
    ASSERT_TRUE(serve_->WaitReady(port_)) << serve_->Log();
  }

  std::string Origin() const { return "https://localhost:" + std::to_string(port_); }

  // A sign-in link of the box whose key file is given, from `ulvane admin`.
  std::string Link(const std::string& key_file = "") {
    // HOME points at the test folder so that `ulvane admin` reads and writes nothing of the
    // user's. The first URL containing "/admin#" in its output is the link. When there is no
    // match, the EXPECT fails and an empty string comes back.
    auto r = testing_support::RunUlvane(
        {"admin", "--print", "--server", Origin(), "--key",
         key_file.empty() ? dir_.Join("root.key") : key_file, "--ca", cert_.ca},
        {{"HOME", dir_.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex(R"((https://\S+/admin#\S+))"))) << r.out;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  // The sign-in request's headers as the page makes them from a link.
  static HeaderList LoginHeaders(const std::string& link) {
    // The fragment after '#' is split at each '~'. "a~b~c~d~e" gives address, time, nonce, ML-DSA
    // signature and Ed25519 signature. When tilde is npos, substr takes the rest of the string.
    // Fewer than five parts fail the EXPECT, and resize pads with empty strings so parts[4]
    // exists.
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
    return {{std::string(keys::kAddressHeader), parts[0]},
            {std::string(keys::kTimeHeader), parts[1]},
            {std::string(keys::kNonceHeader), parts[2]},
            {std::string(keys::kSigMldsaHeader), parts[3]},
            {std::string(keys::kSigEd25519Header), parts[4]},
            {std::string(keys::kBodyHashHeader), keys::BodySHA256({})}};
  }

  Answer Send(const std::string& method, const std::string& target, HeaderList headers,
              std::string body = {}) {
    net::ClientRequest req{
        .method = method, .url = Origin() + target, .headers = std::move(headers)};
    req.body = std::move(body);
    // 256 MiB keeps the backup download, over 400 × 65536 = 26,214,400 bytes of letters, within
    // the client's body limit.
    req.max_body = 256 << 20;
    auto res = client_.Do(req);
    if (!res) {
      // A transport failure is recorded and returns a default Answer, so callers compare against
      // an empty code rather than crash.
      ADD_FAILURE() << method << " " << target << ": " << res.error().Message();
      return {};
    }
    return {res->status, std::move(res->body), std::move(res->headers)};
  }

  Answer Login(const std::string& link, HeaderList extra = {}) {
    HeaderList headers = LoginHeaders(link);
    // Each extra header replaces any header of the same name, compared case-insensitively, or is
    // added when none exists. An empty value is still sent as an empty header.
    for (auto& [name, value] : extra) {
      std::erase_if(headers, [&](const auto& h) {
        return util::ToLowerAscii(h.first) == util::ToLowerAscii(name);
      });
      headers.emplace_back(name, value);
    }
    return Send("POST", "/admin/login", headers);
  }

  // Signs in with a fresh link; the session cookie ("__Host-sid=…").
  std::string SignIn() {
    Answer a = Login(Link());
    EXPECT_EQ(a.status, 200) << a.body;
    std::string cookie = a.Header("Set-Cookie");
    // Only "name=value" before the first ';' is kept, which is the form a Cookie header sends
    // back.
    return cookie.substr(0, cookie.find(';'));
  }

  Answer Read(const std::string& cookie, const std::string& target) {
    return Send("GET", target, {{"Cookie", cookie}});
  }

  Answer Change(const std::string& cookie, const std::string& method, const std::string& target,
                std::string body = "{}", HeaderList extra = {}) {
    // JSON type and "{}" body by default. A case can override Content-Type, even with an empty
    // value, or swap the Cookie, through extra.
    HeaderList headers{{"Cookie", cookie}, {"Content-Type", "application/json"}};
    for (auto& [name, value] : extra) {
      std::erase_if(headers, [&](const auto& h) {
        return util::ToLowerAscii(h.first) == util::ToLowerAscii(name);
      });
      headers.emplace_back(name, value);
    }
    return Send(method, target, headers, std::move(body));
  }

  std::vector<std::string> AuditLines() const {
    std::vector<std::string> lines;
    std::istringstream in(serve_->Log());
    std::string line;
    while (std::getline(in, line))
      if (line.find(" INFO admin ") != std::string::npos) lines.push_back(line.substr(20));
    return lines;
  }

  static TempDir* certs_;
  static TestCert cert_;
  TempDir dir_;
  // StartServe passes this to the server. The backup test points it at the downloaded copy to
  // start a server on that.
  std::string db_;  // as --db names it
  // Beside the server, over the same database.
  std::unique_ptr<server::Store> store_;
  net::HttpClient client_;
  int port_ = 0;
  std::string log_;
  std::unique_ptr<Background> serve_;
};

TempDir* AdminTest::certs_ = nullptr;
// Defined here because the static fields are declared without inline. MakeCert fills cert_ once
// per suite.
TestCert AdminTest::cert_;

TEST_F(AdminTest, WithoutAdministratorsNoAdminPathExists) {
  // Without --admins, every admin route, the page's static files included, is 404, as if it did
  // not exist.
  StartServe({});
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/admin"},
           {"GET", "/static/common.js"},
           {"GET", "/static/"},
           {"GET", "/admin/api/state"},
           {"GET", "/admin/api/boxes"},
           {"POST", "/admin/login"},
           {"POST", "/admin/backup"},
           {"DELETE", "/admin/api/boxes/alice@example.org"}}) {
    EXPECT_EQ(Send(method, target, {}).status, 404) << method << " " << target;
  }
}

TEST_F(AdminTest, SignInSetsTheSessionCookieOnceAndAuditsIt) {
  StartServe();
  std::string link = Link();
  EXPECT_TRUE(link.starts_with(Origin() + "/admin#root@example.org~")) << link;
  Answer a = Login(link);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"address\":\"root@example.org\"}\n");
  // 43 base64url characters carry 32 bytes. The __Host- prefix, Path=/ and Secure together bind
  // the cookie to exactly this origin.
  EXPECT_TRUE(std::regex_match(
      a.Header("Set-Cookie"),
      std::regex(
          R"(__Host-sid=[A-Za-z0-9_-]{43}; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict)")))
      << a.Header("Set-Cookie");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_NE(a.Header("Content-Security-Policy"), "");
  EXPECT_EQ(a.Header("Strict-Transport-Security"), "max-age=31536000");

  // The same link again: its nonce is spent.
  EXPECT_EQ(Login(link).Code(), "unauthorized");

  // Cookie as "__Host-sid=value", cut at the first ';' like SignIn does.
  std::string cookie = a.Header("Set-Cookie").substr(0, a.Header("Set-Cookie").find(';'));
  Answer out = Change(cookie, "POST", "/admin/logout");
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.Header("Set-Cookie"),
            "__Host-sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  // After logout the cookie is rejected on the server side, not only cleared in the browser.
  EXPECT_EQ(Read(cookie, "/admin/api/state").Code(), "unauthorized");

  std::vector<std::string> audit = AuditLines();
  // Exactly two audit lines: the refused second use of the link is not audited.
  ASSERT_EQ(audit.size(), 2u) << serve_->Log();
  EXPECT_EQ(audit[0], "INFO admin admin=root@example.org action=login target=\"\"");
  EXPECT_EQ(audit[1], "INFO admin admin=root@example.org action=logout target=\"\"");
  // The raw log keeps the timestamp prefix that AuditLines strips.
  EXPECT_TRUE(std::regex_search(
      serve_->Log(), std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO admin admin=)")));
}

TEST_F(AdminTest, SignInGateRefusesInItsOrder) {
  StartServe();
  std::string alice_link = Link(dir_.Join("alice.key"));
  // Each case changes one header of an otherwise good, fresh link. The origin checks answer
  // cross_origin; malformed lengths, an empty signature and an address in other case answer
  // unauthorized.
  struct Case {
    std::string name;
    HeaderList change;
    std::string code;
  } cases[] = {
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "cross_origin"},
      {"foreign origin", {{"Origin", "https://evil.example"}}, "cross_origin"},
      {"nonce of 33 characters",
       {{std::string(keys::kNonceHeader), std::string(33, 'a')}},
       "unauthorized"},
      {"empty signature", {{std::string(keys::kSigEd25519Header), ""}}, "unauthorized"},
      {"time of 21 characters",
       {{std::string(keys::kTimeHeader), std::string(21, '1')}},
       "unauthorized"},
      {"address in other case",
       {{std::string(keys::kAddressHeader), "Root@example.org"}},
       "unauthorized"},
  };
  // None of these draws from the bucket of 10: after many of them a good
  // sign-in still passes.
  for (int round = 0; round < 3; ++round) {
    // A fresh Link every time, so a spent nonce is never the reason for a refusal. Three rounds of
    // 7 refusals make 21, more than the bucket of 10, yet the final good sign-in passes and is the
    // only audited line.
    for (const Case& c : cases) EXPECT_EQ(Login(Link(), c.change).Code(), c.code) << c.name;
    // A box that is not an administrator, with a valid link of its own.
    EXPECT_EQ(Login(alice_link).Code(), "unauthorized");
  }
  EXPECT_EQ(Login(Link()).status, 200);
  EXPECT_TRUE(AuditLines().size() == 1) << serve_->Log();
}

TEST_F(AdminTest, SignInLinkLapsesAfterTwoMinutesAndWithARestart) {
  StartServe();
  std::string link = Link();
  // 121 seconds is just past the two-minute life of a link, and the server answers "clock".
  SetClock(121);
  EXPECT_EQ(Login(link).Code(), "clock");
  SetClock(0);
  std::string before_restart = Link();
  // Times are whole seconds: the new process must start a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  StartServe();
  // Where the nonces are shared (PostgreSQL) a restart lapses no link, and
  // a link works once.
  if (testing_support::OnPostgres()) {
    EXPECT_EQ(Login(before_restart).status, 200);
    EXPECT_EQ(Login(before_restart).Code(), "unauthorized");
  } else {
    // On SQLite the nonces live in the process, so a link made before the start time is refused as
    // "restarted" rather than accepted a second time.
    EXPECT_EQ(Login(before_restart).Code(), "restarted");
  }
}

TEST_F(AdminTest, PlausibleSignInsAreRateLimited) {
  StartServe();
  // Plausible headers with a broken signature: each takes a token first.
  HeaderList bad = LoginHeaders(Link());
  // 86 'A's have the length of a real encoded Ed25519 signature but never verify. Such plausible
  // tries draw tokens, unlike the malformed ones in SignInGateRefusesInItsOrder.
  bad[4].second = std::string(86, 'A');
  int limited = 0;
  // Stops at the first rate_limited answer. Within 40 tries the bucket must run dry.
  for (int i = 0; i < 40 && limited == 0; ++i)
    if (Send("POST", "/admin/login", bad).Code() == "rate_limited") ++limited;
  EXPECT_GT(limited, 0);
}

TEST_F(AdminTest, ChangeGateChecksOriginSessionTypeAndSize) {
  StartServe();
  std::string cookie = SignIn();
  std::string target = "/admin/api/boxes/alice@example.org";
  std::string limits = R"({"max_bytes":null,"max_letters":5})";
  // The "no session before the type" case sends a bad cookie and a bad type together and expects
  // 401, so the session is checked before the content type. The 65536-byte body is the 22-byte
  // prefix, 65512 'a's and the two closing characters. The unknown "x" field is ignored and the
  // request succeeds.
  struct Case {
    std::string name;
    HeaderList headers;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"charset parameter", {{"Content-Type", "application/json; charset=utf-8"}}, limits, 204, ""},
      {"plain text", {{"Content-Type", "text/plain"}}, limits, 415, "unsupported"},
      {"no type", {{"Content-Type", ""}}, limits, 415, "unsupported"},
      {"broken parameter",
       {{"Content-Type", "application/json; charset"}},
       limits,
       415,
       "unsupported"},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, limits, 403, "cross_origin"},
      {"same-site is not same-origin",
       {{"Sec-Fetch-Site", "same-site"}},
       limits,
       403,
       "cross_origin"},
      {"no session before the type",
       {{"Cookie", "__Host-sid=nothing"}, {"Content-Type", "text/plain"}},
       limits,
       401,
       "unauthorized"},
      {"not JSON", {}, "{", 400, "bad_request"},
      {"65536 bytes",
       {},
       R"({"max_letters":5,"x":")" + std::string(65536 - 24, 'a') + "\"}",
       204,
       ""},
  };
  for (const Case& c : cases) {
    Answer a = Change(cookie, "PATCH", target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.Code(), c.code) << c.name;
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << c.name;
  }
  // A body of 65537 bytes is too large on every change route.
  std::string big = "{\"x\":\"" + std::string(65537 - 8, 'a') + "\"}";
  ASSERT_EQ(big.size(), 65537u);
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/admin/logout"},
                                                        {"POST", "/admin/backup"},
                                                        {"POST", "/admin/api/boxes"},
                                                        {"PATCH", target},
                                                        {"DELETE", target}})
    EXPECT_EQ(Change(cookie, method, path, big).Code(), "too_large") << method << " " << path;
  // The refusals above did not end the session.
  EXPECT_EQ(Read(cookie, "/admin/api/state").status, 200);
}

TEST_F(AdminTest, SessionLastsAnHourAndABackupWantsAFreshOne) {
  StartServe();
  std::string cookie = SignIn();
  // Six minutes after sign-in the session still reads, but a backup asks for a new sign-in.
  SetClock(6 * 60);
  EXPECT_EQ(Change(cookie, "POST", "/admin/backup").Code(), "reauth");
  SetClock(59 * 60);
  EXPECT_EQ(Read(cookie, "/admin/api/boxes").status, 200);
  SetClock(60 * 60);
  EXPECT_EQ(Read(cookie, "/admin/api/boxes").Code(), "unauthorized");
  SetClock(0);
  // With the clock back at zero the cookie still fails: the expired session was removed, not just
  // judged stale.
  EXPECT_EQ(Read(cookie, "/admin/api/boxes").Code(), "unauthorized") << "the session was dropped";
}

TEST_F(AdminTest, SessionEndsWithItsBox) {
  StartServe();
  std::string cookie = SignIn();
  // The box is deleted through the store beside the server. The session of that box's
  // administrator must end with it.
  ASSERT_EQ(Must(store_->DeleteBox("root@example.org")), 1);
  EXPECT_EQ(Read(cookie, "/admin/api/state").Code(), "unauthorized");
}

TEST_F(AdminTest, StateAndBoxList) {
  StartServe();
  // One-byte bodies with stored sizes 1000 and 24 make alice's used_bytes 1024 and letters 2.
  Seed("alice@example.org", util::Bytes{0}, 1000);
  Seed("alice@example.org", util::Bytes{0}, 24);
  // Only a letters limit of 7: limit_letters becomes 7, while limit_bytes falls back to the
  // server-wide 1048576.
  ASSERT_TRUE(store_->SetLimits("alice@example.org", server::Limits{std::nullopt, 7}));
  std::string cookie = SignIn();

  Answer state = Read(cookie, "/admin/api/state");
  ASSERT_EQ(state.status, 200) << state.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      state.body, m,
      std::regex(R"(\{"address":"root@example.org","name":"example.org","version":"[^"]+",)"
                 R"("uptime":(\d+),"db_bytes":(\d+),"boxes":2,"letters":2,"cert_not_after":(\d+),)"
                 R"("limit_bytes":1048576,"limit_letters":100,"db_moved":false,"disk_free":(-1|\d+)\}\n)")))
      << state.body;
  // The server just started, so its uptime is well under a minute. The certificate's expiry must
  // lie after the fixed box creation time.
  EXPECT_LT(std::stoll(m[1]), 60);
  EXPECT_GT(std::stoll(m[2]), 0);
  EXPECT_GT(std::stoll(m[3]), 1700000000);
  // A database server's free space is not for its clients to see.
  EXPECT_EQ(m[4] == "-1", testing_support::OnPostgres()) << m[4];

  Answer boxes = Read(cookie, "/admin/api/boxes");
  ASSERT_EQ(boxes.status, 200) << boxes.body;
  std::string alice_fp =
      keys::Fingerprint(Must(keys::Load(dir_.Join("alice.key"))).Public().String());
  // Boxes come sorted by address, alice before root. Only the administrator's box carries admin:
  // true.
  EXPECT_TRUE(boxes.body.starts_with(
      "{\"boxes\":[{\"address\":\"alice@example.org\",\"fingerprint\":\"" + alice_fp +
      "\",\"created\":1700000000,\"used_bytes\":1024,\"letters\":2,\"max_bytes\":null,"
      "\"max_letters\":7,\"limit_bytes\":1048576,\"limit_letters\":7,\"admin\":false},"
      "{\"address\":\"root@example.org\","))
      << boxes.body;
  EXPECT_TRUE(
      boxes.body.ends_with("\"used_bytes\":0,\"letters\":0,\"max_bytes\":null,\"max_letters\":null,"
                           "\"limit_bytes\":1048576,\"limit_letters\":100,\"admin\":true}]}\n"))
      << boxes.body;
}

TEST_F(AdminTest, AddBoxFromAKeyLine) {
  StartServe();
  std::string cookie = SignIn();
  auto bob = Must(keys::Generate("bob@example.org"));
  // The address in the key line has mixed case and comes back lower-cased in the answer.
  std::string line = bob.Public().String() + " Bob@Example.org";
  Answer added = Change(cookie, "POST", "/admin/api/boxes", api::ToJSON(api::BoxAddRequest{line}));
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.Header("Content-Type"), "application/json");
  EXPECT_EQ(added.body, api::ToJSON(api::BoxAddResponse{"bob@example.org",
                                                        keys::Fingerprint(bob.Public().String())}));
  auto carol = Must(keys::Generate("carol@other.org"));
  struct Case {
    std::string name;
    std::string request;
    std::string code;
  } cases[] = {
      {"again", line, "exists"},
      {"one field", "just-one-field", "bad_request"},
      {"other server", carol.PublicLine(), "other_server"},
      {"bad key", "ulvane1notakey dave@example.org", "bad_key"},
      {"bad address", bob.Public().String() + " not-an-address", "bad_address"},
  };
  // Each refusal has its own code: a repeated line, a single field, a key line for another
  // server's domain, an unreadable key and an invalid address.
  for (const Case& c : cases)
    EXPECT_EQ(Change(cookie, "POST", "/admin/api/boxes", api::ToJSON(api::BoxAddRequest{c.request}))
                  .Code(),
              c.code)
        << c.name;
  // Valid JSON that is not an object is still a bad request.
  EXPECT_EQ(Change(cookie, "POST", "/admin/api/boxes", "[]").Code(), "bad_request");
  EXPECT_EQ(AuditLines().back(),
            "INFO admin admin=root@example.org action=box.add target=bob@example.org");
}

TEST_F(AdminTest, LimitsAreCheckedAndReplacedAsAPair) {
  StartServe();
  std::string cookie = SignIn();
  std::string target = "/admin/api/boxes/Alice@Example.org";
  // COALESCE turns a NULL column into -1, so "no limit" can be compared as a number.
  auto row = [&](const std::string& column) {
    return SqlInt("SELECT COALESCE(" + column +
                  ", -1) FROM box_limits WHERE address = 'alice@example.org'");
  };
  struct Case {
    std::string body;
    std::string code;
  } refused[] = {
      {R"({"max_bytes":0})", "bad_limit"},       {R"({"max_bytes":-1})", "bad_limit"},
      {R"({"max_bytes":1048577})", "bad_limit"}, {R"({"max_letters":0})", "bad_limit"},
      {R"({"max_letters":101})", "bad_limit"},   {R"({"max_bytes":0.5})", "bad_request"},
      {R"({"max_bytes":"1"})", "bad_request"},
  };
  // Zero, negative and above-server-limit values are bad_limit; a fraction or a string is
  // bad_request. None of them may leave a row behind.
  for (const Case& c : refused)
    EXPECT_EQ(Change(cookie, "PATCH", target, c.body).Code(), c.code) << c.body;
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM box_limits"), 0);

  EXPECT_EQ(Change(cookie, "PATCH", target, R"({"max_bytes":1048576,"max_letters":100})").status,
            204);
  EXPECT_EQ(row("max_bytes"), 1048576);
  EXPECT_EQ(row("max_letters"), 100);
  // Only max_letters: the pair is replaced, so max_bytes becomes NULL.
  EXPECT_EQ(Change(cookie, "PATCH", target, R"({"max_letters":3})").status, 204);
  EXPECT_EQ(row("max_bytes"), -1);
  EXPECT_EQ(row("max_letters"), 3);
  // Both null: the row goes and the server-wide limits apply again.
  EXPECT_EQ(Change(cookie, "PATCH", target, R"({"max_bytes":null,"max_letters":null})").status,
            204);
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM box_limits"), 0);

  // An address with no box is not_found, even when the limits themselves are valid.
  EXPECT_EQ(
      Change(cookie, "PATCH", "/admin/api/boxes/nobody@example.org", R"({"max_letters":3})").Code(),
      "not_found");
  EXPECT_EQ(AuditLines().back(),
            "INFO admin admin=root@example.org action=box.limits target=alice@example.org");
}

TEST_F(AdminTest, DeleteWantsTheAddressTypedAgain) {
  StartServe();
  std::string cookie = SignIn();
  auto body = [](const std::string& confirm) {
    return api::ToJSON(api::BoxDeleteRequest{confirm});
  };
  // An administrator's own box cannot be deleted, even when the confirmation matches.
  EXPECT_EQ(Change(cookie, "DELETE", "/admin/api/boxes/root@example.org", body("root@example.org"))
                .Code(),
            "is_admin");
  EXPECT_EQ(
      Change(cookie, "DELETE", "/admin/api/boxes/alice@example.org", body("alice@example.com"))
          .Code(),
      "bad_confirm");
  EXPECT_EQ(
      Change(cookie, "DELETE", "/admin/api/boxes/nobody@example.org", body("nobody@example.org"))
          .Code(),
      "not_found");
  EXPECT_EQ(
      Change(cookie, "DELETE", "/admin/api/boxes/alice@example.org", body("  ALICE@Example.ORG "))
          .status,
      204);
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM boxes WHERE address = 'alice@example.org'"), 0);
  EXPECT_EQ(AuditLines().back(),
            "INFO admin admin=root@example.org action=box.delete target=alice@example.org");
}

TEST_F(AdminTest, BackupStreamsAConsistentCopyAndLeavesNoFileBehind) {
  // Copies for downloads are made beside the database on SQLite and in
  // TMPDIR on PostgreSQL: here both are the test's folder. A copy an
  // interrupted backup left behind there goes at start.
  std::string stale = dir_.Join(".ulvane-backup-stale.db");
  // This file looks like a copy an interrupted backup left behind. Starting the server must remove
  // it.
  std::ofstream(stale) << "old";
  // Enough letters that the copy outgrows the socket buffers.
  for (int i = 0; i < 400; ++i) Seed("alice@example.org", util::RandomBytes(65536), 65536);
  // Two seconds without a byte moving end a download.
  StartServe({"--admins", " Root@Example.org ,"},
             {"ULVANE_TEST_WRITE_LIMIT_MS=2000", "TMPDIR=" + dir_.path()});
  EXPECT_FALSE(std::filesystem::exists(stale));
  std::string cookie = SignIn();

  // A download whose reader does not read holds the backup lock while it
  // may still go on, and loses it once it has stalled for the write limit,
  // although its reader keeps the connection open.
  SSL_CTX* ctx = testing_support::NewRawTlsContext();
  Answer backup;
  {
    // A raw TLS connection whose reader stops after the response head, so the server's writes
    // stall.
    testing_support::RawTls slow(ctx, port_);
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(slow.Send("POST /admin/backup HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
                          "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
    // Once its head has come, the download is under way and stalls.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && slow.Read(&c, 1) == 1) head += c;
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    // While the stalled download holds the backup lock, a second backup is refused as busy with
    // 429.
    Answer busy = Change(cookie, "POST", "/admin/backup");
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.Code(), "busy");

    // Polls up to 300 times, 50 ms apart, until the lock is released once the stalled download
    // passes the two-second write limit. The slow connection stays open meanwhile.
    for (int i = 0; i < 300; ++i) {
      backup = Change(cookie, "POST", "/admin/backup");
      if (backup.Code() != "busy") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  SSL_CTX_free(ctx);
  ASSERT_EQ(backup.status, 200) << backup.body.substr(0, 200);
  EXPECT_EQ(backup.Header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(std::regex_match(backup.Header("Content-Disposition"),
                               std::regex(R"(attachment; filename="ulvane-20\d{6}\.db")")))
      << backup.Header("Content-Disposition");
  // The length is sent up front and matches the bytes that arrived.
  EXPECT_EQ(backup.Header("Content-Length"), std::to_string(backup.body.size()));

  std::string copy = dir_.Join("copy.db");
  std::ofstream(copy, std::ios::binary) << backup.body;
  auto opened = server::OpenExisting(copy);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto lease = Must(opened->Acquire());
  auto st =
      Must(lease->Prepare("SELECT (SELECT COUNT(*) FROM boxes), (SELECT COUNT(*) FROM letters), "
                          "(SELECT SUM(length(body)) FROM letters)"));
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.Int(0), 2);
  EXPECT_EQ(st.Int(1), 400);
  // 400 letters of 65536 bytes each sum to 26,214,400 bytes: the copy holds every body in full.
  EXPECT_EQ(st.Int(2), 400 * 65536);

  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ulvane-backup-")) << entry.path();
  int backups = 0;
  for (const std::string& line : AuditLines())
    if (line == "INFO admin admin=root@example.org action=backup target=\"\"") ++backups;
  // Two backups are audited, the stalled one and the finished one; the busy refusals are not.
  EXPECT_EQ(backups, 2);

  // On either back end the copy is a database a server runs on as it is:
  // the administrator's key signs in, and every box and letter is there.
  db_ = copy;
  StartServe();
  std::string on_copy = SignIn();
  Answer state = Read(on_copy, "/admin/api/state");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_NE(state.body.find("\"boxes\":2,\"letters\":400,"), std::string::npos) << state.body;
}

}  // namespace
