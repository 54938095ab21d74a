// Statements a connection keeps prepared: each use starts afresh, a second
// use while one is under way gets its own, and they follow changes of the
// schema made by other connections.
#include <gtest/gtest.h>

#include <string>

#include "server/db.h"
#include "server/sqlite_file.h"
#include "support/must.h"
#include "support/temp_dir.h"

namespace server {
namespace {

using testing_support::Must;

class KeptStatementsTest : public testing::Test {
 protected:
  KeptStatementsTest() : db_(Must(Open(dir_.Join("mail.db")))) {
    auto lease = Must(db_.Acquire());
    EXPECT_TRUE(lease->ExecScript("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  }

  testing_support::TempDir dir_;
  Database db_;
};

TEST_F(KeptStatementsTest, EachUseStartsFromTheFirstRowWithNothingBound) {
  auto lease = Must(db_.Acquire());
  constexpr char kSql[] = "SELECT v, ? FROM t ORDER BY v";
  {
    auto st = Must(lease->Cached(kSql));
    st.Bind(int64_t{42});
    ASSERT_TRUE(Must(st.Step()));
    ASSERT_TRUE(Must(st.Step()));
    EXPECT_EQ(st.Int(0), 2);
    EXPECT_EQ(st.Int(1), 42);
  }  // handed back in the middle of its rows
  auto st = Must(lease->Cached(kSql));
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.Int(0), 1);
  EXPECT_TRUE(st.IsNull(1));
}

TEST_F(KeptStatementsTest, TwoUsesAtOnceEachHaveTheirOwn) {
  auto lease = Must(db_.Acquire());
  constexpr char kSql[] = "SELECT v FROM t WHERE v >= ? ORDER BY v";
  auto outer = Must(lease->Cached(kSql));
  outer.Bind(int64_t{1});
  std::string seen;
  while (Must(outer.Step())) {
    auto inner = Must(lease->Cached(kSql));
    inner.Bind(outer.Int(0));
    while (Must(inner.Step())) seen += std::to_string(inner.Int(0));
    seen += ' ';
  }
  EXPECT_EQ(seen, "123 23 3 ");
}

TEST_F(KeptStatementsTest, AHandedBackReadHoldsNoSnapshot) {
  auto reader = Must(db_.Acquire());
  {
    auto st = Must(reader->Cached("SELECT COUNT(*) FROM t"));
    ASSERT_TRUE(Must(st.Step()));
    EXPECT_EQ(st.Int(0), 3);
  }
  {
    // Another connection: the writer's change is seen by the next use.
    auto writer = Must(Conn::Open(db_.Path()));
    ASSERT_TRUE(writer.ExecScript("INSERT INTO t VALUES (4)"));
    // And a checkpoint can take the whole log: no reader is left behind.
    auto st = Must(writer.Prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_TRUE(Must(st.Step()));
    EXPECT_EQ(st.Int(0), 0);  // not busy
  }
  auto st = Must(reader->Cached("SELECT COUNT(*) FROM t"));
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.Int(0), 4);
}

TEST_F(KeptStatementsTest, FollowsSchemaChangesOfOtherConnections) {
  auto lease = Must(db_.Acquire());
  {
    auto st = Must(lease->Cached("SELECT * FROM t ORDER BY 1"));
    ASSERT_TRUE(Must(st.Step()));
    EXPECT_EQ(st.Int(0), 1);
  }
  auto other = Must(Conn::Open(db_.Path()));
  ASSERT_TRUE(
      other.ExecScript("DROP TABLE t; CREATE TABLE t(w TEXT, v INTEGER); "
                       "INSERT INTO t VALUES ('x', 9)"));
  {
    auto st = Must(lease->Cached("SELECT * FROM t ORDER BY 1"));
    ASSERT_TRUE(Must(st.Step()));
    EXPECT_EQ(st.Text(0), "x");
    EXPECT_EQ(st.Int(1), 9);
  }
  ASSERT_TRUE(other.ExecScript("DROP TABLE t"));
  // Gone: a refusal at preparing, or at the first step.
  auto st = lease->Cached("SELECT * FROM t ORDER BY 1");
  EXPECT_TRUE(!st || !st->Step());
}

}  // namespace
}  // namespace server
