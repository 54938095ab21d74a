// Write transactions shared by the threads that want one at the same time.
//
// Every commit waits for the disk to flush, and writers take the database's
// write lock one at a time, so a writer arriving while another commits would
// wait for that flush and then pay for its own. Here a thread that finds a
// transaction under way queues its write; when that transaction ends, one of
// the queued threads writes everything queued by then in one transaction and
// one flush. Each write runs under its own savepoint, in arrival order, so a
// write that fails is undone alone and the writes after it see exactly the
// writes before it. No thread learns its result before the transaction that
// holds its write is committed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "server/db.h"
#include "util/error.h"
#include "util/mutex.h"

namespace server {

class GroupCommit {
 public:
  // One write: runs on the connection, inside the shared transaction.
  using Write = std::function<util::Result<int64_t>(Conn& conn)>;

  // A transaction takes at most this many writes, and stops taking more once
  // they carry kMaxBytes (a larger single write still goes alone).
  static constexpr size_t kMaxWrites = 64;
  static constexpr size_t kMaxBytes = size_t{16} << 20;

  explicit GroupCommit(Database db) : db_(std::move(db)) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Runs write in a transaction, maybe shared with writes of other threads,
  // and returns its result once that transaction is committed. A failure of
  // write undoes its own changes only; a failure of the transaction (begin,
  // commit, or SQLite ending it) is the result of every write in it that had
  // not failed already. bytes is the size of the data write stores.
  util::Result<int64_t> Run(const Write& write, size_t bytes) EXCLUDES(mu_);

  // How many writes wait for the transaction under way to end, and how many
  // transactions were committed so far (for tests and counters).
  size_t Waiting() const EXCLUDES(mu_);
  int64_t Commits() const EXCLUDES(mu_);

 private:
  struct Job {
    const Write* write;
    size_t bytes;
    // Set by the thread that writes the job, read by its owner once done.
    util::Result<int64_t> result = util::Fail("not written");
    bool done = false;
  };

  // The queued jobs for the next transaction, in arrival order.
  std::vector<Job*> Take() REQUIRES(mu_);
  // Writes the jobs in one transaction (or, when SQLite ends one early, in
  // as many as it takes) and fills their results.
  // Returns the number of transactions committed.
  int64_t WriteAll(const std::vector<Job*>& jobs);

  Database db_;
  mutable util::Mutex mu_;
  std::condition_variable changed_;  // a transaction ended
  std::deque<Job*> queue_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
  int64_t commits_ GUARDED_BY(mu_) = 0;
};

}  // namespace server
