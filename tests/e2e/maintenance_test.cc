// The user and backup commands, run as an administrator would run them,
// against real database files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/serve_support.h"
#include "keys/keys.h"
#include "server/sqlite_file.h"
#include "server/store.h"
#include "support/backend.h"
#include "support/must.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {

using testing_support::EnvChanges;
using testing_support::FreshDatabase;
using testing_support::Must;
using testing_support::OnPostgres;
using testing_support::ProcessResult;
using testing_support::RunProcess;
using testing_support::RunUlvane;
using testing_support::TempDir;

// English messages, and no ULVANE_ variable from the caller's environment.
const EnvChanges kEnglish = {{"LC_ALL", std::nullopt},
                             {"LC_MESSAGES", std::nullopt},
                             {"LANG", std::nullopt},
                             {"ULVANE_NAME", std::nullopt},
                             {"ULVANE_DB", std::nullopt}};

// Returns a changed copy, so kEnglish itself never changes and calls nest: With(With(kEnglish, A,
// x), B, y) sets both A and B.
EnvChanges With(EnvChanges env, const std::string& name, const std::string& value) {
  env[name] = value;
  return env;
}

// key is the public key's string form, which the fingerprints are computed from; line is the
// key.pub line that join would write.
struct Mailbox {
  std::string address, key, line;
};

// A fresh key for address and the key.pub line for it.
Mailbox NewMailbox(const std::string& address) {
  auto secret = keys::Generate(address);
  EXPECT_TRUE(secret);
  return {address, secret->Public().String(), secret->PublicLine()};
}

// The file is named after the address inside dir, is readable by all (0644) and ends in a newline
// like a written key.pub.
std::string WriteKeyPub(const TempDir& dir, const Mailbox& m) {
  std::string path = dir.Join(m.address + ".pub");
  EXPECT_TRUE(util::WriteNewFile(path, m.line + "\n", 0644));
  return path;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The exact English standard output of a successful user add.
std::string Created(const Mailbox& m) {
  return "mailbox " + m.address + " created, key fingerprint: " + keys::Fingerprint(m.key) + "\n";
}

TEST(UserCommand, AddAcceptsFlagsAnywhereAndFromTheEnvironment) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  const std::string db = Must(FreshDatabase(dir, "ulvane.db"));
  // Every case is the same add written another way. The flags come after, before or around the
  // subcommand, or use the single-dash "-db=" form. --name can come from ULVANE_NAME, and --name
  // beats ULVANE_NAME (case e). The database can come from ULVANE_DB. Flags after "--" are still
  // taken (case f).
  struct Case {
    std::string address;
    std::vector<std::string> args;  // "FILE" stands for the key.pub path
    EnvChanges env;
  } cases[] = {
      {"a@example.org", {"user", "add", "FILE", "--name", "example.org", "--db", db}, kEnglish},
      {"b@example.org", {"user", "--name", "example.org", "add", "FILE", "--db", db}, kEnglish},
      {"c@example.org", {"user", "-db=" + db, "add", "-name=example.org", "FILE"}, kEnglish},
      {"d@example.org",
       {"user", "add", "FILE", "--db", db},
       With(kEnglish, "ULVANE_NAME", "example.org")},
      {"e@example.org",
       {"user", "add", "FILE", "--name", "example.org"},
       With(With(kEnglish, "ULVANE_NAME", "other.org"), "ULVANE_DB", db)},
      {"f@example.org",
       {"user", "add", "--", "FILE", "--name", "example.org", "--db", db},
       kEnglish},
  };
  std::string want_list;
  for (auto& c : cases) {
    Mailbox m = NewMailbox(c.address);
    std::string file = WriteKeyPub(dir, m);
    for (auto& arg : c.args) {
      // cases is not const, so the placeholder is replaced in place with this mailbox's file.
      if (arg == "FILE") arg = file;
    }
    ProcessResult r = RunUlvane(c.args, c.env);
    EXPECT_EQ(r.status, 0) << c.address << ": " << r.err;
    EXPECT_EQ(r.out, Created(m));
    // List lines are address, fingerprint and size, separated by tabs. The full comparison below
    // expects them in the order a through f.
    want_list += m.address + "\t" + keys::Fingerprint(m.key) + "\t0 bytes\n";
  }
  ProcessResult list = RunUlvane({"user", "list", "--db", db}, kEnglish);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, want_list);
}

TEST(UserCommand, AddReadsStandardInputAndCreatesTheDatabase) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  const std::string db = Must(FreshDatabase(dir, "fresh.db"));
  Mailbox m = NewMailbox("bob@example.org");
  // "-" makes add read the key.pub line from standard input, given here as the third argument.
  // kEnglish clears LC_ALL and LC_MESSAGES, so LANG alone selects Russian.
  ProcessResult r = RunUlvane({"user", "add", "-", "--name", "example.org", "--db", db},
                              With(kEnglish, "LANG", "ru_RU.UTF-8"), m.line + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ящик bob@example.org создан, отпечаток ключа: " + keys::Fingerprint(m.key) + "\n");
  // On PostgreSQL the database is not a file, so the mode is checked only on the file back end.
  if (!OnPostgres()) {
    // A new database file is the owner's alone.
    struct stat st;
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ProcessResult list =
      RunUlvane({"user", "list", "--db", db}, With(kEnglish, "LANG", "ru_RU.UTF-8"));
  EXPECT_EQ(list.out, "bob@example.org\t" + keys::Fingerprint(m.key) + "\t0 байт\n");
}

TEST(UserCommand, FailuresNameTheProblem) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  const std::string db = Must(FreshDatabase(dir, "ulvane.db"));
  // A mistyped path, whichever back end the run is on.
  const std::string missing = dir.Join("missing.db");
  Mailbox m = NewMailbox("a@example.org");
  const std::string file = WriteKeyPub(dir, m);
  // A mailbox must exist first, for the duplicate and wrong-domain cases below.
  ASSERT_EQ(RunUlvane({"user", "add", file, "--name", "example.org", "--db", db}, kEnglish).status,
            0);
  const std::string usage = "ulvane: ulvane user add <key.pub|-> | list | del <address>\n";
  // The order of the checks follows from the cases. A missing --name is reported before the key
  // file or the database is opened. An unreadable key file is reported before the missing
  // database. list and del report an absent database instead of creating one. A wrong argument
  // count or an unknown subcommand prints the usage line.
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::string err;
  } cases[] = {
      {{"user", "add", dir.Join("no-such.pub"), "--db", missing},
       kEnglish,
       "ulvane: --name is required\n"},
      {{"user", "add", dir.Join("no-such.pub"), "--db", missing},
       With(kEnglish, "LANG", "ru_RU.UTF-8"),
       "ulvane: нужен --name\n"},
      {{"user", "add", dir.Join("no-such.pub"), "--name", "example.org", "--db", missing},
       kEnglish,
       "ulvane: open " + dir.Join("no-such.pub") + ": no such file or directory\n"},
      {{"user", "list", "--db", missing}, kEnglish, "ulvane: базы " + missing + " нет\n"},
      {{"user", "del", "a@example.org", "--db", missing},
       kEnglish,
       "ulvane: базы " + missing + " нет\n"},
      {{"user"}, kEnglish, usage},
      {{"user", "list", "extra", "--db", db}, kEnglish, usage},
      {{"user", "del", "--db", db}, kEnglish, usage},
      {{"user", "add", "--name", "example.org", "--db", db}, kEnglish, usage},
      {{"user", "remove", "a@example.org", "--db", db}, kEnglish, usage},
      {{"user", "--db", db},
       With(kEnglish, "LANG", "ru_RU.UTF-8"),
       "ulvane: ulvane user add <key.pub|-> | list | del <адрес>\n"},
      {{"user", "add", file, "--name", "example.org", "--db", db},
       kEnglish,
       "ulvane: ящик a@example.org уже есть\n"},
      {{"user", "add", file, "--name", "other.org", "--db", db},
       kEnglish,
       "ulvane: адрес a@example.org не на этом сервере: нужен @other.org\n"},
      {{"user", "del", "nobody@example.org", "--db", db},
       kEnglish,
       "ulvane: ящика nobody@example.org нет\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunUlvane(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    // A failing command writes nothing to standard output.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(Exists(missing)) << "a failing command created the database";
}

TEST(UserCommand, DelRemovesTheMailbox) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  const std::string db = Must(FreshDatabase(dir, "ulvane.db"));
  Mailbox m = NewMailbox("a@example.org");
  const std::string file = WriteKeyPub(dir, m);
  ASSERT_EQ(RunUlvane({"user", "add", file, "--name", "example.org", "--db", db}, kEnglish).status,
            0);
  ProcessResult del = RunUlvane({"user", "del", "A@example.org", "--db", db}, kEnglish);
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "mailbox deleted together with its letters and notes\n");
  EXPECT_EQ(RunUlvane({"user", "list", "--db", db}, kEnglish).out, "");
  // The key is free again for a new registration.
  EXPECT_EQ(RunUlvane({"user", "add", file, "--name", "example.org", "--db", db}, kEnglish).status,
            0);
}

// Each round starts two separate ulvane processes adding the same key and address at once.
TEST(UserCommand, TwoProcessesAddingOneKeyMakeOneMailbox) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  const std::string shared = Must(FreshDatabase(dir, "ulvane.db"));
  const Mailbox first = NewMailbox("first@example.org");
  ASSERT_EQ(
      RunUlvane({"user", "add", WriteKeyPub(dir, first), "--name", "example.org", "--db", shared},
                kEnglish)
          .status,
      0);
  // The first rounds race on a new database, which both processes set up.
  for (int round = 0; round < 6; ++round) {
    const std::string db =
        round < 2 ? Must(FreshDatabase(dir, "new" + std::to_string(round) + ".db")) : shared;
    const Mailbox m = NewMailbox("race" + std::to_string(round) + "@example.org");
    const std::string file = WriteKeyPub(dir, m);
    ProcessResult results[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      // Each thread writes only its own results slot, and the slots are read only after both
      // threads are joined.
      racers[i] = std::thread([&, i] {
        results[i] =
            RunUlvane({"user", "add", file, "--name", "example.org", "--db", db}, kEnglish);
      });
    }
    for (auto& t : racers) t.join();
    int created = 0;
    for (const ProcessResult& r : results) {
      if (r.status == 0) {
        ++created;
        EXPECT_EQ(r.out, Created(m));
      } else {
        EXPECT_EQ(r.status, 1);
        // The loser may be told either that the mailbox exists or that the mailbox or this key
        // exists. The test accepts both messages.
        EXPECT_TRUE(r.err == "ulvane: ящик " + m.address + " уже есть\n" ||
                    r.err == "ulvane: ящик " + m.address + " или этот ключ уже есть\n")
            << r.err;
      }
    }
    EXPECT_EQ(created, 1) << "round " << round;
    ProcessResult list = RunUlvane({"user", "list", "--db", db}, kEnglish);
    // A new database ends with one line. The shared one holds first plus races 2 through round.
    // For round 4 that is first, race2, race3 and race4: 4 lines, which equals round.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), db == shared ? round : 1)
        << list.out;
  }
}

TEST(BackupCommand, RefusesAnExistingFileAndWrongUsage) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  const std::string db = Must(FreshDatabase(dir, "ulvane.db"));
  // Opening the store first makes the database exist, so the failure below comes from the target
  // file.
  ASSERT_TRUE(server::OpenStore(db, true));
  const std::string existing = dir.Join("copy.db");
  ASSERT_TRUE(util::WriteNewFile(existing, "precious", 0644));
  ProcessResult r = RunUlvane({"backup", existing, "--db", db}, kEnglish);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ulvane: open " + existing + ": file exists\n");
  // The refused backup must leave the existing file's content as it was.
  EXPECT_EQ(util::ReadFile(existing).value_or(""), "precious");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"backup", "--db", db}, {"backup", dir.Join("a"), dir.Join("b"), "--db", db}}) {
    ProcessResult usage = RunUlvane(args, kEnglish);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "ulvane: ulvane backup <path of the new copy>\n");
  }
  // The usage line comes even with no --db given.
  ProcessResult ru = RunUlvane({"backup"}, With(kEnglish, "LANG", "ru_RU.UTF-8"));
  EXPECT_EQ(ru.err, "ulvane: ulvane backup <путь к новой копии>\n");

  ProcessResult missing =
      RunUlvane({"backup", dir.Join("x.db"), "--db", dir.Join("none.db")}, kEnglish);
  // A missing database is reported, and no copy file is left behind.
  EXPECT_EQ(missing.err, "ulvane: базы " + dir.Join("none.db") + " нет\n");
  EXPECT_FALSE(Exists(dir.Join("x.db")));
}

// The first column of a query's first row, from a backup copy.
std::string QueryOne(server::Database& db, const std::string& sql) {
  // Returns "(no row)" when the statement fails to prepare, when it yields no row, or when Step
  // fails: value_or(false) treats an error like the end of the rows.
  auto conn = db.Acquire();
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt || !stmt->Step().value_or(false)) return "(no row)";
  return stmt->Text(0);
}

TEST(BackupCommand, CopyTakenWhileAnotherProcessWritesIsConsistent) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  const std::string db = Must(FreshDatabase(dir, "live.db"));
  ASSERT_TRUE(Must(server::OpenStore(db, true))->InsertBox("w@example.org", "k", 0));
  // This process writes without pause beside the backup's: every
  // transaction stores two letters with the same received value, so a copy
  // that holds one without the other is torn.
  const std::string pair =
      "BEGIN;"
      "INSERT INTO letters(recipient, passport, body, state, size, received) "
      "SELECT 'w@example.org', '0', '" + std::string(60000, 'b') + "', 'new', 61000, "
      "coalesce(max(received), 0) + 1 FROM letters;"
      "INSERT INTO letters(recipient, passport, body, state, size, received) "
      "SELECT 'w@example.org', '0', '" + std::string(60000, 'b') + "', 'new', 61000, "
      "max(received) FROM letters;"
      "COMMIT;";
  std::atomic<bool> stop{false};
  util::Status written;
  // Runs batches until stop is set or a batch fails. The first failure stays in written and is
  // checked after the join.
  std::thread writer([&] {
    while (!stop && written) written = testing_support::RunSql(db, pair);
  });
  // Counts through a connection of its own, while the writer and the backups use theirs.
  auto count = [&] { return Must(testing_support::QueryInt(db, "SELECT count(*) FROM letters")); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to 60 seconds for at least 20 letters, that is ten transactions, before the first
  // backup.
  while (count() < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int64_t copied = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string copy = dir.Join("copy" + std::to_string(i) + ".db");
    // A successful backup prints nothing.
    ProcessResult r = RunUlvane({"backup", copy, "--db", db}, kEnglish);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto opened = server::OpenExisting(copy);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(QueryOne(*opened, "PRAGMA integrity_check"), "ok");
    // Each transaction inserts a row with received = max+1 and then a second row with that same
    // max. In a consistent copy, every received value appears exactly twice, say 7 and 7. A group
    // of one means a transaction was only half copied.
    EXPECT_EQ(QueryOne(*opened,
                       "SELECT count(*) FROM (SELECT received FROM letters "
                       "GROUP BY received HAVING count(*) <> 2)"),
              "0");
    copied = std::stoll(QueryOne(*opened, "SELECT count(*) FROM letters"));
    EXPECT_GT(copied, 0);
  }
  // The writer was still at work after the last copy.
  while (count() <= copied && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(count(), copied);
  // The writer is stopped and joined before written is read, so the check does not race with the
  // thread.
  stop = true;
  writer.join();
  EXPECT_TRUE(written) << written.error().Message();
}

// The files of folder whose names start with prefix.
std::vector<std::string> Named(const std::string& folder, const std::string& prefix) {
  // If the folder cannot be opened, ec takes the error and the iterator is empty, so the result is
  // an empty list.
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

// A database of about mib MiB (on PostgreSQL, of that many MiB of letters).
void FillDatabase(const std::string& db, int mib) {
  ASSERT_TRUE(Must(server::OpenStore(db, true))->InsertBox("w@example.org", "k", 0));
  const std::string n = std::to_string(mib);
  // Each of the mib rows carries a body of 1048576 bytes (1 MiB), all with received 1. PostgreSQL
  // builds the rows with generate_series, SQLite with a recursive count from 1 to mib.
  auto filled = testing_support::RunSql(
      db, OnPostgres()
              ? "INSERT INTO letters(recipient, passport, body, state, size, received) "
                "SELECT 'w@example.org', '0', convert_to(repeat('x', 1048576), 'UTF8'), 'new', "
                "1048576, 1 FROM generate_series(1, " + n + ")"
              : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                    ") INSERT INTO letters(recipient, passport, body, state, size, received) "
                    "SELECT 'w@example.org', x'00', randomblob(1048576), 'new', 1048576, 1 FROM n");
  ASSERT_TRUE(filled) << filled.error().Message();
}

// A backup stopped (SIGTERM) or killed (SIGKILL) in the middle of its copy,
// or one onto a disk that fills up, never leaves a file under the target's
// name. Stopped or failed, it leaves nothing at all; killed, its unfinished
// copy goes with the next backup into that folder.
TEST(BackupCommand, AStoppedKilledOrFailedCopyLeavesNothingBehind) {
  ULVANE_NEED_BACKEND();
  TempDir dir;
  const std::string db = Must(FreshDatabase(dir, "live.db"));
  // About 300 MiB, so the copy lasts long enough to be caught halfway.
  ASSERT_NO_FATAL_FAILURE(FillDatabase(db, 300));
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    const std::string target = dir.Join("copy.db");
    serve_test::Background backup(serve_test::Ulvane({"backup", target, "--db", db}),
                                  dir.Join("backup.log"));
    // Until the unfinished copy has grown a little.
    bool copying = false;
    // Polls up to 2000 times, 5 ms apart, for a ".ulvane-partial-" file larger than 1 << 20 =
    // 1048576 bytes. It stops early if the backup has already exited.
    for (int i = 0; i < 2000 && !copying && !backup.Exited(); ++i) {
      for (const std::string& name : Named(dir.path(), ".ulvane-partial-")) {
        std::error_code ec;
        copying = copying || std::filesystem::file_size(dir.Join(name), ec) > (1 << 20);
      }
      if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(copying) << backup.Log();
    // The signal is sent only once a partial copy is known to exist.
    ASSERT_EQ(kill(backup.pid(), sig), 0);
    int status = backup.Wait();
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(target + "-journal"));
    if (sig == SIGTERM) {
      // On SIGTERM the backup exits with 1 and removes its partial file itself.
      EXPECT_EQ(status, 1) << backup.Log();
      EXPECT_EQ(Named(dir.path(), ".ulvane-partial-"), std::vector<std::string>{});
    } else {
      // A process killed by SIGKILL (9) reports 128 + 9 = 137. Its partial file stays until the
      // next backup into the same folder removes it; that backup must still give a copy that
      // opens.
      EXPECT_EQ(status, 128 + SIGKILL);
      const std::string next = dir.Join("next.db");
      ProcessResult r = RunUlvane({"backup", next, "--db", db}, kEnglish);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Named(dir.path(), ".ulvane-partial-"), std::vector<std::string>{});
      EXPECT_TRUE(server::OpenExisting(next));
      std::filesystem::remove(next);
    }
  }

  // A disk too small for the copy. A real small filesystem needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // A 64 MiB tmpfs is too small for the 300 MiB database, so the copy runs out of space.
  const std::string small = dir.Join("small");
  std::filesystem::create_directory(small);
  ASSERT_EQ(RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", small}).status, 0);
  ProcessResult full = RunUlvane({"backup", small + "/copy.db", "--db", db}, kEnglish);
  EXPECT_EQ(full.status, 1);
  // The error must mention that the disk is full, and the folder must hold nothing: no target and
  // no partial file.
  EXPECT_NE(full.err.find("full"), std::string::npos) << full.err;
  EXPECT_EQ(Named(small, ""), std::vector<std::string>{});
  EXPECT_EQ(RunProcess({"/usr/bin/umount", small}).status, 0);
}

}  // namespace
