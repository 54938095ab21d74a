// The store on a PostgreSQL database, for a mail domain that outgrows one
// machine's disk or needs a replicated database. Each send is a transaction
// of its own (the server shares the log flushes of concurrent commits), at
// READ COMMITTED, and holds its box's row lock, so a box's limits and
// eviction are exact whoever else writes. Every writer of a box's letters
// takes that lock first, so writers never wait on each other in a cycle.
// Each box's bytes and letters are kept on its row by triggers.
//
// Everything is shared by every process on the database: the nonces, the
// periodic jobs, the admin sessions and the backup lock. A backup is an
// export of one consistent
// snapshot into a new SQLite file of the SQLite store's schema.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "server/pg.h"
#include "server/store.h"
#include "util/mutex.h"

namespace server {

// The version of the schema this program writes, kept in ulvane_schema.
inline constexpr int kPgSchemaVersion = 1;

// Connects to the database at url with a pool of at most connections. With
// create, the schema is made (in the schema the URL's search_path names
// first) or brought up to date; without, a database with no schema of ours
// is refused and nothing is created. A newer schema is refused, unchanged.
util::Result<std::unique_ptr<Store>> OpenPgStore(const std::string& url, bool create,
                                                 int connections);

class PgStore final : public Store {
 public:
  // nonce_pool's connections commit without waiting for the log's flush.
  PgStore(pg::Pool pool, pg::Pool nonce_pool)
      : pool_(std::move(pool)), nonce_pool_(std::move(nonce_pool)) {}

  util::Result<std::optional<std::string>> BoxKey(std::string_view address) override;
  util::Result<std::vector<std::string>> FindBoxes(std::string_view address,
                                                   std::string_view key) override;
  util::Status InsertBox(std::string_view address, std::string_view key, int64_t created) override;
  util::Result<int64_t> DeleteBox(std::string_view address) override;
  util::Result<std::vector<User>> ListUsers() override;

  util::Result<int64_t> Send(std::string_view to, util::ByteView passport, util::ByteView body,
                             int64_t size, const UnixClock& now, Defaults d) override;
  util::Result<std::optional<int64_t>> ListPage(
      std::string_view box, std::string_view state, int64_t before, int64_t alive_since,
      const std::function<void(const LetterView&)>& row) override;
  util::Result<std::optional<std::pair<util::Bytes, util::Bytes>>> Body(
      int64_t id, std::string_view box, int64_t alive_since) override;
  util::Result<int64_t> MarkDone(int64_t id, std::string_view box) override;
  util::Result<int64_t> DeleteLetter(int64_t id, std::string_view box) override;
  util::Result<int64_t> DeleteLetters(std::string_view box, bool processed_only) override;

  util::Result<std::optional<std::pair<int64_t, util::Bytes>>> NotesGet(
      std::string_view box) override;
  util::Result<bool> NotesPut(std::string_view box, util::ByteView notes, int64_t version,
                              int64_t now) override;

  // Kept for every process. Its commit does not wait for the log's flush,
  // which would cost a flush per request, reads and polls included: what
  // a request changes is flushed with it, its nonce first. After a crash of
  // the database server (not of this process), the nonces of the last
  // moments before it may be gone, and a read admitted then could be
  // replayed once within its time window.
  util::Result<bool> UseNonce(std::string_view key, int64_t now) override;
  // The nonce epoch: when the shared nonces began to be complete (the start
  // of the first server process on the database), not this process's start.
  util::Result<int64_t> AdmissionEpoch(int64_t process_start) override EXCLUDES(epoch_mu_);
  // Nothing to keep: the nonces themselves are.
  util::Status KeepAdmittedMark(int64_t) override { return util::Ok(); }
  // Claims the job for every process on the database; asks the database
  // only once the job may be due.
  util::Result<bool> Due(std::string_view job, int64_t now, int64_t every) override
      EXCLUDES(jobs_mu_);
  util::Result<int64_t> Expire(int64_t before, std::stop_token stop) override;
  util::Result<std::map<std::string, std::string>> RecordSettings(
      const std::map<std::string, std::string>& settings) override;

  util::Status PutSession(std::string_view id, SessionRow session, int64_t expired_before) override;
  util::Result<std::optional<SessionRow>> GetSession(std::string_view id) override;
  util::Status DropSession(std::string_view id) override;
  util::Result<std::pair<int64_t, int64_t>> Counts() override;
  util::Result<int64_t> SizeBytes() override;
  bool Moved() const override { return false; }
  std::optional<int64_t> FreeBytes() const override { return std::nullopt; }
  util::Result<std::vector<BoxRow>> ListBoxes() override;
  util::Status SetLimits(std::string_view address, Limits limits) override;

  util::Status Backup(const std::string& target, std::stop_token stop) override;
  util::Result<std::shared_ptr<void>> HoldBackup() override;
  // $TMPDIR, else /tmp: there is no database file to write beside.
  util::Result<std::string> CopyFolder() override;

 private:
  // Runs one statement on a pooled connection.
  util::Result<pg::Rows> Run(std::string_view sql, const pg::Params& params = {});
  // Runs write in a transaction that first locks box's row (so that it
  // waits for the sends to box in flight, and they for it); ErrNoBox when
  // there is no such box.
  util::Result<int64_t> InBox(std::string_view box,
                              const std::function<util::Result<int64_t>(pg::Conn&)>& write);
  // One batch of Expire; sets done when none is left after it.
  util::Result<int64_t> ExpireBatch(pg::Conn& conn, int64_t before, bool& done);

  pg::Pool pool_;
  pg::Pool nonce_pool_;
  util::Mutex epoch_mu_;
  // The nonce epoch, read once.
  std::optional<int64_t> epoch_ GUARDED_BY(epoch_mu_);
  // Drops the nonces no request window needs any more, once a minute
  // across all processes.
  util::Status SweepNonces(int64_t now) EXCLUDES(sweep_mu_);

  util::Mutex jobs_mu_;
  // When each job is next due, as last seen in the database.
  std::map<std::string, int64_t, std::less<>> next_due_ GUARDED_BY(jobs_mu_);

  util::Mutex sweep_mu_;
  // The wall and steady clocks when this process first saw a nonce.
  std::optional<std::pair<int64_t, std::chrono::steady_clock::time_point>> sweep_anchor_
      GUARDED_BY(sweep_mu_);
  // When this process last asked whether the sweep is due.
  int64_t last_sweep_check_ GUARDED_BY(sweep_mu_) = 0;
};

}  // namespace server
