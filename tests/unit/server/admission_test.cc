#include <gtest/gtest.h>

#include "server/server.h"
#include "unit/server/mail_fixture.h"

namespace server_test {
namespace {

class AdmissionTest : public MailServerTest {
 protected:
  void Prepare() override {
    Start();
    alice_.emplace(AddBox("alice@example.org"));
  }
  const Box& alice() { return *alice_; }
  std::optional<Box> alice_;
};

TEST_F(AdmissionTest, SignedRequestIsAdmittedAndEveryAnswerHasHsts) {
  Answer a = Do(&alice(), "GET", "/api/letters");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.Header("Strict-Transport-Security"), "max-age=31536000");
  for (Answer other : {Do(nullptr, "GET", "/api/letters"), Do(nullptr, "GET", "/nowhere"),
                       Do(&alice(), "PATCH", "/api/notes")}) {
    EXPECT_EQ(other.Header("Strict-Transport-Security"), "max-age=31536000") << other.status;
  }
}

TEST_F(AdmissionTest, RefusalsInOrder) {
  Box mallory{"alice@example.org", Must(keys::Generate("alice@example.org"))};  // other key
  struct Case {
    std::string name;
    const Box* box;
    Signing signing;
    std::string code;
  } cases[] = {
      {"no headers", nullptr, {}, "unauthorized"},
      {"other key", &mallory, {}, "unauthorized"},
      {"upper-case address",
       &alice(),
       {.headers = {{"Ulvane-Address", "Alice@example.org"}}},
       "unauthorized"},
      {"unknown box",
       &alice(),
       {.headers = {{"Ulvane-Address", "bob@example.org"}}},
       "unauthorized"},
      {"other domain", &alice(), {.domain = "other.example.org"}, "unauthorized"},
      {"upper-case nonce",
       &alice(),
       {.headers = {{"Ulvane-Nonce", "0123456789ABCDEF0123456789ABCDEF"}}},
       "unauthorized"},
      {"time changed after signing", &alice(), {.headers = {{"Ulvane-Time", "1"}}}, "unauthorized"},
      {"121 s in the past", &alice(), {.time = Now() - 121}, "clock"},
      {"121 s in the future", &alice(), {.time = Now() + 121}, "clock"},
      {"before the start", &alice(), {.time = Now() - 1}, "restarted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(c.box, "GET", "/api/letters", "", c.signing);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.Code(), c.code);
    EXPECT_EQ(a.body, "{\"error\":\"" + c.code + "\"}\n");
  }
}

TEST_F(AdmissionTest, ClockWindowIsInclusive) {
  Advance(std::chrono::seconds(1000));  // so that the past edge is after the start
  EXPECT_EQ(Do(&alice(), "GET", "/api/letters", "", {.time = Now() - 120}).status, 200);
  EXPECT_EQ(Do(&alice(), "GET", "/api/letters", "", {.time = Now() + 120}).status, 200);
  EXPECT_EQ(Do(&alice(), "GET", "/api/letters", "", {.time = Now() - 121}).Code(), "clock");
}

// On SQLite a new process refuses what was signed before its start, since
// the nonces it kept went with the old one. On PostgreSQL the nonces are
// shared and kept, so only what was signed before the first server process
// started is refused, and a restart refuses no one.
TEST_F(AdmissionTest, RestartRefusesRequestsSignedBeforeTheStart) {
  int64_t before_first = Now() - 1;
  Advance(std::chrono::seconds(30));
  int64_t signed_at = Now() - 1;
  Start();  // a new process
  EXPECT_EQ(Do(&alice(), "GET", "/api/letters", "", {.time = signed_at}).Code(),
            testing_support::OnPostgres() ? "" : "restarted");
  EXPECT_EQ(Do(&alice(), "GET", "/api/letters", "", {.time = before_first}).Code(), "restarted");
  EXPECT_EQ(Do(&alice(), "GET", "/api/letters", "", {.time = Now()}).status, 200);
}

TEST_F(AdmissionTest, ReplayedRequestIsRefused) {
  AddBox("bob@example.org");
  std::string body = api::ToJSON(api::SendRequest{"bob@example.org", {1}, {2}});
  net::Headers headers = SignedHeaders(alice(), "POST", "/api/letters", body);
  EXPECT_EQ(Serve("POST", "/api/letters", headers, body).status, 200);
  Advance(std::chrono::seconds(100));  // still within the window
  EXPECT_EQ(Serve("POST", "/api/letters", headers, body).Code(), "unauthorized");
  EXPECT_EQ(static_cast<int64_t>(LettersOf("bob@example.org").size()), 1);
}

// A captured request stays refused when the server's clock jumps forward
// (and a request is served then) and comes back, and when the server is
// restarted with its clock behind the requests it admitted.
TEST_F(AdmissionTest, ReplaysStayRefusedAcrossClockJumpsAndRestarts) {
  AddBox("bob@example.org");
  std::string body = api::ToJSON(api::SendRequest{"bob@example.org", {1}, {2}});
  net::Headers captured = SignedHeaders(alice(), "POST", "/api/letters", body);
  ASSERT_EQ(Serve("POST", "/api/letters", captured, body).status, 200);

  Advance(std::chrono::seconds(400));
  ASSERT_EQ(Do(&alice(), "GET", "/api/letters").status, 200);  // sweeps the nonces
  Advance(std::chrono::seconds(-390));
  EXPECT_EQ(Serve("POST", "/api/letters", captured, body).Code(), "unauthorized");

  Advance(std::chrono::seconds(-100));  // behind what was admitted
  Start();                              // a new process
  // Refused by its time where the nonces went with the old process; where
  // they are shared, as the replay it is.
  EXPECT_EQ(Serve("POST", "/api/letters", captured, body).Code(),
            testing_support::OnPostgres() ? "unauthorized" : "restarted");
  EXPECT_EQ(static_cast<int64_t>(LettersOf("bob@example.org").size()), 1);
}

TEST_F(AdmissionTest, BodyHashMismatchBurnsTheNonce) {
  AddBox("bob@example.org");
  std::string good = api::ToJSON(api::SendRequest{"bob@example.org", {1}, {2}});
  net::Headers headers = SignedHeaders(alice(), "POST", "/api/letters", good);
  std::string tampered = good;
  tampered.back() = ' ';
  EXPECT_EQ(Serve("POST", "/api/letters", headers, tampered).Code(), "unauthorized");
  // The same signed request with its true body is now a replay.
  EXPECT_EQ(Serve("POST", "/api/letters", headers, good).Code(), "unauthorized");
  EXPECT_EQ(static_cast<int64_t>(LettersOf("bob@example.org").size()), 0);
}

TEST_F(AdmissionTest, BodyAtTheRequestLimitIsReadOneMoreIsTooLarge) {
  cfg_.request_limit = 4096;
  Start();
  // Not JSON: admitted, then refused by the operation itself.
  Answer at = Do(&alice(), "PUT", "/api/notes", std::string(4096, 'x'));
  EXPECT_EQ(at.Code(), "bad_request");
  Answer over = Do(&alice(), "PUT", "/api/notes", std::string(4097, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Code(), "too_large");
}

TEST_F(AdmissionTest, ExpiryRunsOnTheFirstAdmittedRequestThenAtMostOncePerMinute) {
  int64_t ttl = cfg_.ttl.count();
  auto letters = [&] {
    server_->WaitForExpiry();
    return static_cast<int64_t>(LettersOf("alice@example.org").size());
  };
  Seed("alice@example.org", 10, 10, "new", Now() - ttl - 1);
  Seed("alice@example.org", 10, 10, "new", Now() - ttl);      // exactly at the edge: alive
  EXPECT_EQ(Do(nullptr, "GET", "/api/letters").status, 401);  // refused: no expiry
  EXPECT_EQ(letters(), 2);
  ASSERT_EQ(Do(&alice(), "GET", "/api/letters").status, 200);
  EXPECT_EQ(letters(), 1);

  Advance(std::chrono::seconds(59));
  Seed("alice@example.org", 10, 10, "new", Now() - ttl - 5);
  ASSERT_EQ(Do(&alice(), "GET", "/api/letters").status, 200);
  EXPECT_EQ(letters(), 2);
  Advance(std::chrono::seconds(1));
  ASSERT_EQ(Do(&alice(), "GET", "/api/letters").status, 200);
  // The edge letter of the first run is now one second past its lifetime too.
  EXPECT_EQ(letters(), 0);
}

TEST_F(AdmissionTest, DatabaseFailureIsInternal) {
  RunSql("DROP TABLE notes");
  Answer a = Do(&alice(), "GET", "/api/notes");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Code(), "internal");
}

TEST_F(AdmissionTest, DiscoveryDocument) {
  Answer a = Do(nullptr, "GET", "/.well-known/ulvane");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"name\":\"example.org\",\"server\":\"https://mail.example.org\"}\n");
  EXPECT_EQ(a.Header("Cache-Control"), "max-age=3600");
  cfg_.name = "";
  Start();
  Answer none = Do(nullptr, "GET", "/.well-known/ulvane");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
}

TEST(Bucket, TenAtOnceThenOnePerTenthOfASecond) {
  server::Bucket bucket;
  auto t = Clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.Allow(t)) << i;
  EXPECT_FALSE(bucket.Allow(t));
  t += std::chrono::milliseconds(100);
  EXPECT_TRUE(bucket.Allow(t));
  EXPECT_FALSE(bucket.Allow(t));
  t += std::chrono::seconds(5);  // refills, but never beyond ten
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(bucket.Allow(t)) << i;
  EXPECT_FALSE(bucket.Allow(t));
}

// A clock stepped back an hour leaves the bucket as it was: it neither
// refills nor sinks into a debt that would refuse sign-ins for that hour.
TEST(Bucket, ClockSteppedBack) {
  server::Bucket bucket;
  auto t = Clock::now();
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(bucket.Allow(t)) << i;
  t -= std::chrono::hours(1);
  EXPECT_TRUE(bucket.Allow(t));
  EXPECT_FALSE(bucket.Allow(t));
  t += std::chrono::milliseconds(100);
  EXPECT_TRUE(bucket.Allow(t));
}

}  // namespace
}  // namespace server_test
