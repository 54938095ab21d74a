/*
 * Tests the SQLite store's Open, OpenExisting, Backup, connection pool and transactions against
 * real files in a temporary directory. MakeDatabase builds files with plain SQLite. Rows reads the
 * first column of a query through a pooled connection. Schema flattens the layout into
 * "type|name|columns" strings that are compared with kSchemaV3. Mode reads permission bits. The
 * tests check that new and older files end with the same layout and user_version 3, that newer or
 * foreign files are refused and left untouched, that triggers keep box_totals in step with outside
 * writers, and that the pool recovers after a briefly read-only file.
 */
#include "server/sqlite_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace server {
namespace {

using testing_support::TempDir;

// The version-1 schema: everything but the index letters_box.
constexpr char kVersion1[] = R"sql(
CREATE TABLE boxes (address TEXT PRIMARY KEY, key TEXT NOT NULL UNIQUE, created INTEGER NOT NULL);
CREATE TABLE letters (id INTEGER PRIMARY KEY AUTOINCREMENT,
  recipient TEXT NOT NULL REFERENCES boxes(address) ON DELETE CASCADE, passport BLOB NOT NULL,
  body BLOB NOT NULL, state TEXT NOT NULL, size INTEGER NOT NULL, received INTEGER NOT NULL);
CREATE INDEX letters_recipient ON letters(recipient, received);
CREATE INDEX letters_received ON letters(received);
CREATE TABLE notes (owner TEXT PRIMARY KEY REFERENCES boxes(address) ON DELETE CASCADE,
  notes BLOB NOT NULL, version INTEGER NOT NULL, updated INTEGER NOT NULL);
INSERT INTO boxes VALUES ('a@example.org', 'ulvane-pub-1:a', 1);
INSERT INTO letters(recipient, passport, body, state, size, received)
  VALUES ('a@example.org', x'01', x'0203', 'new', 3, 5);
INSERT INTO notes VALUES ('a@example.org', x'09', 4, 6);
PRAGMA user_version = 1;
)sql";

// Writes a database file with plain SQLite, as another program would.
void MakeDatabase(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  // sqlite3_open creates the file if it is missing; an ASSERT in a void helper only returns from
  // the helper, so callers carry on with whatever file exists.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  // sqlite3_exec allocates the error text; sqlite3_free releases it and accepts a null pointer
  // when the script succeeded.
  sqlite3_free(err);
  sqlite3_close(db);
}

// The first column of every row of a query.
std::vector<std::string> Rows(Database& db, const std::string& sql) {
  // The lease is held for the whole query and goes back to the pool when the function returns.
  auto conn = db.Acquire();
  EXPECT_TRUE(conn);
  auto stmt = (*conn)->Prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  std::vector<std::string> rows;
  // If Prepare failed, the loop never runs and the caller gets an empty vector, which then fails
  // its comparison.
  while (stmt) {
    auto row = stmt->Step();
    EXPECT_TRUE(row) << sql;
    // Step yields an error, which stops the loop after the expectation above, or false once there
    // are no more rows.
    if (!row || !*row) break;
    rows.push_back(stmt->Text(0));
  }
  return rows;
}

std::vector<std::string> Schema(Database& db) {
  return Rows(db,
              "SELECT m.type || '|' || m.name || '|' || "
              "coalesce(group_concat(coalesce(i.name, c.name)), '') "
              "FROM "
              "sqlite_master m LEFT JOIN pragma_index_info(m.name) i "
              "LEFT JOIN pragma_table_info(m.name) c ON m.type = 'table' "
              "WHERE m.name NOT LIKE 'sqlite_%' GROUP BY m.name ORDER BY m.name");
}

// Listed in name order to match Schema's ORDER BY. letters_box is absent, so a version-2 file that
// has it must lose it when opened.
const std::vector<std::string> kSchemaV3 = {
    "table|box_limits|address,max_bytes,max_letters",
    "trigger|box_removed|",
    "table|box_totals|address,bytes,letters",
    "table|boxes|address,key,created",
    "table|letters|id,recipient,passport,body,state,size,received",
    "trigger|letters_added|",
    "trigger|letters_changed|",
    "index|letters_eviction|recipient,state,received,id,size",
    "index|letters_listing|recipient,id,size,state,received",
    "index|letters_received|received",
    "trigger|letters_removed|",
    "table|notes|owner,notes,version,updated",
    "table|server_marks|name,value",
};

// Returns 0 when stat fails, so 0 in the tests means "no such file". The 0777 mask keeps only the
// permission bits, e.g. 0100600 becomes 0600.
unsigned Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Creates a fresh file, then reopens it: the second Open must find a current file and leave its
// layout unchanged.
TEST(Store, NewDatabaseHasTheWholeSchemaAndOwnerOnlyFiles) {
  TempDir dir;
  std::string path = dir.Join("new.db");
  {
    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(Schema(*db), kSchemaV3);
    EXPECT_EQ(Rows(*db, "PRAGMA user_version"), std::vector<std::string>{"3"});
    EXPECT_EQ(db->Path(), path);
    // The -wal and -shm files exist only while the database is open in WAL mode, so they are
    // checked inside this scope.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(Mode(path + suffix), 0600u) << suffix;
  }
  auto again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(Schema(*again), kSchemaV3);
}

// Connection settings are per connection, so each pooled connection is checked, not only the
// first.
TEST(Store, EveryPooledConnectionHasTheSettings) {
  TempDir dir;
  auto db = Open(dir.Join("pool.db"));
  ASSERT_TRUE(db);
  std::vector<Database::Lease> leases;
  // Holding kMaxConnections leases at once forces the pool to open that many distinct connections.
  for (int i = 0; i < Database::kMaxConnections; ++i) {
    auto lease = db->Acquire();
    ASSERT_TRUE(lease);
    for (const auto& [pragma, want] : {std::pair{"PRAGMA journal_mode", "wal"},
                                       {"PRAGMA busy_timeout", "5000"},
                                       {"PRAGMA foreign_keys", "1"},
                                       {"PRAGMA journal_size_limit", "67108864"},
                                       {"PRAGMA secure_delete", "2"}}) {
      auto stmt = (*lease)->Prepare(pragma);
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->Step().value_or(false));
      EXPECT_EQ(stmt->Text(0), want) << pragma << " on connection " << i;
    }
    // The lease is kept so that the next Acquire must open another connection rather than reuse
    // this one.
    leases.push_back(std::move(*lease));
  }
  // The pool is exhausted: the next borrower waits for a connection to come back.
  std::thread borrower([&] { EXPECT_TRUE(db->Acquire()); });
  // Whether the borrower starts before or after this release, Acquire must succeed once a lease is
  // returned; an immediate error instead of waiting would fail its EXPECT.
  leases.pop_back();
  borrower.join();
}

// The whole schema, with the rows of kVersion1.
void ExpectWholeSchemaAndRows(Database& db) {
  // The layout and version check first, then each table's rows must be as kVersion1 inserted them:
  // migration adds objects but rewrites no data.
  EXPECT_EQ(Schema(db), kSchemaV3);
  EXPECT_EQ(Rows(db, "PRAGMA user_version"), std::vector<std::string>{"3"});
  // The totals are built from the letters there were.
  EXPECT_EQ(Rows(db, "SELECT address || '|' || bytes || '|' || letters FROM box_totals"),
            std::vector<std::string>{"a@example.org|3|1"});
  EXPECT_EQ(Rows(db, "SELECT address || '|' || key || '|' || created FROM boxes"),
            std::vector<std::string>{"a@example.org|ulvane-pub-1:a|1"});
  EXPECT_EQ(Rows(db,
                 "SELECT id || '|' || recipient || '|' || hex(passport) || '|' || hex(body) || "
                 "'|' || state || '|' || size || '|' || received FROM letters"),
            std::vector<std::string>{"1|a@example.org|01|0203|new|3|5"});
  EXPECT_EQ(
      Rows(db, "SELECT owner || '|' || hex(notes) || '|' || version || '|' || updated FROM notes"),
      std::vector<std::string>{"a@example.org|09|4|6"});
}

// A version-1 file, and a version-2 file made before the listing's own
// index and the limits table: each gains what it lacks and keeps its rows.
TEST(Store, OlderFilesGainTheMissingIndexesAndKeepTheirRows) {
  // Version 2 adds letters_box, which kSchemaV3 does not contain, on top of the version-1 script.
  const std::string version2 = std::string(kVersion1) +
                               "CREATE INDEX letters_box ON letters(recipient, id, size);"
                               "PRAGMA user_version = 2;";
  for (const std::string& script : {std::string(kVersion1), version2}) {
    SCOPED_TRACE(script.substr(script.size() - 60));
    TempDir dir;
    std::string path = dir.Join("old.db");
    MakeDatabase(path, script);
    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().Message();
    ExpectWholeSchemaAndRows(*db);
  }
}

// A newer version, and another program's file (whatever its version), are
// refused with a message naming the file, and left as they were: contents,
// mode, no log beside them.
TEST(Store, NewerOrForeignFilesAreRefusedAndLeftByteForByte) {
  // A table the store does not own, used for the foreign cases with and without a user_version.
  constexpr char kOrders[] =
      "CREATE TABLE orders (id INTEGER PRIMARY KEY, item TEXT); INSERT INTO orders VALUES (1, 'x');";
  const std::string foreign =
      "в ней чужие таблицы (это не база ulvane); файл оставлен как есть";
  // The cases are a newer version; foreign tables with no version; the same tables carrying
  // version 2, so the version number alone does not make a file acceptable; and an index named
  // boxes with a view, so a matching name on a non-table object is not enough.
  struct Case {
    const char* name;
    std::string script, message;
  } cases[] = {
      {"v4.db", std::string(kVersion1) + "PRAGMA user_version = 4;",
       "версия схемы 4 новее этой программы"},
      {"orders.db", kOrders, foreign},
      {"orders-v2.db", std::string(kOrders) + "PRAGMA user_version = 2;", foreign},
      {"index-only.db", "CREATE TABLE t(x); CREATE INDEX boxes ON t(x); DROP TABLE t;"
                        "CREATE VIEW v AS SELECT 1;", foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join(c.name);
    MakeDatabase(path, c.script);
    // 0644 differs from the 0600 the store gives its own files, so a change of mode would show.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto before = util::ReadFile(path);
    ASSERT_TRUE(before);
    // Both entry points must refuse the file with the same message.
    for (auto open : {&Open, &OpenExisting}) {
      auto db = open(path);
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().Message(), "база " + path + ": " + c.message);
    }
    // Contents must match byte for byte, and the absence of -wal and -journal files (Mode 0) shows
    // that nothing was written.
    EXPECT_EQ(util::ReadFile(path).value_or(""), *before);
    EXPECT_EQ(Mode(path), 0644u);
    EXPECT_EQ(Mode(path + "-wal"), 0u);
    EXPECT_EQ(Mode(path + "-journal"), 0u);
  }
}

TEST(Store, OpenExistingRefusesWhatIsNotADatabase) {
  TempDir dir;
  ASSERT_TRUE(util::WriteNewFile(dir.Join("empty"), ""));
  ASSERT_TRUE(util::WriteNewFile(dir.Join("text"), "SQLite format 3 but not quite\n"));
  // Fifteen bytes, one short of SQLite's 16-byte header magic, which ends in a NUL.
  ASSERT_TRUE(util::WriteNewFile(dir.Join("short"), std::string("SQLite format 3", 15)));
  struct Case {
    std::string name, message;
  } cases[] = {
      {"missing", "базы " + dir.Join("missing") + " нет"},
      {"empty", "файл " + dir.Join("empty") + " не база SQLite (или пуст)"},
      {"text", "файл " + dir.Join("text") + " не база SQLite (или пуст)"},
      {"short", "файл " + dir.Join("short") + " не база SQLite (или пуст)"},
  };
  for (const auto& c : cases) {
    auto db = OpenExisting(dir.Join(c.name));
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().Message(), c.message);
  }
  // OpenExisting must refuse a missing path without creating it.
  EXPECT_EQ(Mode(dir.Join("missing")), 0u) << "created a file";

  // A file made by Open is the control case: OpenExisting accepts it.
  ASSERT_TRUE(Open(dir.Join("real.db")));
  EXPECT_TRUE(OpenExisting(dir.Join("real.db")));
}

// Eviction reads a box's letters in its order straight from an index that
// holds every column it needs: no sort, no row.
TEST(Store, EvictionReadsACoveringIndexInOrder) {
  TempDir dir;
  auto db = Open(dir.Join("plan.db"));
  ASSERT_TRUE(db);
  auto conn = db->Acquire();
  ASSERT_TRUE(conn);
  // INDEXED BY makes preparation fail if the planner cannot use letters_eviction.
  auto stmt = (*conn)->Prepare(
      "EXPLAIN QUERY PLAN SELECT id, size FROM letters INDEXED BY letters_eviction "
      "WHERE recipient = 'a' AND state = 'new' AND id <> 1 ORDER BY received, id");
  ASSERT_TRUE(stmt);
  std::vector<std::string> plan;
  while (stmt->Step().value_or(false)) plan.push_back(stmt->Text(3));
  // A single step means there is no extra "USE TEMP B-TREE FOR ORDER BY" row. Equality on
  // recipient and state leaves the index ordered by received and id.
  ASSERT_EQ(plan.size(), 1u);
  // COVERING means id and size come from the index itself, with no lookup of the table row.
  EXPECT_EQ(plan[0],
            "SEARCH letters USING COVERING INDEX letters_eviction (recipient=? AND state=?)");
}

// The totals of each box follow every writer of the file: the sqlite3 tool
// beside the server inserting, changing and deleting letters, and a box's
// deletion taking its letters with it.
TEST(Store, BoxTotalsFollowEveryWriter) {
  TempDir dir;
  std::string path = dir.Join("totals.db");
  auto db = Open(path);
  ASSERT_TRUE(db);
  // The sqlite3 tool is a separate process. -bail stops at the first error, and foreign_keys must
  // be turned on per connection for ON DELETE CASCADE to fire.
  auto tool = [&](const std::string& sql) {
    auto r = testing_support::RunProcess(
        {"/usr/bin/sqlite3", "-bail", path, "PRAGMA foreign_keys = ON;" + sql});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto totals = [&] {
    return Rows(*db,
                "SELECT address || '|' || bytes || '|' || letters FROM box_totals "
                "ORDER BY address");
  };
  // Expected totals: a has 100+20=120 bytes in 2 letters; b has 5 bytes in 1 letter.
  tool(
      "INSERT INTO boxes VALUES ('a@example.org', 'ka', 0), ('b@example.org', 'kb', 0);"
      "INSERT INTO letters(recipient, passport, body, state, size, received) VALUES "
      "('a@example.org', x'00', x'00', 'new', 100, 1), "
      "('a@example.org', x'00', x'00', 'processed', 20, 2), "
      "('b@example.org', x'00', x'00', 'new', 5, 3);");
  EXPECT_EQ(totals(), (std::vector<std::string>{"a@example.org|120|2", "b@example.org|5|1"}));
  // Deleting the 100-byte letter leaves a at 20|1, and resizing b's letter from 5 to 7 changes its
  // bytes but not its count.
  tool(
      "DELETE FROM letters WHERE size = 100;"
      "UPDATE letters SET size = 7 WHERE recipient = 'b@example.org';");
  EXPECT_EQ(totals(), (std::vector<std::string>{"a@example.org|20|1", "b@example.org|7|1"}));
  // Moving a's letter to b leaves a's row at 0|0 rather than deleting it, and b becomes 7+20=27
  // bytes in 2 letters.
  tool("UPDATE letters SET recipient = 'b@example.org' WHERE recipient = 'a@example.org';");
  EXPECT_EQ(totals(), (std::vector<std::string>{"a@example.org|0|0", "b@example.org|27|2"}));
  // The cascade removes b's letters, and b's totals row disappears along with the box.
  tool("DELETE FROM boxes WHERE address = 'b@example.org';");
  EXPECT_EQ(Rows(*db, "SELECT COUNT(*) FROM letters"), std::vector<std::string>{"0"});
  EXPECT_EQ(totals(), std::vector<std::string>{"a@example.org|0|0"});
}

// A database that is not writable for a moment (a mode fixed a little
// later) refuses the writes of that moment, and the pool keeps no connection
// opened then: every write goes through once the file is writable again.
// Run by an unprivileged user (root writes whatever the mode says).
TEST(Store, PoolHealsAfterTheFileWasBrieflyReadOnly) {
  TempDir dir;
  std::string path = dir.Join("mail.db");
  constexpr uid_t kNobody = 65534;
  // As root, the directory is handed to kNobody so that the child can still create the database
  // after dropping privileges.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  }
  // Forking keeps setuid and the chmod changes out of the test process. The child reports only
  // through its exit status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      // _Exit ends the child without running exit handlers or destructors inherited from the
      // parent, including the test framework's.
      std::_Exit(1);
    };
    // setgid must come before setuid, because after giving up root the process can no longer
    // change its group.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      fail("setuid");
    }
    auto db = Open(path);
    if (!db) fail(db.error().Message());
    auto write = [&](Conn& conn) {
      return conn.ExecScript("INSERT INTO boxes(address, key, created) VALUES (hex(randomblob(8)), "
                             "hex(randomblob(8)), 0)");
    };
    {
      // Holding this lease keeps it out of the pool, so the next Acquire has to open a new
      // connection while the file is 0400.
      auto held = db->Acquire();  // the first connection, opened while writable
      if (!held) fail("first lease");
      if (::chmod(path.c_str(), 0400) != 0) fail("chmod 0400");
      auto grown = db->Acquire();  // a second one is opened now
      // The second Acquire may fail or hand back a connection; either is accepted, and only a
      // write that succeeds fails the child.
      if (grown && write(**grown)) fail("a write went through while the file was read-only");
      // Leaving the block returns both leases; the loop below then needs every pooled connection
      // to be able to write.
      if (::chmod(path.c_str(), 0600) != 0) fail("chmod 0600");
    }
    std::vector<Database::Lease> leases;
    // Holding all kMaxConnections leases at once means every slot, including one opened during the
    // read-only moment, has to take a write.
    for (int i = 0; i < Database::kMaxConnections; ++i) {
      auto lease = db->Acquire();
      if (!lease) fail("lease " + std::to_string(i) + ": " + lease.error().Message());
      if (auto st = write(**lease); !st) fail("write " + std::to_string(i) + ": " + st.error().Message());
      leases.push_back(std::move(*lease));
    }
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's message above";
}

TEST(Store, TransactionsCommitOrRollBack) {
  TempDir dir;
  auto db = Open(dir.Join("tx.db"));
  ASSERT_TRUE(db);
  // Kept in an optional so that the lease can be returned with reset() before Rows acquires its
  // own.
  std::optional<Database::Lease> conn;
  if (auto lease = db->Acquire()) conn.emplace(std::move(*lease));
  ASSERT_TRUE(conn);
  auto insert = [&](std::string_view address) {
    auto stmt = (*conn)->Prepare("INSERT INTO boxes(address, key, created) VALUES(?, ?, ?)");
    ASSERT_TRUE(stmt);
    // Binds fill the three placeholders in order, and Exec returns the number of changed rows,
    // which must be 1.
    auto n = stmt->Bind(address).Bind(std::string(address) + "-key").Bind(int64_t{7}).Exec();
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1);
  };
  {
    auto tx = Transaction::Begin(**conn);
    ASSERT_TRUE(tx);
    insert("dropped@example.org");
  }
  {
    auto tx = Transaction::Begin(**conn);
    ASSERT_TRUE(tx);
    insert("kept@example.org");
    ASSERT_TRUE(tx->Commit());
  }
  // Returns the lease to the pool before Rows acquires one.
  conn.reset();
  EXPECT_EQ(Rows(*db, "SELECT address FROM boxes"), std::vector<std::string>{"kept@example.org"});
}

TEST(Store, BackupWritesANewConsistentCopy) {
  TempDir dir;
  std::string path = dir.Join("live.db");
  // Starting from a version-1 file, the copy must show the migrated layout, not the old one.
  MakeDatabase(path, kVersion1);
  auto db = Open(path);
  ASSERT_TRUE(db);

  std::string copy = dir.Join("copy.db");
  ASSERT_TRUE(Backup(*db, copy));
  EXPECT_EQ(Mode(copy), 0600u);
  auto opened = OpenExisting(copy);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(Schema(*opened), kSchemaV3);
  EXPECT_EQ(Rows(*opened, "SELECT count(*) FROM letters"), std::vector<std::string>{"1"});

  std::string existing = dir.Join("existing");
  // Backup refuses a target that already exists: the error names the path, and the file keeps its
  // contents and its 0644 mode.
  ASSERT_TRUE(util::WriteNewFile(existing, "keep me", 0644));
  auto refused = Backup(*db, existing);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(existing), std::string::npos);
  EXPECT_EQ(util::ReadFile(existing).value_or(""), "keep me");
  EXPECT_EQ(Mode(existing), 0644u);

  // A target whose directory is missing must fail.
  EXPECT_FALSE(Backup(*db, dir.Join("no/such/dir.db")));
}

}  // namespace
}  // namespace server
