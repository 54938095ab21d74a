/*
 * Drives the server's mailbox routes end to end through the shared mail fixture: key lookup, the
 * order of a send's checks, eviction when a box is over its limits, paging and filtering of the
 * letter list, reading, marking and deleting letters, versioned notes, and which requests are
 * answered without the database. Each test gets a started server with the boxes alice and bob,
 * sends signed requests through Do or Send, and checks the answers against what LettersOf finds
 * stored. Seed stores a letter directly with a chosen state and received time, so the tests can
 * set up eviction and expiry order exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "api/messages.h"
#include "unit/server/mail_fixture.h"

namespace server_test {
namespace {

// Holds the two boxes in optionals because they can only be made in Prepare, after the fixture has
// been constructed.
class HandlersTest : public MailServerTest {
 protected:
  // The server is started before the boxes are added, so both boxes belong to the running server.
  void Prepare() override {
    Start();
    alice_.emplace(AddBox("alice@example.org"));
    bob_.emplace(AddBox("bob@example.org"));
  }
  const Box& alice() { return *alice_; }
  const Box& bob() { return *bob_; }

  // The numbers of bob's letters, lowest first.
  std::vector<int64_t> BobsLetters() { return LettersOf("bob@example.org"); }

  // The query is appended to the path as it is, so callers pass the leading '?'; a non-200 or
  // unparsable page fails the test but still returns the page.
  api::ListResponse List(const Box& box, const std::string& query = "") {
    Answer a = Do(&box, "GET", "/api/letters" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    api::ListResponse page;
    EXPECT_TRUE(api::FromJSON(a.body, &page)) << a.body;
    return page;
  }

  // A refused send fails the test here and returns the id of a default SendResponse.
  int64_t SentId(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    api::SendResponse r;
    EXPECT_TRUE(api::FromJSON(a.body, &r));
    return r.id;
  }

  std::optional<Box> alice_, bob_;
};

TEST_F(HandlersTest, KeyLookup) {
  Answer a = Do(&alice(), "GET", "/api/key/BOB@Example.org");
  ASSERT_EQ(a.status, 200) << a.body;
  api::KeyResponse k;
  ASSERT_TRUE(api::FromJSON(a.body, &k));
  EXPECT_EQ(k.address, "bob@example.org");
  EXPECT_EQ(k.key, bob().secret.Public().String());
  Answer none = Do(&alice(), "GET", "/api/key/carol@example.org");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Code(), "no_recipient");
}

// Each case trips one check, which shows their order: JSON, a non-empty passport and body, the
// server-wide allowance before the recipient lookup (an oversized letter to an unknown box is
// too_large, not no_recipient), then the recipient, then the box's own limit.
TEST_F(HandlersTest, SendChecksInOrder) {
  SetLimits("bob@example.org", 1000, std::nullopt);
  // The allowance counts passport and body together: a 1-byte passport with an allowance-1-byte
  // body is exactly the allowance, and one more byte is refused.
  int64_t allowance = cfg_.letter_limit + 65536;
  auto send = [&](std::string to, size_t passport, size_t body) {
    return Do(&alice(), "POST", "/api/letters",
              api::ToJSON(api::SendRequest{to, util::Bytes(passport, 1), util::Bytes(body, 2)}));
  };
  struct Case {
    std::string name;
    Answer answer;
    std::string code;
  } cases[] = {
      {"not JSON", Do(&alice(), "POST", "/api/letters", "{"), "bad_request"},
      {"empty passport", send("bob@example.org", 0, 5), "bad_request"},
      {"empty body", send("bob@example.org", 5, 0), "bad_request"},
      {"over the allowance, unknown box", send("carol@example.org", 1, allowance), "too_large"},
      {"unknown box", send("carol@example.org", 1, 1), "no_recipient"},
      {"over the box's own limit", send("Bob@example.org", 500, 501), "too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.Code(), c.code) << c.answer.body;
  }
  EXPECT_TRUE(BobsLetters().empty());
  // Exactly the allowance is stored (in a box without limits of its own).
  EXPECT_GT(SentId(send("alice@example.org", 1, allowance - 1)), 0);
  // The box's own limit, exactly; to an upper-case address.
  int64_t id = SentId(send("BOB@example.org", 500, 500));
  EXPECT_EQ(BobsLetters(), std::vector<int64_t>{id});
}

// With a three-letter limit the fourth letter forces one out. Processed letters go before new
// ones, even the older new n1, and the processed one at Now() - 30 goes before the one at Now() -
// 20.
TEST_F(HandlersTest, EvictionTakesProcessedLettersFirstThenOldest) {
  SetLimits("bob@example.org", std::nullopt, 3);
  Seed("bob@example.org", 10, 10, "processed", Now() - 30);
  int64_t p2 = Seed("bob@example.org", 10, 10, "processed", Now() - 20);
  int64_t n1 = Seed("bob@example.org", 10, 10, "new", Now() - 40);
  int64_t fresh = SentId(Send(alice(), "bob@example.org", 10, 10));
  EXPECT_EQ(BobsLetters(), (std::vector<int64_t>{p2, n1, fresh}));
}

// The first send evicts the letter at Now() - 9 with the lower number. The second leaves a (-5), c
// (-9), d and e, so c, now the oldest, goes.
TEST_F(HandlersTest, EvictionOfNewLettersGoesByTimeThenNumber) {
  SetLimits("bob@example.org", std::nullopt, 3);
  int64_t a = Seed("bob@example.org", 10, 10, "new", Now() - 5);
  Seed("bob@example.org", 10, 10, "new", Now() - 9);  // older, higher number than a: goes first
  int64_t c = Seed("bob@example.org", 10, 10, "new", Now() - 9);
  int64_t d = SentId(Send(alice(), "bob@example.org", 10, 10));
  EXPECT_EQ(BobsLetters(), (std::vector<int64_t>{a, c, d}));
  int64_t e = SentId(Send(alice(), "bob@example.org", 10, 10));
  EXPECT_EQ(BobsLetters(), (std::vector<int64_t>{a, d, e}));
}

// p1 and p2 share a time, so p1, the lower number, goes first. On the next send p2 goes, although
// n is forty seconds older, because it is processed.
TEST_F(HandlersTest, ProcessedLettersOfEqualTimesAreEvictedByNumber) {
  SetLimits("bob@example.org", std::nullopt, 3);
  int64_t n = Seed("bob@example.org", 10, 10, "new", Now() - 50);
  int64_t p1 = Seed("bob@example.org", 10, 10, "processed", Now() - 10);
  int64_t p2 = Seed("bob@example.org", 10, 10, "processed", Now() - 10);
  int64_t fresh = SentId(Send(alice(), "bob@example.org", 10, 10));
  EXPECT_EQ(BobsLetters(), (std::vector<int64_t>{n, p2, fresh}));
  (void)p1;
  int64_t next = SentId(Send(alice(), "bob@example.org", 10, 10));
  EXPECT_EQ(BobsLetters(), (std::vector<int64_t>{n, fresh, next}));
}

// Two seeded letters of 200 bytes each. A letter of 1001 bytes is refused and the box stays as it
// was; one of exactly 1000 bytes is stored, and only an empty rest fits beside it, so every other
// letter goes.
TEST_F(HandlersTest, LetterOfTheWholeByteLimitEvictsEverythingElse) {
  SetLimits("bob@example.org", 1000, std::nullopt);
  Seed("bob@example.org", 100, 100, "new");
  Seed("bob@example.org", 100, 100, "processed");
  std::vector<int64_t> before = BobsLetters();
  EXPECT_EQ(Send(alice(), "bob@example.org", 500, 501).Code(), "too_large");
  EXPECT_EQ(BobsLetters(), before);
  int64_t id = SentId(Send(alice(), "bob@example.org", 500, 500));
  EXPECT_EQ(BobsLetters(), std::vector<int64_t>{id});
}

TEST_F(HandlersTest, EvictionByBytesStopsAsSoonAsTheBoxFits) {
  SetLimits("bob@example.org", 1000, std::nullopt);
  int64_t a = Seed("bob@example.org", 100, 100, "new", Now() - 3);
  int64_t b = Seed("bob@example.org", 100, 100, "new", Now() - 2);
  int64_t c = Seed("bob@example.org", 100, 100, "new", Now() - 1);
  (void)a;
  int64_t d = SentId(Send(alice(), "bob@example.org", 200, 200));  // 600 + 400 fits
  // 600 + 400 = 1000 equals the limit, so nothing was evicted: the byte limit is inclusive.
  EXPECT_EQ(BobsLetters().size(), 4u);
  int64_t e = SentId(Send(alice(), "bob@example.org", 100, 100));  // 1200: the oldest goes
  EXPECT_EQ(BobsLetters(), (std::vector<int64_t>{b, c, d, e}));
}

// 501 letters: the first page holds the 500 newest, so it runs from ids.back() down to ids[1]. Its
// next is the lowest id listed, and before excludes that id, so the second page holds ids[0]
// alone.
TEST_F(HandlersTest, ListPagesBy500Letters) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 501; ++i) ids.push_back(Seed("alice@example.org", 20, 5));
  api::ListResponse first = List(alice());
  ASSERT_EQ(first.letters.size(), 500u);
  EXPECT_EQ(first.letters.front().id, ids.back());
  ASSERT_TRUE(first.next);
  EXPECT_EQ(*first.next, ids[1]);
  // Seven hundred and twenty hours, 2592000 seconds, the lifetime reported with every page.
  EXPECT_EQ(first.ttl, 720 * 3600);
  EXPECT_EQ(first.letters[0].size, 25);
  EXPECT_EQ(first.letters[0].state, "new");
  EXPECT_EQ(first.letters[0].received, Now());
  EXPECT_EQ(first.letters[0].passport, util::Bytes(20, 'p'));

  api::ListResponse second = List(alice(), "?before=" + std::to_string(*first.next));
  ASSERT_EQ(second.letters.size(), 1u);
  EXPECT_EQ(second.letters[0].id, ids[0]);
  EXPECT_FALSE(second.next);

  // With exactly 500 letters left the page is full but next is absent, so next appears only when
  // more letters remain.
  ASSERT_EQ(Must(store_->DeleteLetter(ids[0], "alice@example.org")), 1);
  api::ListResponse exact = List(alice());
  EXPECT_EQ(exact.letters.size(), 500u);
  EXPECT_FALSE(exact.next);
}

// The two passports, 1 MiB and 8 MiB + 1, do not fit one page together. The newer, huge one is
// listed alone, because the first letter of a page is taken whatever its size.
TEST_F(HandlersTest, ListPagesByPassportBytes) {
  int64_t small = Seed("alice@example.org", 1 << 20, 1);
  int64_t huge = Seed("alice@example.org", (8 << 20) + 1, 1);
  api::ListResponse first = List(alice());
  ASSERT_EQ(first.letters.size(), 1u);  // the first letter enters whatever its size
  EXPECT_EQ(first.letters[0].id, huge);
  ASSERT_TRUE(first.next);
  api::ListResponse second = List(alice(), "?before=" + std::to_string(*first.next));
  ASSERT_EQ(second.letters.size(), 1u);
  EXPECT_EQ(second.letters[0].id, small);
  EXPECT_FALSE(second.next);
}

// An empty state means new, since the newer processed letter p would otherwise come first. A
// repeated state yields one letter, so only one value is applied. An empty before is ignored. The
// encoded '+' before n + 1 is read as a number, and the bound is exclusive. The refused values
// cover case, unknown words, zero, negatives, non-numbers and one past the int64_t maximum.
TEST_F(HandlersTest, ListStatesAndBadParameters) {
  int64_t n = Seed("alice@example.org", 5, 5, "new");
  int64_t p = Seed("alice@example.org", 5, 5, "processed");
  Seed("bob@example.org", 5, 5, "new");
  EXPECT_EQ(List(alice(), "?state=").letters.at(0).id, n);
  EXPECT_EQ(List(alice(), "?state=new&state=processed").letters.size(), 1u);
  EXPECT_EQ(List(alice(), "?state=processed").letters.at(0).id, p);
  EXPECT_EQ(List(alice(), "?before=").letters.size(), 1u);
  EXPECT_EQ(List(alice(), "?before=%2B" + std::to_string(n + 1)).letters.size(), 1u);
  EXPECT_TRUE(List(alice(), "?before=" + std::to_string(n)).letters.empty());
  for (std::string query : {"?state=NEW", "?state=all", "?before=0", "?before=-3", "?before=x",
                            "?before=9223372036854775808"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Do(&alice(), "GET", "/api/letters" + query).Code(), "bad_request");
  }
  Answer empty = Do(&bob(), "GET", "/api/letters?state=processed");
  // An empty list still carries the ttl and has no next field.
  EXPECT_EQ(empty.body, "{\"letters\":[],\"ttl\":2592000}\n");
}

// Send fills the passport with 'p' bytes and the body with 'b' bytes, which the read checks.
TEST_F(HandlersTest, ReadMarkAndDelete) {
  int64_t id = SentId(Send(alice(), "bob@example.org", 3, 4));
  Answer read = Do(&bob(), "GET", "/api/letters/" + std::to_string(id));
  ASSERT_EQ(read.status, 200);
  api::BodyResponse body;
  ASSERT_TRUE(api::FromJSON(read.body, &body));
  EXPECT_EQ(body.passport, util::Bytes(3, 'p'));
  EXPECT_EQ(body.body, util::Bytes(4, 'b'));
  EXPECT_EQ(body.ttl, 2592000);

  std::string path = "/api/letters/" + std::to_string(id);
  // Not the sender's own letter.
  EXPECT_EQ(Do(&alice(), "GET", path).Code(), "not_found");
  EXPECT_EQ(Do(&alice(), "POST", path + "/done").Code(), "not_found");
  EXPECT_EQ(Do(&alice(), "DELETE", path).Code(), "not_found");
  for (std::string bad : {"x", "1.5", "99999999999999999999"}) {
    EXPECT_EQ(Do(&bob(), "GET", "/api/letters/" + bad).Code(), "bad_request") << bad;
  }
  EXPECT_EQ(Do(&bob(), "GET", "/api/letters/+" + std::to_string(id)).status, 200);

  // Marking twice is answered 204 both times: marking an already processed letter is not an error.
  for (int i = 0; i < 2; ++i) {
    Answer done = Do(&bob(), "POST", path + "/done");
    EXPECT_EQ(done.status, 204);
    EXPECT_EQ(done.body, "");
  }
  EXPECT_EQ(List(bob(), "?state=processed").letters.at(0).id, id);
  Answer del = Do(&bob(), "DELETE", path);
  EXPECT_EQ(del.body, "{\"deleted\":1}\n");
  // Deleting one letter that is gone is not_found, unlike the bulk delete, which answers deleted
  // 0.
  EXPECT_EQ(Do(&bob(), "DELETE", path).Code(), "not_found");
}

TEST_F(HandlersTest, ExpiredLetterIsHiddenButCanBeMarkedAndDeleted) {
  // Waiting for that run means it cannot remove the expired letter seeded next, and the next run
  // comes only a minute later, so the letter stays in the store while it is hidden.
  EXPECT_TRUE(List(bob()).letters.empty());  // starts the expiry; the next minute it rests
  server_->WaitForExpiry();
  int64_t id = Seed("bob@example.org", 5, 5, "new", Now() - cfg_.ttl.count() - 1);
  std::string path = "/api/letters/" + std::to_string(id);
  EXPECT_TRUE(List(bob()).letters.empty());
  EXPECT_EQ(Do(&bob(), "GET", path).Code(), "not_found");
  EXPECT_EQ(Do(&bob(), "POST", path + "/done").status, 204);
  EXPECT_EQ(Do(&bob(), "DELETE", path).body, "{\"deleted\":1}\n");
}

// Bulk delete with no query removes every letter of the box, and processed=1 removes only the
// processed ones. Any other parameter or value is refused, and other boxes are never touched.
TEST_F(HandlersTest, DeleteMany) {
  EXPECT_EQ(Do(&bob(), "DELETE", "/api/letters").body, "{\"deleted\":0}\n");
  Seed("bob@example.org", 5, 5, "new");
  Seed("bob@example.org", 5, 5, "processed");
  Seed("bob@example.org", 5, 5, "processed");
  Seed("alice@example.org", 5, 5, "processed");
  for (std::string bad : {"processed=0", "processed=1&x=1", "x", "processed=true"}) {
    EXPECT_EQ(Do(&bob(), "DELETE", "/api/letters?" + bad).Code(), "bad_request") << bad;
  }
  EXPECT_EQ(Do(&bob(), "DELETE", "/api/letters?processed=1").body, "{\"deleted\":2}\n");
  EXPECT_EQ(Do(&bob(), "DELETE", "/api/letters").body, "{\"deleted\":1}\n");
  EXPECT_EQ(static_cast<int64_t>(LettersOf("alice@example.org").size()), 1);
}

// Notes are replaced only by a PUT that names the current version, whether the named version is
// lower or higher than it; each accepted PUT raises the version by one, starting at 0 before any
// notes exist.
TEST_F(HandlersTest, NotesVersions) {
  cfg_.request_limit = 4 << 20;  // room for the largest notes in base64
  Start();
  auto put = [&](int64_t version, std::string notes) {
    return Do(&alice(), "PUT", "/api/notes",
              api::ToJSON(api::NotesPutRequest{version, util::ToBytes(notes)}));
  };
  EXPECT_EQ(Do(&alice(), "GET", "/api/notes").body, "{\"version\":0,\"notes\":null}\n");
  EXPECT_EQ(put(0, "one").body, "{\"version\":1}\n");
  EXPECT_EQ(put(0, "again").Code(), "notes_conflict");
  EXPECT_EQ(put(1, "two").body, "{\"version\":2}\n");
  EXPECT_EQ(put(1, "stale").Code(), "notes_conflict");
  EXPECT_EQ(put(5, "ahead").Code(), "notes_conflict");
  api::NotesResponse got;
  ASSERT_TRUE(api::FromJSON(Do(&alice(), "GET", "/api/notes").body, &got));
  EXPECT_EQ(got.version, 2);
  EXPECT_EQ(got.notes, util::ToBytes("two"));
  // Another box's notes are its own.
  EXPECT_EQ(Do(&bob(), "GET", "/api/notes").body, "{\"version\":0,\"notes\":null}\n");

  EXPECT_EQ(put(-1, "x").Code(), "bad_request");
  EXPECT_EQ(Do(&alice(), "PUT", "/api/notes", "{\"version\":2}").Code(), "bad_request");
  // The largest notes are twice the letter limit plus 65536 bytes; one byte more is too_large, and
  // exactly that size is stored.
  size_t most = 2 * static_cast<size_t>(cfg_.letter_limit) + 65536;
  EXPECT_EQ(put(2, std::string(most + 1, 'n')).Code(), "too_large");
  EXPECT_EQ(put(2, std::string(most, 'n')).body, "{\"version\":3}\n");
}

// Only the discovery document (and the toolkit's own 404 and 405) may be
// answered on an I/O thread: every mailbox route reaches the database.
TEST_F(HandlersTest, OnlyAnswersWithoutTheDatabaseNeverBlock) {
  struct Case {
    std::string method, target;
    bool never_blocks;
  } cases[] = {
      {"GET", "/.well-known/ulvane", true},
      {"HEAD", "/.well-known/ulvane", true},
      {"GET", "/nowhere", true},
      {"PUT", "/.well-known/ulvane", true},
      {"GET", "/api/letters", false},
      {"POST", "/api/letters", false},
      {"GET", "/api/key/bob@example.org", false},
      {"GET", "/api/letters/5", false},
      {"DELETE", "/api/letters", false},
      {"GET", "/api/notes", false},
  };
  // Each request has no headers and a body reader that returns nothing, so NeverBlocks can decide
  // only from the method and target. HEAD and PUT on the discovery path count as never blocking,
  // like the unknown path.
  for (const Case& c : cases) {
    net::Request q(c.method, c.target, {}, [](size_t) -> util::Result<std::string> { return ""; });
    EXPECT_EQ(server_->NeverBlocks(q), c.never_blocks) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace server_test
