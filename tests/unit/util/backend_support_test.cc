// The store back end the server tests run on (support/backend.h), checked on
// SQLite and, as pg.*, on the run's PostgreSQL cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/backend.h"

namespace testing_support {
namespace {

// Each fresh database is empty and a test's own: what one test writes, the
// other never sees.
TEST(BackendSupport, FreshDatabasesAreSeparate) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  auto first = FreshDatabase(dir, "first.db");
  auto second = FreshDatabase(dir, "second.db");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->starts_with("postgresql://"), OnPostgres()) << *first;

  auto wrote = RunSql(*first,
                      "CREATE TABLE letters (id INTEGER PRIMARY KEY);"
                      "INSERT INTO letters VALUES (7); INSERT INTO letters VALUES (9)");
  ASSERT_TRUE(wrote) << wrote.error().Message();
  auto count = QueryInt(*first, "SELECT count(*) FROM letters");
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 2);
  auto largest = QueryInt(*first, "SELECT max(id) FROM letters");
  ASSERT_TRUE(largest) << largest.error().Message();
  EXPECT_EQ(*largest, 9);

  // The table's name is free in the other database.
  EXPECT_FALSE(QueryInt(*second, "SELECT count(*) FROM letters"));
  auto made = RunSql(*second, "CREATE TABLE letters (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(made) << made.error().Message();
  auto empty = QueryInt(*second, "SELECT count(*) FROM letters");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, 0);
}

// A failed statement, a query with no value and an unreachable server come
// back as errors that say so, and a password in a URL never shows.
TEST(BackendSupport, FailuresAreErrorsThatHideThePassword) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  auto db = FreshDatabase(dir);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(RunSql(*db, "CREATE TABLE notes (n INTEGER)"));

  auto bad = RunSql(*db, "CREATE TABLE notes (n INTEGER)");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), testing::HasSubstr("notes"));
  auto none = QueryInt(*db, "SELECT max(n) FROM notes");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), testing::HasSubstr("no value"));

  auto away = RunSql("postgresql://anna:s3cret@/postgres?host=" + dir.path() + "&password=s3cret",
                     "SELECT 1");
  ASSERT_FALSE(away);
  EXPECT_THAT(away.error().Message(), testing::HasSubstr("no PostgreSQL server at"));
  EXPECT_THAT(away.error().Message(), testing::HasSubstr("anna:***@"));
  EXPECT_THAT(away.error().Message(), testing::Not(testing::HasSubstr("s3cret")));
}

}  // namespace
}  // namespace testing_support
