/*
 * Gives each server test a database on the back end the environment selects, and runs fixed SQL on
 * it for setup and checks. Environment variables pick the back end and the PostgreSQL URL.
 * FreshDatabase hands out either a SQLite file path or a URL pinned to a new schema, and RunSql
 * and QueryInt tell the two apart by the URL prefix. Every PostgreSQL call opens a connection of
 * its own and closes it when the call returns, and every SQLite call does the same with its file.
 * Passwords are masked in any message that shows a URL.
 */
#include "support/backend.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace testing_support {
namespace {

// An unset variable and an empty one read the same, as "".
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Anything without one of these prefixes is taken as a SQLite file path.
bool IsUrl(std::string_view db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

// The URL as messages may show it: a password, in the user part or as a
// parameter, becomes ***.
std::string Shown(std::string url) {
  size_t start = url.find("://");
  if (start != std::string::npos) {
    start += 3;
    size_t end = url.find_first_of("/?", start);
    size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at != std::string::npos && at >= start) {
      size_t colon = url.find(':', start);
      if (colon < at) url.replace(colon + 1, at - colon - 1, "***");
    }
  }
  for (size_t pos = url.find("password="); pos != std::string::npos;
       pos = url.find("password=", pos + 1)) {
    // This skips matches that are not a parameter of their own, such as "oldpassword=".
    if (pos == 0 || (url[pos - 1] != '?' && url[pos - 1] != '&')) continue;
    // Nine is the length of "password=".
    size_t value = pos + 9;
    size_t end = url.find('&', value);
    url.replace(value, (end == std::string::npos ? url.size() : end) - value, "***");
  }
  return url;
}

// libpq's messages end in a newline.
std::string Trimmed(const char* message) {
  // A null message gives "".
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct PgFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConn = std::unique_ptr<PGconn, PgFinish>;
struct PgClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgClear>;

// A URL that libpq cannot reach or parse gives an error carrying the masked URL and libpq's
// message.
util::Result<PgConn> ConnectPg(const std::string& url) {
  PgConn conn(PQconnectdb(url.c_str()));
  if (!conn) return util::Fail("no memory to connect to " + Shown(url));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return util::Fail("no PostgreSQL server at " + Shown(url) + ": " +
                      Trimmed(PQerrorMessage(conn.get())));
  }
  // The server's notices (what a DROP … CASCADE took with it) are no
  // output of a test or a bench.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// Runs sql on url; the result of its last statement.
util::Result<PgResult> ExecPg(const std::string& url, const std::string& sql) {
  // Each call connects anew and disconnects when conn goes out of scope, so no session settings
  // carry over between calls.
  auto conn = ConnectPg(url);
  if (!conn) return std::unexpected(conn.error());
  PgResult result(PQexec(conn->get(), sql.c_str()));
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The error text comes from the connection, which holds the message for the failed statement.
    return util::Fail("on " + Shown(url) + ": " + Trimmed(PQerrorMessage(conn->get())));
  }
  return result;
}

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
struct SqliteFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

util::Result<SqliteDb> OpenSqlite(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  // The handle is wrapped before rc is checked, because sqlite3_open_v2 can hand back a handle
  // even on failure, and that handle must still be closed.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    return util::Fail("open " + path + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

std::string PostgresUnavailable() {
  std::string url = Env("ULVANE_TEST_PG");
  if (url.empty()) return "ULVANE_TEST_PG is not set (run through ctest, which starts the cluster)";
  auto conn = ConnectPg(url);
  // The connection serves only as a probe and is closed as soon as the function returns.
  return conn ? "" : conn.error().Message();
}

// A schema name no other test of the run has: t_ and 16 random hex digits.
std::string FreshSchemaName() {
  std::random_device random;
  // Two draws from the device are combined, the first shifted up by 32 bits.
  uint64_t bits = (uint64_t{random()} << 32) | random();
  char name[19];
  // 19 bytes hold "t_", 16 hex digits and the terminating NUL.
  std::snprintf(name, sizeof name, "t_%016llx", static_cast<unsigned long long>(bits));
  return name;
}

}  // namespace

Backend CurrentBackend() {
  // Any other value, unset included, means SQLite.
  return Env("ULVANE_TEST_BACKEND") == "postgres" ? Backend::kPostgres : Backend::kSqlite;
}

std::string BackendUnavailable() {
  if (std::string name = Env("ULVANE_TEST_BACKEND");
      !name.empty() && name != "sqlite" && name != "postgres") {
    return "ULVANE_TEST_BACKEND=" + name + " names no back end (sqlite or postgres)";
  }
  if (!OnPostgres()) return "";
  // The static checks the cluster once per program: later calls return the first answer even if
  // the cluster has since come up or gone.
  static const std::string why = PostgresUnavailable();
  return why;
}

bool BackendRequired() { return Env("ULVANE_REQUIRE_PG") == "1"; }

util::Result<std::string> FreshDatabase(const TempDir& dir, std::string_view name) {
  // On SQLite only the path is built; RunSql's open with SQLITE_OPEN_CREATE makes the file.
  if (!OnPostgres()) return dir.Join(std::string(name));
  if (std::string why = BackendUnavailable(); !why.empty()) return util::Fail(why);
  std::string url = Env("ULVANE_TEST_PG");
  std::string schema = FreshSchemaName();
  // The name holds only letters, digits and underscores, so it goes into the statement unquoted.
  if (auto made = ExecPg(url, "CREATE SCHEMA " + schema); !made)
    return std::unexpected(made.error());
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
         schema;
}

util::Status RunSql(const std::string& db, const std::string& sql) {
  if (IsUrl(db)) {
    auto result = ExecPg(db, sql);
    if (!result) return std::unexpected(result.error());
    return util::Ok();
  }
  // CREATE lets the first RunSql on a path from FreshDatabase make the file.
  auto conn = OpenSqlite(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return std::unexpected(conn.error());
  char* message = nullptr;
  // sqlite3_exec runs the statements in order and stops at the first that fails; earlier ones stay
  // applied.
  if (sqlite3_exec(conn->get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(conn->get());
    sqlite3_free(message);
    return util::Fail("on " + db + ": " + text);
  }
  return util::Ok();
}

util::Result<int64_t> QueryInt(const std::string& db, const std::string& sql) {
  if (IsUrl(db)) {
    auto result = ExecPg(db, sql);
    if (!result) return std::unexpected(result.error());
    PGresult* rows = result->get();
    // No row, no column, or NULL in the first cell all count as "no value".
    if (PQntuples(rows) < 1 || PQnfields(rows) < 1 || PQgetisnull(rows, 0, 0)) {
      return util::Fail("on " + Shown(db) + ": no value from " + sql);
    }
    std::string_view text = PQgetvalue(rows, 0, 0);
    int64_t value = 0;
    // The whole text must parse: "42" gives 42, while "12.5" stops at '.' and fails.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return util::Fail("on " + Shown(db) + ": " + std::string(text) + " is not an integer, from " +
                        sql);
    }
    return value;
  }
  // Without CREATE, a missing file is an error rather than a new empty database.
  auto conn = OpenSqlite(db, SQLITE_OPEN_READWRITE);
  if (!conn) return std::unexpected(conn.error());
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &raw, nullptr);
  SqliteStmt stmt(raw);
  if (rc != SQLITE_OK) return util::Fail("on " + db + ": " + sqlite3_errmsg(conn->get()));
  // Only the first row is read; any further rows are dropped when the statement is finalized.
  rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE ||
      (rc == SQLITE_ROW && sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL)) {
    return util::Fail("on " + db + ": no value from " + sql);
  }
  if (rc != SQLITE_ROW) return util::Fail("on " + db + ": " + sqlite3_errmsg(conn->get()));
  // SQLite types values per cell, so a stored '42' text or 42.0 real is rejected here rather than
  // converted.
  if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER) {
    return util::Fail("on " + db + ": not an integer, from " + sql);
  }
  return sqlite3_column_int64(stmt.get(), 0);
}

}  // namespace testing_support
