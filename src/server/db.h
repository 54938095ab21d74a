// A thin RAII layer over SQLite for the server's database: prepared
// statements with positional parameters, IMMEDIATE write transactions, and a
// small pool of connections that every request thread shares. Values reach
// SQL only through bound parameters.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/bytes.h"
#include "util/error.h"

namespace server {

// A write that would break a UNIQUE constraint; SQLite's own message is wrapped
// around it, so Is(err, ErrUnique) answers without reading the message.
extern const util::Error ErrUnique;
// A write that found the disk full.
extern const util::Error ErrFull;

// One prepared statement of one connection; finalized when it goes away, or,
// when it is one the connection keeps (Conn::Cached), reset and handed back.
// Use it on the thread that holds its connection, and drop it before the
// connection goes back to the pool.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Each Bind fills the next parameter, starting with the first. A failure
  // to bind is reported by the next Step or Exec.
  Statement& Bind(int64_t value);
  Statement& Bind(std::string_view text);
  Statement& Bind(util::ByteView blob);
  Statement& BindNull();

  // Runs the statement up to its next row: true when a row is ready, false
  // when the statement has finished.
  util::Result<bool> Step();
  // Runs the statement to its end, skipping any rows; the number of rows it
  // inserted, changed or deleted.
  util::Result<int64_t> Exec();

  // Makes the statement ready to run again, with no parameters bound.
  Statement& Reset();

  // Columns of the current row, counted from 0. NULL reads as 0 or empty.
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;
  util::Bytes Blob(int col) const;
  // The same without a copy: valid until the next Step, Reset or the end of
  // the statement.
  std::string_view TextView(int col) const;
  util::ByteView BlobView(int col) const;

 private:
  friend class Conn;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lent = nullptr)
      : db_(db), stmt_(stmt), lent_(lent) {}
  void Note(int rc);
  // Finalizes the statement, or hands a kept one back to its connection.
  void Release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // For a statement the connection keeps: its flag saying it is lent out.
  bool* lent_ = nullptr;
  int next_param_ = 1;
  std::optional<util::Error> bind_error_;
};

// One connection to the database file.
class Conn {
 public:
  // Opens an existing database file with the settings every connection of the
  // server runs with: busy timeout 5000 ms, foreign keys enforced, full
  // synchronous commits, the log cut back to 64 MiB after a checkpoint,
  // secure_delete FAST and journal mode WAL. The path is taken as a file
  // name, never as a URI.
  static util::Result<Conn> Open(const std::string& path);
  // The same without switching the journal mode, which rewrites the file's
  // header: for a file that has to be left unchanged if it is refused.
  // UseWal completes the settings later.
  static util::Result<Conn> OpenUnchanged(const std::string& path);
  util::Status UseWal();

  Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)), kept_(std::move(o.kept_)) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  util::Result<Statement> Prepare(std::string_view sql);
  // A statement of fixed SQL text that runs often: prepared once on this
  // connection and kept while the connection lives, reset (parameters
  // cleared) each time the returned Statement goes away. Asked for again
  // while the kept one is still in use, it is prepared afresh for the caller.
  util::Result<Statement> Cached(std::string_view sql);
  // Runs fixed SQL text, one or more statements, without parameters.
  util::Status ExecScript(const std::string& sql);
  // The row id of the last insert on this connection.
  int64_t LastInsertId() const;
  // True when no transaction is open on this connection.
  bool AutoCommit() const;
  // True when the database file this connection has open is no longer the
  // file at its path (removed, or another put in its place).
  bool FileMoved() const;
  // While stop is given, a statement running on this connection ends with
  // an error soon after stop is requested; nullptr ends that. The token
  // must outlive its use here.
  void StopWhen(const std::stop_token* stop);

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  void Close();

  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  // Lets the map be searched with a string_view, without a copy of the text.
  struct TextHash {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard's name
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using KeptMap = std::unordered_map<std::string, Kept, TextHash, std::equal_to<>>;

  sqlite3* db_ = nullptr;
  // Behind a pointer so that a Kept entry stays where it is while the
  // connection moves (a lent Statement points at it).
  std::unique_ptr<KeptMap> kept_;
};

// A write transaction. Begin takes the write lock at once (BEGIN IMMEDIATE),
// waiting up to the busy timeout for another writer, so two writers never
// deadlock upgrading a read lock. Rolled back when it goes away uncommitted.
class Transaction {
 public:
  static util::Result<Transaction> Begin(Conn& conn);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  util::Status Commit();

  // A savepoint inside the transaction, for a part that may be undone alone.
  util::Status Savepoint();
  // Undoes everything since the savepoint, or keeps it, and ends the savepoint.
  util::Status RollbackToSavepoint();
  util::Status ReleaseSavepoint();
  // False when SQLite has ended the transaction by itself (after an I/O
  // error, a full disk or out of memory): what it did so far is gone.
  bool Active() const;

 private:
  explicit Transaction(Conn* conn) : conn_(conn) {}

  Conn* conn_;
};

// The database handle: a pool of at most kMaxConnections connections to one
// file, shared by all threads. Copies share the pool; the connections close
// when the last copy and the last lease are gone.
class Database {
  struct Pool;

 public:
  static constexpr int kMaxConnections = 8;

  // A connection borrowed from the pool, returned to it on destruction.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    friend class Database;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  // A pool over the file at path (absolute), starting with first; further
  // connections are opened with Conn::Open as needed.
  Database(std::string path, Conn first);

  // Waits while all connections are lent out. Holding two leases at once on
  // one thread can wait forever; don't.
  util::Result<Lease> Acquire();

  // The absolute path of the database file.
  const std::string& Path() const;

  // Fails, from then on, once the database file or its log is no longer the
  // file at its path (removed, or another put in its place): a write
  // committed then would go into a file nobody opens again. Logs one line
  // the first time. Checked before a commit that answers writes.
  util::Status CheckInPlace(Conn& conn);
  // True once CheckInPlace has failed.
  bool Moved() const;
  // Logs, at most once a minute, that a write found the disk full, with the
  // database's path and the bytes left on its filesystem.
  void NoteFull();
  // The bytes free on the filesystem of the database for this user.
  util::Result<int64_t> FreeBytes() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace server
