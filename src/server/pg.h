// A thin RAII layer over libpq for the server's PostgreSQL database:
// statements prepared once per connection, parameters and results in binary
// form (a bytea travels as its bytes, not as hex text), transactions, and a
// pool of connections every request thread shares. Values reach SQL only
// through parameters.
//
// Every connection runs at READ COMMITTED with synchronous commits, lock,
// statement and idle-in-transaction timeouts, and TCP keepalives; one that
// broke is dropped from the pool, never used again.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace server::pg {

// True when db names a PostgreSQL database ("postgres://…", "postgresql://…").
bool IsUrl(std::string_view db);
// The URL with any password in it replaced by "***", for messages.
std::string MaskPassword(std::string_view url);

// The parameters of one statement, in order, each in binary form.
class Params {
 public:
  Params& Int(int64_t value);
  Params& Text(std::string_view text);
  Params& Bytes(util::ByteView bytes);
  Params& NullInt();
  // A bigint[] (for "= ANY($n)").
  Params& Ints(const std::vector<int64_t>& values);
  Params& Texts(const std::vector<std::string>& values);
  // A bigint[] whose absent elements are NULL.
  Params& OptionalInts(const std::vector<std::optional<int64_t>>& values);
  // A bytea[].
  Params& Byteas(const std::vector<util::Bytes>& values);

  int Count() const { return static_cast<int>(values_.size()); }
  const Oid* Types() const { return types_.data(); }
  const char* const* Values() const { return values_.data(); }
  const int* Lengths() const { return lengths_.data(); }
  const int* Formats() const { return formats_.data(); }

 private:
  void Add(Oid type, const char* data, size_t size);
  // Encoded values this object owns; deque-like stability through unique_ptr.
  std::vector<std::unique_ptr<std::string>> owned_;
  std::vector<Oid> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// The rows of one statement, in binary form; freed when it goes away.
class Rows {
 public:
  explicit Rows(PGresult* res) : res_(res) {}
  Rows(Rows&& o) noexcept : res_(std::exchange(o.res_, nullptr)) {}
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  int Count() const;
  // The command tag ("INSERT 0 1", "COMMIT", …).
  std::string_view Command() const;
  // The rows the statement inserted, changed or deleted.
  int64_t Affected() const;
  bool IsNull(int row, int col) const;
  // An integer column (bigint, integer, smallint or boolean); NULL reads 0.
  int64_t Int(int row, int col) const;
  std::string_view Text(int row, int col) const;
  util::ByteView Bytes(int row, int col) const;

 private:
  friend class Conn;
  ExecStatusType Status() const;
  PGresult* res_ = nullptr;
};

// A connection that errs with these SQLSTATE classes is not used again.
bool IsConnectionError(std::string_view sqlstate);

// What a connection runs with beyond the settings every connection has.
struct Settings {
  // 0 lifts the statement limit (for exports and imports, which take long).
  int statement_timeout_ms = 120'000;
  // False: a commit returns before the server has flushed it to its log
  // (synchronous_commit off). The next flushed commit of any connection
  // flushes it too.
  bool flushed_commits = true;
};

// One connection.
class Conn {
 public:
  // Connects to url with the settings every connection of the server runs
  // with (see above) and these.
  static util::Result<std::unique_ptr<Conn>> Open(const std::string& url, Settings settings = {});
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs a statement with parameters, prepared on this connection the first
  // time its text is run. Results come in binary form.
  util::Result<Rows> Run(std::string_view sql, const Params& params = {});
  // Runs fixed SQL text, one or more statements, without parameters.
  util::Status Exec(const std::string& sql);
  // The same, with the last statement's rows (in text form).
  util::Result<Rows> Script(const std::string& sql);
  // Runs a statement and calls row for each of its rows as it arrives, one
  // row in memory at a time; a failing row stops it with that error.
  util::Status Stream(std::string_view sql, const Params& params,
                      const std::function<util::Status(const Rows&)>& row);

  // False once the connection broke or is inside a transaction it did not
  // end: the pool then drops it.
  bool Reusable() const;
  // Reusable, and not closed by the server meanwhile; reads without waiting.
  bool Healthy();

 private:
  explicit Conn(PGconn* conn) : conn_(conn) {}
  // The error of a failed result (or of the connection), with the store's
  // sentinels for a unique violation (ErrUnique) and a full disk (ErrFull).
  util::Error Fail(const PGresult* res);
  util::Result<std::string> Prepared(std::string_view sql, const Params& params);

  PGconn* conn_ = nullptr;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text → name
};

// A transaction on one connection; rolled back when it goes away uncommitted.
class Transaction {
 public:
  // "BEGIN" with the given mode ("", "ISOLATION LEVEL REPEATABLE READ READ ONLY", …).
  static util::Result<Transaction> Begin(Conn& conn, std::string_view mode = {});
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // An error here may leave the outcome unknown (the connection broke
  // during the commit): the caller answers it as a failure.
  util::Status Commit();

 private:
  explicit Transaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

// A pool of at most size connections to one database, opened as needed and
// shared by all threads. Copies share the pool.
class Pool {
  struct Shared;

 public:
  // A connection borrowed from the pool, returned on destruction (or
  // dropped when it is no longer reusable).
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Shared> pool, std::unique_ptr<Conn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    std::shared_ptr<Shared> pool_;
    std::unique_ptr<Conn> conn_;
  };

  // first, when given, is a connection opened with these settings.
  Pool(std::string url, int size, Settings settings, std::unique_ptr<Conn> first = nullptr);

  // Waits while all connections are lent out. Holding two leases at once on
  // one thread can wait forever; don't.
  util::Result<Lease> Acquire();
  const std::string& Url() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace server::pg
