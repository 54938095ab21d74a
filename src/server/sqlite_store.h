// The store on one SQLite database file (server/sqlite_file.h): every write
// of this process goes through one queue and shares its transaction with the
// writes queued beside it (server/group_commit.h), so writers wait their turn
// in order instead of sleeping on SQLite's lock; the nonces, job times and
// admin sessions live in this process, and so does the backup lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/db.h"
#include "server/group_commit.h"
#include "server/numbers.h"
#include "server/process_state.h"
#include "server/store.h"
#include "util/mutex.h"

namespace server {

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(Database db)
      : db_(std::move(db)), writes_(db_), numbers_(db_.Path()) {}
  // Gives back the letter numbers reserved but not used (server/numbers.h).
  ~SqliteStore() override;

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

  util::Result<bool> UseNonce(std::string_view key, int64_t now) override {
    return process_.UseNonce(key, now);
  }
  util::Result<int64_t> AdmissionEpoch(int64_t process_start) override EXCLUDES(mark_mu_);
  util::Status KeepAdmittedMark(int64_t mark) override;
  util::Result<bool> Due(std::string_view job, int64_t now, int64_t every) override {
    return process_.Due(job, now, every);
  }
  util::Result<int64_t> Expire(int64_t before, std::stop_token stop) override;
  util::Result<std::map<std::string, std::string>> RecordSettings(
      const std::map<std::string, std::string>& settings) override {
    return settings;
  }

  util::Status PutSession(std::string_view id, SessionRow session, int64_t expired_before) override {
    process_.PutSession(id, std::move(session), expired_before);
    return util::Ok();
  }
  util::Result<std::optional<SessionRow>> GetSession(std::string_view id) override {
    return process_.GetSession(id);
  }
  util::Status DropSession(std::string_view id) override {
    process_.DropSession(id);
    return util::Ok();
  }
  util::Result<std::pair<int64_t, int64_t>> Counts() override;
  util::Result<int64_t> SizeBytes() override;
  bool Moved() const override { return db_.Moved(); }
  std::optional<int64_t> FreeBytes() const override;
  util::Result<std::vector<BoxRow>> ListBoxes() override;
  util::Status SetLimits(std::string_view address, Limits limits) override;

  util::Status Backup(const std::string& target, std::stop_token stop) override;
  util::Result<std::shared_ptr<void>> HoldBackup() override { return process_.HoldBackup(); }
  util::Result<std::string> CopyFolder() override;

 private:
  // The statements of Send, on the connection of the shared transaction.
  util::Result<int64_t> SendIn(Conn& conn, std::string_view to, util::ByteView passport,
                               util::ByteView body, int64_t size, const UnixClock& now, Defaults d);
  // Runs a statement over (letter number, box) in the write queue; the rows
  // it touched.
  util::Result<int64_t> ChangeLetter(std::string_view sql, int64_t id, std::string_view box);
  // One batch of Expire: deletes the oldest letters received before before,
  // as many as one batch takes; sets done when none is left after it.
  util::Result<int64_t> ExpireBatch(Conn& conn, int64_t before, bool& done);

  Database db_;
  GroupCommit writes_;
  NumberReserve numbers_;

  ProcessState process_;
  util::Mutex mark_mu_;
  // The admitted mark kept in the file, read once.
  std::optional<int64_t> kept_mark_ GUARDED_BY(mark_mu_);
};

}  // namespace server
