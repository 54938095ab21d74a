// Letter expiry deletes in bounded batches, each its own transaction, and
// lets the writes that queue meanwhile in between them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "server/expiry.h"
#include "server/store.h"
#include "support/backend.h"
#include "support/must.h"
#include "support/temp_dir.h"

namespace server {
namespace {

using testing_support::FreshDatabase;
using testing_support::Must;
using testing_support::RunSql;
using testing_support::TempDir;

constexpr int64_t kDue = 100;     // letters received before this have expired
constexpr int64_t kAlive = 1000;  // when the letters that stay were received

class ExpiryTest : public testing::Test {
 protected:
  void SetUp() override {
    ULVANE_NEED_BACKEND();
    db_ = Must(FreshDatabase(dir_));
    store_ = Must(OpenStore(db_, true));
    ASSERT_TRUE(store_->InsertBox("a@example.org", "ka", 0));
    ASSERT_TRUE(store_->InsertBox("b@example.org", "kb", 0));
  }

  // Stores n letters of the given size in box, received at when; in one
  // statement, since a send each would take a commit each. The one-byte
  // passport and body are text literals, which either back end takes for
  // bytes.
  void Seed(const std::string& box, int64_t n, int64_t size, int64_t when) {
    auto st = RunSql(
        db_, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                 std::to_string(n) +
                 ") INSERT INTO letters(recipient, passport, body, state, size, received) "
                 "SELECT '" + box +
                 "', '0', '0', CASE i % 3 WHEN 0 THEN 'processed' ELSE 'new' END, " +
                 std::to_string(size) + ", " + std::to_string(when) + " FROM k");
    ASSERT_TRUE(st) << st.error().Message();
  }

  int64_t Letters() { return Must(store_->Counts()).second; }

  TempDir dir_;
  std::string db_;
  std::unique_ptr<Store> store_;
};

// A batch stops at a thousand letters or at 16 MiB of them, whichever comes
// first, and always takes one letter: a run stopped after some batch has
// deleted whole batches only, and a run left alone deletes every due letter
// and no other.
TEST_F(ExpiryTest, BatchesAreBoundedByLettersAndBytes) {
  struct Case {
    const char* name;
    int64_t due;
    int64_t size;
    int64_t batch;  // letters in each batch
  };
  const Case cases[] = {
      {"small letters", 20 * kExpiryBatchLetters, 1000, kExpiryBatchLetters},
      {"6 MiB letters", 200, int64_t{6} << 20, 2},
      {"letters over the byte bound", 50, int64_t{20} << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed("a@example.org", c.due / 2, c.size, kDue - 1);
    Seed("b@example.org", c.due - c.due / 2, c.size, kDue - 2);
    Seed("a@example.org", 7, c.size, kDue);  // at the edge: alive
    ASSERT_EQ(Letters(), c.due + 7);

    // Stopped once the first batch is seen committed.
    std::stop_source stop;
    std::atomic<int64_t> stopped_after = -1;
    std::thread run([&] { stopped_after = Must(store_->Expire(kDue, stop.get_token())); });
    while (Letters() == c.due + 7 && stopped_after < 0) std::this_thread::yield();
    stop.request_stop();
    run.join();
    EXPECT_GT(stopped_after, 0);
    EXPECT_LT(stopped_after, c.due);
    EXPECT_EQ(stopped_after % c.batch, 0) << stopped_after;
    EXPECT_EQ(Letters(), c.due + 7 - stopped_after);

    EXPECT_EQ(Must(store_->Expire(kDue, {})), c.due - stopped_after);
    EXPECT_EQ(Letters(), 7);
    EXPECT_EQ(Must(store_->DeleteLetters("a@example.org", false)), 7);
  }
}

// A send that arrives while a long expiry runs is stored after the batch
// under way, not after the whole run.
TEST_F(ExpiryTest, SendsGetInBetweenBatches) {
  constexpr int64_t kMany = 30 * kExpiryBatchLetters;
  Seed("a@example.org", kMany, 1000, kDue - 1);
  std::atomic<int64_t> gone = -1;
  std::thread run([&] { gone = Must(store_->Expire(kDue, {})); });
  while (Letters() == kMany) std::this_thread::yield();

  auto id = store_->Send("b@example.org", util::AsBytes(std::string("p")),
                        util::AsBytes(std::string("b")), 2, [] { return kAlive; },
                        Defaults{1 << 30, 1 << 20});
  ASSERT_TRUE(id);
  // The first batch and the one under way when the send queued are gone at
  // most, and the one after that if it had queued first.
  EXPECT_GE(Letters(), kMany - 3 * kExpiryBatchLetters);
  run.join();
  EXPECT_EQ(gone, kMany);
  EXPECT_EQ(Letters(), 1);
}

// The worker runs the latest time it was asked for, and a worker going away
// stops its run after the batch under way instead of finishing it.
TEST_F(ExpiryTest, WorkerRunsTheLatestAskAndStopsWhenItGoes) {
  Seed("a@example.org", 10, 1000, kDue - 1);
  Seed("a@example.org", 10, 1000, kDue + 5);
  Seed("b@example.org", 3, 1000, kAlive);
  {
    ExpiryWorker worker(*store_);
    worker.Start(kDue);
    worker.Start(kDue + 10);
    worker.WaitIdle();
    EXPECT_EQ(Letters(), 3);
  }

  constexpr int64_t kMany = 30 * kExpiryBatchLetters;
  Seed("a@example.org", kMany, 1000, kDue - 1);
  {
    ExpiryWorker worker(*store_);
    worker.Start(kDue);
    while (Letters() == kMany + 3) std::this_thread::yield();
  }
  int64_t left = Letters() - 3;
  EXPECT_GT(left, 0);
  EXPECT_EQ(left % kExpiryBatchLetters, 0);
}

}  // namespace
}  // namespace server
