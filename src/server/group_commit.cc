#include "server/group_commit.h"

#include <utility>

namespace server {

util::Result<int64_t> GroupCommit::Run(const Write& write, size_t bytes) {
  Job job{&write, bytes};
  util::MutexLock lock(mu_);
  queue_.push_back(&job);
  while (!job.done) {
    if (writing_) {
      lock.Wait(changed_);
      continue;
    }
    // No transaction under way: this thread writes what is queued, its own
    // job first among them unless earlier ones fill the transaction.
    writing_ = true;
    std::vector<Job*> jobs = Take();
    lock.Unlock();
    int64_t commits = WriteAll(jobs);
    lock.Lock();
    commits_ += commits;
    for (Job* j : jobs) {
      if (!j->result && Is(j->result.error(), ErrFull)) db_.NoteFull();
      j->done = true;
    }
    writing_ = false;
    changed_.notify_all();
  }
  return std::move(job.result);
}

std::vector<GroupCommit::Job*> GroupCommit::Take() {
  std::vector<Job*> jobs;
  size_t bytes = 0;
  while (!queue_.empty() && jobs.size() < kMaxWrites) {
    Job* next = queue_.front();
    if (!jobs.empty() && bytes + next->bytes > kMaxBytes) break;
    bytes += next->bytes;
    jobs.push_back(next);
    queue_.pop_front();
  }
  return jobs;
}

size_t GroupCommit::Waiting() const {
  util::MutexLock lock(mu_);
  return queue_.size();
}

int64_t GroupCommit::Commits() const {
  util::MutexLock lock(mu_);
  return commits_;
}

int64_t GroupCommit::WriteAll(const std::vector<Job*>& jobs) {
  auto fail_all = [](auto first, auto last, const util::Error& err) {
    for (; first != last; ++first) (*first)->result = util::Fail(err);
  };
  int64_t commits = 0;
  auto lease = db_.Acquire();
  if (!lease) {
    fail_all(jobs.begin(), jobs.end(), lease.error());
    return commits;
  }
  Conn& conn = **lease;

  auto next = jobs.begin();
  while (next != jobs.end()) {
    auto tx = Transaction::Begin(conn);
    if (!tx) {
      fail_all(next, jobs.end(), tx.error());
      return commits;
    }
    // The jobs of this transaction whose writes stand, to be failed if it
    // does not commit.
    std::vector<Job*> written;
    bool lost = false;
    for (; next != jobs.end() && !lost; ++next) {
      Job* job = *next;
      if (auto st = tx->Savepoint(); !st) {
        job->result = util::Fail(st.error());
        lost = !tx->Active();
        continue;
      }
      job->result = (*job->write)(conn);
      if (job->result) {
        if (auto st = tx->ReleaseSavepoint(); !st) job->result = util::Fail(st.error());
      }
      if (job->result) {
        written.push_back(job);
      } else if (tx->Active()) {
        // The write alone is undone; the others of the transaction stay.
        // Should that fail, the transaction is given up rather than kept
        // with the write half done.
        if (auto st = tx->RollbackToSavepoint(); !st) lost = true;
      } else {
        lost = true;
      }
      if (lost) {
        // SQLite rolled the whole transaction back: the writes before this
        // one are gone with it. Those after it get a transaction of their own.
        fail_all(written.begin(), written.end(), util::Error("transaction rolled back"));
        written.clear();
      }
    }
    if (lost) continue;
    // Answered writes must be in the file at the database's path.
    if (auto placed = db_.CheckInPlace(conn); !placed) {
      fail_all(written.begin(), written.end(), placed.error());
      continue;  // rolled back as the transaction goes
    }
    if (auto st = tx->Commit(); !st) {
      fail_all(written.begin(), written.end(), st.error());
    } else {
      ++commits;
    }
  }
  return commits;
}

}  // namespace server
