// Writes of many threads in shared transactions: what queues while one
// transaction runs goes into the next one together, in arrival order, each
// write undone alone when it fails.
#include "server/group_commit.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/sqlite_file.h"
#include "support/must.h"
#include "support/temp_dir.h"

namespace server {
namespace {

using testing_support::Must;

class GroupCommitTest : public testing::Test {
 protected:
  GroupCommitTest() : db_(Must(Open(dir_.Join("mail.db")))), group_(db_) {
    auto lease = Must(db_.Acquire());
    EXPECT_TRUE(lease->ExecScript("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  }

  // A write that stores v and returns its row number.
  static util::Result<int64_t> Store(Conn& conn, const std::string& v) {
    auto st = conn.Cached("INSERT INTO t(v) VALUES(?)");
    if (!st) return util::Fail(st.error());
    if (auto n = st->Bind(v).Exec(); !n) return util::Fail(n.error());
    return conn.LastInsertId();
  }

  std::vector<std::string> Stored() {
    auto lease = Must(db_.Acquire());
    auto st = Must(lease->Prepare("SELECT v FROM t ORDER BY id"));
    std::vector<std::string> out;
    while (Must(st.Step())) out.push_back(st.Text(0));
    return out;
  }

  // Starts a first write that holds its transaction open until released,
  // then the given writes one after another, each queued behind it before
  // the next starts; releases the first and waits for all. The results are
  // those of the queued writes, in order.
  std::vector<util::Result<int64_t>> Queued(const std::vector<GroupCommit::Write>& writes) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    util::Result<int64_t> first = 0;
    std::thread leader([&] {
      GroupCommit::Write hold = [&](Conn& conn) {
        entered.set_value();
        released.wait();
        return Store(conn, "first");
      };
      first = group_.Run(hold, 0);
    });
    entered.get_future().wait();
    std::vector<util::Result<int64_t>> results(writes.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < writes.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = group_.Run(writes[i], 0); });
      while (group_.Waiting() < i + 1) std::this_thread::yield();
    }
    release.set_value();
    leader.join();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(first.has_value());
    return results;
  }

  testing_support::TempDir dir_;
  Database db_;
  GroupCommit group_;
};

TEST_F(GroupCommitTest, QueuedWritesShareOneCommitInArrivalOrderAndFailAlone) {
  const util::Error refused = util::Error::Sentinel("refused");
  std::vector<GroupCommit::Write> writes;
  for (int i = 0; i < 10; ++i) {
    std::string v(1, 'w');
    v += std::to_string(i);
    if (i == 4) {
      // Stores something, then fails: only its own row is undone.
      writes.push_back([&, v](Conn& conn) -> util::Result<int64_t> {
        if (auto id = Store(conn, v); !id) return id;
        return util::Fail(refused);
      });
    } else {
      writes.push_back([v](Conn& conn) { return Store(conn, v); });
    }
  }
  auto results = Queued(writes);

  // The first write's transaction, then one for all ten that queued.
  EXPECT_EQ(group_.Commits(), 2);
  int64_t last = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i == 4) {
      ASSERT_FALSE(results[i].has_value());
      EXPECT_TRUE(Is(results[i].error(), refused));
      continue;
    }
    ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().Message();
    EXPECT_GT(*results[i], last) << i;  // applied in the order they arrived
    last = *results[i];
  }
  EXPECT_EQ(Stored(), (std::vector<std::string>{"first", "w0", "w1", "w2", "w3", "w5", "w6", "w7",
                                                "w8", "w9"}));
}

TEST_F(GroupCommitTest, WritesLostWithATransactionSQLiteEndedAreFailures) {
  // The second write ends the whole transaction (as SQLite does after an I/O
  // error or a full disk): the first write went with it and must not be
  // answered as stored; the third gets a transaction of its own.
  std::vector<GroupCommit::Write> writes = {
      [](Conn& conn) { return Store(conn, "a"); },
      [](Conn& conn) -> util::Result<int64_t> {
        if (auto id = Store(conn, "b"); !id) return id;
        if (auto st = conn.ExecScript("ROLLBACK"); !st) return util::Fail(st.error());
        return util::Fail("gone");
      },
      [](Conn& conn) { return Store(conn, "c"); },
  };
  auto results = Queued(writes);
  EXPECT_FALSE(results[0].has_value());
  EXPECT_FALSE(results[1].has_value());
  ASSERT_TRUE(results[2].has_value()) << results[2].error().Message();
  EXPECT_EQ(Stored(), (std::vector<std::string>{"first", "c"}));
  EXPECT_EQ(group_.Commits(), 2);
}

TEST_F(GroupCommitTest, ManyThreadsAtOnceAllCommitted) {
  constexpr int kThreads = 16, kEach = 20;
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string v = std::to_string(t * 1000 + i);
        GroupCommit::Write write = [&](Conn& conn) { return Store(conn, v); };
        auto id = group_.Run(write, v.size());
        if (id) ids[t].push_back(*id);
      }
    });
  }
  for (auto& t : threads) t.join();
  size_t total = 0;
  for (const auto& list : ids) {
    total += list.size();
    // One thread's writes are stored in the order it made them.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  }
  EXPECT_EQ(total, size_t{kThreads * kEach});
  EXPECT_EQ(Stored().size(), size_t{kThreads * kEach});
  EXPECT_LE(group_.Commits(), kThreads * kEach);
}

}  // namespace
}  // namespace server
