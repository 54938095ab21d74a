// The store back end the server tests run on. The same test programs run
// once on SQLite and, registered a second time with the "pg." prefix, on the
// PostgreSQL cluster that the test run starts (tests/support/pg_cluster):
// ULVANE_TEST_BACKEND=postgres selects it and ULVANE_TEST_PG names the
// cluster's URL.
//
// Without a reachable cluster the PostgreSQL cases are skipped with the
// reason, unless ULVANE_REQUIRE_PG=1 (CI sets it), which makes that a
// failure: a green run never hides a missing install step.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "util/error.h"

namespace testing_support {

enum class Backend { kSqlite, kPostgres };

// The back end this test program runs on.
Backend CurrentBackend();
inline bool OnPostgres() { return CurrentBackend() == Backend::kPostgres; }

// Why the current back end cannot run here; empty when it can.
std::string BackendUnavailable();
// True under ULVANE_REQUIRE_PG=1.
bool BackendRequired();

// A new, empty database of its own for one test, as `--db` takes it: on
// SQLite the file dir/name (not created), on PostgreSQL the URL of a new
// schema of its own in the run's cluster (created, empty).
util::Result<std::string> FreshDatabase(const TempDir& dir, std::string_view name = "mail.db");

// Runs fixed SQL text (no parameters), one or more statements, on the
// database db names (a path or a URL as FreshDatabase gives): for states
// and faults no store operation makes. The text must suit the back end.
util::Status RunSql(const std::string& db, const std::string& sql);
// The first column of the first row of a query as an integer; for checks.
util::Result<int64_t> QueryInt(const std::string& db, const std::string& sql);

}  // namespace testing_support

// At the start of SetUp (or of a test): skips the test, with the reason,
// when its back end cannot run here; fails it instead when one is required.
#define ULVANE_NEED_BACKEND()                                                      \
  do {                                                                             \
    if (std::string why = ::testing_support::BackendUnavailable(); !why.empty()) { \
      if (::testing_support::BackendRequired()) FAIL() << why;                     \
      GTEST_SKIP() << why;                                                         \
    }                                                                              \
  } while (0)

// A test of what only the SQLite store has (its file, its queue).
#define ULVANE_SQLITE_ONLY()                                              \
  do {                                                                    \
    if (::testing_support::OnPostgres()) GTEST_SKIP() << "SQLite only"; \
  } while (0)
