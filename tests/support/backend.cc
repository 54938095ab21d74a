// Stand-in until the PostgreSQL cluster support lands: SQLite only; the
// PostgreSQL runs are reported unavailable.
#include "support/backend.h"

#include <sqlite3.h>

#include <cstdlib>
#include <memory>

namespace testing_support {
namespace {

using Handle = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

util::Result<Handle> OpenFile(const std::string& db) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Handle h(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return util::Fail(db + ": " + sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, 5000);
  return h;
}

}  // namespace

Backend CurrentBackend() {
  const char* name = std::getenv("ULVANE_TEST_BACKEND");
  return name != nullptr && std::string_view(name) == "postgres" ? Backend::kPostgres
                                                                  : Backend::kSqlite;
}

std::string BackendUnavailable() {
  return OnPostgres() ? "no PostgreSQL support in these tests yet" : "";
}

bool BackendRequired() {
  const char* v = std::getenv("ULVANE_REQUIRE_PG");
  return v != nullptr && std::string_view(v) == "1";
}

util::Result<std::string> FreshDatabase(const TempDir& dir, std::string_view name) {
  if (OnPostgres()) return util::Fail(BackendUnavailable());
  return dir.Join(std::string(name));
}

util::Status RunSql(const std::string& db, const std::string& sql) {
  auto h = OpenFile(db);
  if (!h) return util::Fail(h.error());
  char* err = nullptr;
  if (sqlite3_exec(h->get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err != nullptr ? err : "error";
    sqlite3_free(err);
    return util::Fail(sql + ": " + message);
  }
  return util::Ok();
}

util::Result<int64_t> QueryInt(const std::string& db, const std::string& sql) {
  auto h = OpenFile(db);
  if (!h) return util::Fail(h.error());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(h->get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    return util::Fail(sql + ": " + sqlite3_errmsg(h->get()));
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, &sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return util::Fail(sql + ": no row");
  return static_cast<int64_t>(sqlite3_column_int64(raw, 0));
}

}  // namespace testing_support
