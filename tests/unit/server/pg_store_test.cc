// What only the PostgreSQL store has: its schema and the refusals of a
// database that is not ours or is newer, openings racing, passwords kept out
// of messages, the pool dropping a connection the server ended, and the
// listing's bound. (Everything a store does is tested on both back ends by
// the other server tests.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#include "api/messages.h"
#include "server/pg.h"
#include "server/pg_store.h"
#include "server/store.h"
#include "support/backend.h"
#include "support/must.h"
#include "util/random.h"
#include "util/encoding.h"

namespace server {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::Must;
using testing_support::QueryInt;
using testing_support::RunSql;

class PgStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ULVANE_NEED_BACKEND();
    if (!testing_support::OnPostgres()) GTEST_SKIP() << "PostgreSQL only";
    url_ = Must(testing_support::FreshDatabase(dir_));
  }

  int64_t Tables() {
    return Must(QueryInt(url_,
                         "SELECT count(*) FROM pg_class WHERE relnamespace = "
                         "current_schema()::regnamespace AND relkind = 'r'"));
  }

  testing_support::TempDir dir_;
  std::string url_;
};

TEST_F(PgStoreTest, CreatesItsSchemaOnceAndOpensItAgain) {
  {
    auto store = Must(OpenStore(url_, true));
    ASSERT_TRUE(store->InsertBox("a@x", "key-a", 1));
  }
  EXPECT_EQ(Must(QueryInt(url_, "SELECT version FROM ulvane_schema")), kPgSchemaVersion);
  int64_t tables = Tables();
  auto again = Must(OpenStore(url_, false));
  EXPECT_EQ(Must(again->BoxKey("a@x")), "key-a");
  EXPECT_EQ(Tables(), tables);
  EXPECT_EQ(Must(QueryInt(url_, "SELECT count(*) FROM ulvane_schema")), 1);
}

// Refused and left exactly as found: no schema without create, another
// program's tables, a newer version.
TEST_F(PgStoreTest, RefusesWhatIsNotOursOrNewerAndChangesNothing) {
  auto missing = OpenStore(url_, false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("нет таблиц ulvane"));
  EXPECT_EQ(Tables(), 0);

  ASSERT_TRUE(RunSql(url_, "CREATE TABLE letters (x integer)"));
  auto foreign = OpenStore(url_, true);
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().Message(), HasSubstr("чужие таблицы"));
  EXPECT_EQ(Tables(), 1);
  ASSERT_TRUE(RunSql(url_, "DROP TABLE letters"));

  Must(OpenStore(url_, true));
  ASSERT_TRUE(RunSql(url_, "UPDATE ulvane_schema SET version = 99"));
  int64_t tables = Tables();
  for (bool create : {true, false}) {
    auto newer = OpenStore(url_, create);
    ASSERT_FALSE(newer);
    EXPECT_THAT(newer.error().Message(), HasSubstr("версия схемы 99 новее"));
  }
  EXPECT_EQ(Must(QueryInt(url_, "SELECT version FROM ulvane_schema")), 99);
  EXPECT_EQ(Tables(), tables);
}

// Processes starting together on a new database make one schema between
// them, and every one of them opens it.
TEST_F(PgStoreTest, ConcurrentFirstOpensMakeOneSchema) {
  constexpr int kOpeners = 6;
  std::vector<std::thread> openers;
  std::vector<std::string> errors(kOpeners);
  for (int i = 0; i < kOpeners; ++i) {
    openers.emplace_back([&, i] {
      auto store = OpenStore(url_, true, 1);
      if (!store) errors[i] = store.error().Message();
    });
  }
  for (auto& t : openers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(Must(QueryInt(url_, "SELECT count(*) FROM ulvane_schema")), 1);
}

TEST(PgUrl, PasswordsAreMaskedInMessages) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"postgres://ulvane:s3cret@db1:5432/mail", "postgres://ulvane:***@db1:5432/mail"},
      {"postgresql://ulvane@db1/mail?password=s3cret&sslmode=verify-full",
       "postgresql://ulvane@db1/mail?password=***&sslmode=verify-full"},
      {"postgresql://u:p%40ss@h1,h2/db?target_session_attrs=read-write",
       "postgresql://u:***@h1,h2/db?target_session_attrs=read-write"},
      {"postgresql:///mail?host=/run/postgresql", "postgresql:///mail?host=/run/postgresql"},
      {"postgresql://ulvane@db/mail?mypassword=x", "postgresql://ulvane@db/mail?mypassword=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::MaskPassword(c.url), c.shown) << c.url;

  auto refused =
      OpenStore("postgresql://ulvane:s3cret@/postgres?host=/nonexistent&password=s3cret", true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(refused.error().Message(), HasSubstr("ulvane:***@"));
}

// A connection the server ended (restarted, or the session killed) is
// dropped from the pool, not handed out again: the next operation runs on a
// new one.
TEST_F(PgStoreTest, AConnectionTheServerEndedIsDropped) {
  std::string name = "ulvane-test-" + util::HexEncode(util::RandomBytes(6));
  std::string url = url_ + "&application_name=" + name;
  auto store = Must(OpenStore(url, true, 2));
  ASSERT_TRUE(store->InsertBox("a@x", "key-a", 1));
  std::string backends = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                         name + "'";
  ASSERT_EQ(Must(QueryInt(url_, backends)), 1);

  ASSERT_TRUE(RunSql(url_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                           "application_name = '" + name + "'"));
  while (Must(QueryInt(url_, backends)) != 0) std::this_thread::yield();

  for (int i = 0; i < 3; ++i) {
    auto key = store->BoxKey("a@x");
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(*key, "key-a");
  }
  EXPECT_EQ(Must(QueryInt(url_, backends)), 1);
}

// A box of 20 letters with 2 MiB passports lists four letters a page (8 MiB
// of passports), every letter once, newest first.
TEST_F(PgStoreTest, PagesHoldNoMorePassportsThanTheRuleAllows) {
  auto store = Must(OpenStore(url_, true));
  ASSERT_TRUE(store->InsertBox("a@x", "key-a", 1));
  constexpr size_t kPassport = size_t{2} << 20;
  std::vector<int64_t> sent;
  for (int i = 0; i < 20; ++i) {
    util::Bytes passport(kPassport, static_cast<uint8_t>('a' + i));
    sent.push_back(Must(store->Send("a@x", passport, util::Bytes(10, 'b'),
                                    static_cast<int64_t>(kPassport + 10), [] { return 100; },
                                    Defaults{INT64_MAX, INT64_MAX})));
  }
  std::vector<int64_t> listed;
  std::optional<int64_t> before = INT64_MAX;
  int pages = 0;
  while (before) {
    size_t bytes = 0, letters = 0;
    before = Must(store->ListPage("a@x", "new", *before, 0, [&](const LetterView& l) {
      bytes += l.passport.size();
      ++letters;
      listed.push_back(l.id);
      EXPECT_EQ(l.passport.size(), kPassport);
      EXPECT_EQ(l.passport[0], static_cast<uint8_t>('a' + (l.id - sent[0])));
    }));
    EXPECT_LE(bytes, api::kPagePassportBytes);
    EXPECT_EQ(letters, 4u);
    ++pages;
  }
  EXPECT_EQ(pages, 5);
  std::vector<int64_t> newest_first(sent.rbegin(), sent.rend());
  EXPECT_EQ(listed, newest_first);
}

// The copy is an SQLite database of the SQLite store's schema that the
// SQLite store opens as it is: every box, limit, note and letter with its
// number, state and time, the boxes' totals, and a next number above every
// number the PostgreSQL database handed out (the newest letters were deleted
// before the copy, so the copy itself holds no such number).
TEST_F(PgStoreTest, TheCopyIsAnSqliteDatabaseThatContinuesTheNumbers) {
  auto store = Must(OpenStore(url_, true));
  ASSERT_TRUE(store->InsertBox("a@x", "key-a", 11));
  ASSERT_TRUE(store->InsertBox("b@x", "key-b", 12));
  ASSERT_TRUE(store->SetLimits("b@x", Limits{std::nullopt, 50}));
  ASSERT_TRUE(Must(store->NotesPut("a@x", util::Bytes{1, 2, 3}, 0, 13)));
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(Must(store->Send(i % 2 ? "a@x" : "b@x", util::Bytes(100 + i, 'p'),
                                   util::Bytes(7, 'b'), 107 + i, [i] { return 1000 + i; },
                                   Defaults{INT64_MAX, INT64_MAX})));
  ASSERT_EQ(Must(store->MarkDone(ids[1], "a@x")), 1);
  ASSERT_EQ(Must(store->DeleteLetter(ids[5], "a@x")), 1);
  ASSERT_EQ(Must(store->DeleteLetter(ids[4], "b@x")), 1);

  std::string copy = dir_.Join("copy.db");
  ASSERT_TRUE(store->Backup(copy, {}));
  auto refused = store->Backup(copy, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("copy.db"));

  auto restored = Must(OpenStore(copy, false));
  EXPECT_EQ(Must(QueryInt(copy, "PRAGMA user_version")), 3);
  auto boxes = Must(restored->ListBoxes());
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].address, "a@x");
  EXPECT_EQ(boxes[0].created, 11);
  EXPECT_EQ(boxes[0].letters, 2);
  EXPECT_EQ(boxes[0].used, 108 + 110);
  EXPECT_EQ(boxes[1].letters, 2);
  EXPECT_EQ(boxes[1].limits.max_letters, 50);
  EXPECT_FALSE(boxes[1].limits.max_bytes);
  auto notes = Must(restored->NotesGet("a@x"));
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->first, 1);
  EXPECT_EQ(notes->second, (util::Bytes{1, 2, 3}));
  for (int i : {0, 1, 2, 3}) {
    const char* box = i % 2 ? "a@x" : "b@x";
    auto letter = Must(restored->Body(ids[i], box, 1000 + i));
    ASSERT_TRUE(letter) << i;
    EXPECT_EQ(letter->first, util::Bytes(100 + i, 'p'));
    EXPECT_EQ(letter->second, util::Bytes(7, 'b'));
    EXPECT_FALSE(Must(restored->Body(ids[i], box, 1001 + i))) << "received time kept";
  }
  std::vector<int64_t> processed;
  Must(restored->ListPage("a@x", "processed", INT64_MAX, 0,
                          [&](const LetterView& l) { processed.push_back(l.id); }));
  EXPECT_EQ(processed, std::vector<int64_t>{ids[1]});

  int64_t next = Must(restored->Send("a@x", util::Bytes(1, 'p'), util::Bytes(1, 'b'), 2,
                                     [] { return 2000; }, Defaults{INT64_MAX, INT64_MAX}));
  EXPECT_GT(next, ids[5]);
}

}  // namespace
}  // namespace server
