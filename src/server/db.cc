#include "server/db.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/log.h"

namespace server {
namespace {

// Serves both as SQLite's busy timeout and as the deadline for the WAL switch in UseWal.
constexpr int kBusyTimeoutMs = 5000;

// Turns the connection's last error into a util::Error. Unique and primary-key violations wrap
// ErrUnique, and a full disk wraps ErrFull, so callers can tell these apart without reading
// SQLite's text.
util::Error SqliteError(sqlite3* db) {
  if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE ||
      sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_PRIMARYKEY)
    return ErrUnique.Wrap(sqlite3_errmsg(db));
  // With extended result codes on, the low byte holds the primary code, so every SQLITE_FULL
  // variant lands here.
  if ((sqlite3_errcode(db) & 0xff) == SQLITE_FULL) return ErrFull.Wrap(sqlite3_errmsg(db));
  return util::Error(sqlite3_errmsg(db));
}

}  // namespace

const util::Error ErrUnique = util::Error::Sentinel("not unique");
const util::Error ErrFull = util::Error::Sentinel("disk full");

// The source's stmt_ and lent_ become null, so its destructor only finalizes a null statement,
// which SQLite ignores.
Statement::Statement(Statement&& o) noexcept
    : db_(o.db_),
      stmt_(std::exchange(o.stmt_, nullptr)),
      lent_(std::exchange(o.lent_, nullptr)),
      next_param_(o.next_param_),
      bind_error_(std::move(o.bind_error_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Our own statement is finalized or handed back before we take the other's.
    Release();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    lent_ = std::exchange(o.lent_, nullptr);
    next_param_ = o.next_param_;
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Statement::~Statement() { Release(); }

// Ends this Statement's hold on its sqlite3_stmt.
void Statement::Release() {
  if (lent_ != nullptr) {
    // Kept by the connection: made ready for the next user, which also ends
    // any read it had begun.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *std::exchange(lent_, nullptr) = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

// Advances the parameter index even when a bind fails, so later Binds keep their positions; only
// the first failure is kept.
void Statement::Note(int rc) {
  ++next_param_;
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = SqliteError(db_);
}

Statement& Statement::Bind(int64_t value) {
  Note(sqlite3_bind_int64(stmt_, next_param_, value));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end right after Bind.
Statement& Statement::Bind(std::string_view text) {
  Note(sqlite3_bind_text64(stmt_, next_param_, text.data(), text.size(), SQLITE_TRANSIENT,
                           SQLITE_UTF8));
  return *this;
}

Statement& Statement::Bind(util::ByteView blob) {
  // A zero-length blob is still a blob, not NULL.
  static const uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  Note(sqlite3_bind_blob64(stmt_, next_param_, data, blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::BindNull() {
  Note(sqlite3_bind_null(stmt_, next_param_));
  return *this;
}

// A recorded bind failure is returned without running the statement.
util::Result<bool> Statement::Step() {
  if (bind_error_) return util::Fail(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Includes SQLITE_INTERRUPT, which a statement gets once the progress handler set by StopWhen
  // sees the stop requested.
  return util::Fail(SqliteError(db_));
}

// Steps until SQLITE_DONE and discards any rows. The count is that of the connection's most recent
// completed INSERT, UPDATE or DELETE.
util::Result<int64_t> Statement::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return util::Fail(row.error());
    if (!*row) break;
  }
  return sqlite3_changes64(db_);
}

// Also restarts the parameter index at 1 and forgets a bind error, so the next round of Binds
// starts clean.
Statement& Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  next_param_ = 1;
  bind_error_.reset();
  return *this;
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

// A NULL column gives a null text pointer and reads as an empty string. The byte count is asked
// after the text, so it counts the text as converted.
std::string Statement::Text(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Statement::TextView(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as an
// empty view.
util::ByteView Statement::BlobView(int col) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (data == nullptr) return {};
  return util::ByteView(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

util::Bytes Statement::Blob(int col) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (data == nullptr) return {};
  return util::Bytes(data, data + sqlite3_column_bytes(stmt_, col));
}

// SQLite calls the handler every 1000 virtual-machine steps; a return of 1 interrupts the running
// statement. The cast only satisfies SQLite's void* parameter, and the handler just reads the
// token.
void Conn::StopWhen(const std::stop_token* stop) {
  if (stop == nullptr) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(
      db_, 1000,
      [](void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; },
      const_cast<std::stop_token*>(stop));
}

bool Conn::FileMoved() const {
  int moved = 0;
  // If the file-control call itself fails, the file is reported as not moved.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

util::Result<Conn> Conn::OpenUnchanged(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapping the handle at once means every failure below closes it, even though sqlite3_open_v2
  // can return a handle alongside an error.
  Conn conn(db);
  if (rc != SQLITE_OK) {
    // No handle at all (out of memory), so only the code's generic text is available.
    if (db == nullptr) return util::Fail(sqlite3_errstr(rc));
    return util::Fail(SqliteError(db));
  }
  // Extended codes let SqliteError tell unique and primary-key violations from other constraint
  // failures.
  sqlite3_extended_result_codes(db, 1);
  // SQLite opens a file it may not write read-only, without a word: such a
  // connection would refuse every write for as long as it is kept, even
  // once the file is writable again, so none is made.
  if (sqlite3_db_readonly(db, "main") == 1)
    return util::Fail("database " + path + " is not writable (opened read-only)");
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return util::Fail(SqliteError(db));
  // Every commit is flushed to disk before it returns (SQLite's usual
  // setting, made explicit): an answer tells of a durable change. The
  // write-ahead log is cut back to 64 MiB whenever a checkpoint has emptied
  // it (SQLite keeps it at its largest otherwise). Deleted content inside
  // pages written anyway is zeroed; freed overflow pages keep their sealed
  // bytes until reused, which spares every eviction and expiry a second
  // write of what it deletes (letters and notes are sealed end to end).
  if (auto st = conn.ExecScript(
          "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; "
          "PRAGMA journal_size_limit = 67108864; PRAGMA secure_delete = FAST");
      !st)
    return util::Fail(st.error());
  return conn;
}

util::Result<Conn> Conn::Open(const std::string& path) {
  auto conn = OpenUnchanged(path);
  if (!conn) return conn;
  if (auto st = conn->UseWal(); !st) return util::Fail(st.error());
  return conn;
}

util::Status Conn::UseWal() {
  // Switching a file to WAL needs it to itself for a moment, and SQLite's
  // busy handler does not cover that wait (two processes opening a new file
  // at once run into it), so the wait is done here, up to the busy timeout.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto stmt = Prepare("PRAGMA journal_mode = WAL");
    if (!stmt) return util::Fail(stmt.error());
    auto row = stmt->Step();
    if (row) {
      if (*row && stmt->Text(0) == "wal") return util::Ok();
      return util::Fail("journal mode stays " + stmt->Text(0));
    }
    // Only a busy file is retried, every 10 ms until the deadline; with 5000 ms that is roughly
    // 500 tries.
    if ((sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return util::Fail(row.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = std::exchange(o.db_, nullptr);
    kept_ = std::move(o.kept_);
  }
  return *this;
}

Conn::~Conn() { Close(); }

// Kept statements are finalized before the connection is closed. Closing a null handle, as in a
// moved-from Conn, does nothing.
void Conn::Close() {
  if (kept_) {
    for (auto& [sql, kept] : *kept_) sqlite3_finalize(kept.stmt);
    kept_.reset();
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

util::Result<Statement> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return util::Fail(SqliteError(db_));
  }
  return Statement(db_, stmt);
}

util::Result<Statement> Conn::Cached(std::string_view sql) {
  if (!kept_) kept_ = std::make_unique<KeptMap>();
  auto it = kept_->find(sql);
  if (it != kept_->end()) {
    // While the kept statement is lent out, say in a nested use of the same SQL, the caller gets a
    // fresh one that is finalized when dropped.
    if (it->second.lent) return Prepare(sql);
    it->second.lent = true;
    return Statement(db_, it->second.stmt, &it->second.lent);
  }
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused for a long time.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return util::Fail(SqliteError(db_));
  }
  // The map owns a copy of the text as its key; the transparent hash lets the lookup above use a
  // string_view.
  Kept& kept = (*kept_)[std::string(sql)];
  kept = {stmt, true};
  return Statement(db_, stmt, &kept.lent);
}

util::Status Conn::ExecScript(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return util::Ok();
  // SQLite's message is copied into the error before it is freed.
  util::Error err(message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return util::Fail(std::move(err));
}

int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

bool Conn::AutoCommit() const { return sqlite3_get_autocommit(db_) != 0; }

util::Result<Transaction> Transaction::Begin(Conn& conn) {
  if (auto st = conn.ExecScript("BEGIN IMMEDIATE"); !st) return util::Fail(st.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_) (void)conn_->ExecScript("ROLLBACK");
}

// conn_ is taken first, so the destructor no longer rolls back, whether or not COMMIT succeeds.
util::Status Transaction::Commit() {
  Conn* conn = std::exchange(conn_, nullptr);
  if (auto st = conn->ExecScript("COMMIT"); !st) {
    // A failed COMMIT can leave the transaction open; end it here.
    (void)conn->ExecScript("ROLLBACK");
    return st;
  }
  return util::Ok();
}

util::Status Transaction::Savepoint() { return conn_->ExecScript("SAVEPOINT part"); }

// ROLLBACK TO leaves the savepoint open, so RELEASE is needed to end it.
util::Status Transaction::RollbackToSavepoint() {
  return conn_->ExecScript("ROLLBACK TO part; RELEASE part");
}

util::Status Transaction::ReleaseSavepoint() { return conn_->ExecScript("RELEASE part"); }

bool Transaction::Active() const { return conn_ != nullptr && !conn_->AutoCommit(); }

// Held by the Database and by every Lease through shared_ptr, so an outstanding lease keeps the
// pool alive.
struct Database::Pool {
  std::string path;
  // The log file's identity when the pool was made: the log stays while
  // the pool holds a connection, so another file there is not ours.
  std::optional<std::pair<dev_t, ino_t>> log;
  std::atomic<bool> moved{false};
  std::atomic<int64_t> full_logged{0};  // steady seconds of the last "disk full" line
  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Conn>> idle;  // guarded by mu
  // Counts the idle connections plus those lent out; Acquire keeps it at or below kMaxConnections.
  int open = 0;                             // guarded by mu; idle and lent out
};

Database::Database(std::string path, Conn first) : pool_(std::make_shared<Pool>()) {
  pool_->path = std::move(path);
  pool_->idle.push_back(std::make_unique<Conn>(std::move(first)));
  pool_->open = 1;
  struct stat st {};
  // If there is no -wal yet, no log identity is recorded and CheckInPlace relies only on SQLite's
  // file check.
  if (::stat((pool_->path + "-wal").c_str(), &st) == 0) pool_->log.emplace(st.st_dev, st.st_ino);
}

util::Status Database::CheckInPlace(Conn& conn) {
  const std::string& path = pool_->path;
  auto moved = [&] {
    return util::Fail("database " + path + " was removed or replaced while open: writes refused");
  };
  // Once the file has been seen moved, the flag stays set and every later call fails without
  // checking again.
  if (pool_->moved) return moved();
  bool gone = conn.FileMoved();
  if (!gone && pool_->log) {
    struct stat st {};
    // A -wal that cannot be stat'ed, or that has another device or inode, counts as the file being
    // replaced.
    gone = ::stat((path + "-wal").c_str(), &st) != 0 || st.st_dev != pool_->log->first ||
           st.st_ino != pool_->log->second;
  }
  if (!gone) return util::Ok();
  // exchange makes sure only the first thread to notice writes the log line.
  if (!pool_->moved.exchange(true))
    util::LogLine("database " + path +
                  " (or its -wal) was removed or replaced while the server had it open; "
                  "writes are refused until the server is restarted on the right file");
  return moved();
}

bool Database::Moved() const { return pool_->moved; }

util::Result<int64_t> Database::FreeBytes() const {
  std::string folder = std::filesystem::path(pool_->path).parent_path().string();
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return util::Fail(util::SystemError("statvfs", folder, errno));
  // f_bavail counts the blocks available to an unprivileged user, as opposed to every free block.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

void Database::NoteFull() {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = pool_->full_logged;
  // Zero means nothing has been logged yet; after that, a line is written at most once every 60
  // steady-clock seconds.
  if (last != 0 && now - last < 60) return;
  // When several threads race, only the one whose compare-exchange succeeds writes the line.
  if (!pool_->full_logged.compare_exchange_strong(last, now)) return;
  auto free = FreeBytes();
  util::LogLine("database " + pool_->path + ": the disk is full (" +
                (free ? std::to_string(*free) + " bytes free" : free.error().Message()) +
                "); letters cannot be stored or deleted until space is freed");
}

const std::string& Database::Path() const { return pool_->path; }

util::Result<Database::Lease> Database::Acquire() {
  std::unique_lock lock(pool_->mu);
  // Blocks until a connection is idle or fewer than kMaxConnections (8) are open. Idle connections
  // are reused last-in, first-out.
  pool_->freed.wait(lock, [&] { return !pool_->idle.empty() || pool_->open < kMaxConnections; });
  if (!pool_->idle.empty()) {
    std::unique_ptr<Conn> conn = std::move(pool_->idle.back());
    pool_->idle.pop_back();
    return Lease(pool_, std::move(conn));
  }
  // The slot is claimed under the lock and the slow open runs outside it, so other threads cannot
  // push past the limit meanwhile.
  ++pool_->open;
  lock.unlock();
  auto conn = Conn::Open(pool_->path);
  if (!conn) {
    lock.lock();
    // On failure the slot is given back and one waiter is woken to try again.
    --pool_->open;
    pool_->freed.notify_one();
    return util::Fail(conn.error());
  }
  return Lease(pool_, std::make_unique<Conn>(std::move(*conn)));
}

Database::Lease::~Lease() {
  // A moved-from Lease has no pool and returns nothing.
  if (!pool_) return;
  std::lock_guard lock(pool_->mu);
  pool_->idle.push_back(std::move(conn_));
  pool_->freed.notify_one();
}

}  // namespace server
