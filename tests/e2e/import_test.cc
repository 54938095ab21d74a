// The import command, run as an administrator runs it: an SQLite database
// of the server loaded into an empty PostgreSQL database of the run's
// cluster, and what it refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/serve_support.h"
#include "server/numbers.h"
#include "server/sqlite_file.h"
#include "server/store.h"
#include "support/backend.h"
#include "support/must.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/encoding.h"
#include "util/files.h"

namespace {

using testing_support::EnvChanges;
using testing_support::FreshDatabase;
using testing_support::Must;
using testing_support::ProcessResult;
using testing_support::QueryInt;
using testing_support::RunSql;
using testing_support::RunUlvane;
using testing_support::TempDir;

// English messages, and no ULVANE_ variable from the caller's environment.
const EnvChanges kEnglish = {{"LC_ALL", std::nullopt},
                             {"LC_MESSAGES", std::nullopt},
                             {"LANG", std::nullopt},
                             {"ULVANE_DB", std::nullopt}};

const server::Defaults kNoLimits{INT64_MAX, INT64_MAX};

// The rows of one query on an SQLite file, each row one text (the query
// selects one column).
std::vector<std::string> Rows(const std::string& file, const std::string& sql) {
  auto db = Must(server::OpenExisting(file));
  auto conn = Must(db.Acquire());
  auto stmt = Must(conn->Prepare(sql));
  std::vector<std::string> rows;
  while (Must(stmt.Step())) rows.push_back(stmt.Text(0));
  return rows;
}

// Everything of the store's tables in a file, row by row, every value
// quoted, blobs in hex.
std::vector<std::string> Contents(const std::string& file) {
  std::vector<std::string> all;
  for (const char* sql :
       {"SELECT 'boxes ' || quote(address) || quote(key) || quote(created) FROM boxes "
        "ORDER BY address",
        "SELECT 'limits ' || quote(address) || quote(max_bytes) || quote(max_letters) "
        "FROM box_limits ORDER BY address",
        "SELECT 'notes ' || quote(owner) || quote(notes) || quote(version) || quote(updated) "
        "FROM notes ORDER BY owner",
        "SELECT 'totals ' || quote(address) || quote(bytes) || quote(letters) FROM box_totals "
        "WHERE letters > 0 ORDER BY address",
        "SELECT 'letters ' || quote(id) || quote(recipient) || quote(passport) || quote(body) || "
        "quote(state) || quote(size) || quote(received) FROM letters ORDER BY id"}) {
    for (std::string& row : Rows(file, sql)) all.push_back(std::move(row));
  }
  return all;
}

// A box's letters of both states as the store lists them, each with its
// passport and body.
std::vector<std::string> Letters(server::Store& store, const std::string& box) {
  std::vector<std::string> out;
  for (const char* state : {"new", "processed"}) {
    std::optional<int64_t> before = INT64_MAX;
    while (before) {
      std::vector<int64_t> ids;
      before = Must(store.ListPage(box, state, *before, 0, [&](const server::LetterView& l) {
        ids.push_back(l.id);
        out.push_back(std::to_string(l.id) + " " + std::string(l.state) + " " +
                      std::to_string(l.received) + " " + std::to_string(l.size) + " " +
                      util::HexEncode(l.passport));
      }));
      for (int64_t id : ids) {
        auto letter = Must(store.Body(id, box, 0));
        out.push_back(letter
                          ? util::HexEncode(letter->first) + " " + util::HexEncode(letter->second)
                          : "no letter " + std::to_string(id));
      }
    }
  }
  return out;
}

std::string Describe(const server::BoxRow& b) {
  auto limit = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; };
  return b.address + " " + b.key + " " + std::to_string(b.created) + " " + std::to_string(b.used) +
         " " + std::to_string(b.letters) + " " + limit(b.limits.max_bytes) + " " +
         limit(b.limits.max_letters);
}

std::vector<std::string> Boxes(server::Store& store) {
  std::vector<std::string> out;
  for (const server::BoxRow& b : Must(store.ListBoxes())) out.push_back(Describe(b));
  return out;
}

class ImportTest : public testing::Test {
 protected:
  void SetUp() override {
    ULVANE_NEED_BACKEND();
    if (!testing_support::OnPostgres()) GTEST_SKIP() << "PostgreSQL only";
    url_ = Must(FreshDatabase(dir_));
    source_ = dir_.Join("source.db");
  }

  // The source file: three boxes (one with no letters), limits, notes,
  // letters of both states with chosen times, the newest of them deleted
  // (so the file's sequence lies above its letters), enough letters for
  // several batches, and a few large ones. The highest number it handed out.
  int64_t MakeSource() {
    int64_t highest = 0;
    {
      auto store = Must(server::OpenStore(source_, true));
      EXPECT_TRUE(store->InsertBox("a@example.org", "key-a", 11));
      EXPECT_TRUE(store->InsertBox("b@example.org", "key-b", 12));
      EXPECT_TRUE(store->InsertBox("c@example.org", "key-c", 13));
      EXPECT_TRUE(store->SetLimits("b@example.org", server::Limits{std::nullopt, 50}));
      EXPECT_TRUE(store->SetLimits("c@example.org", server::Limits{int64_t{1} << 30, 9000}));
      EXPECT_TRUE(Must(store->NotesPut("a@example.org", util::Bytes{1, 2, 3}, 0, 14)));
      EXPECT_TRUE(Must(store->NotesPut("a@example.org", util::Bytes{4, 5}, 1, 15)));
      std::vector<int64_t> ids;
      for (int i = 0; i < 8; ++i) {
        ids.push_back(Must(store->Send(
            i % 2 ? "a@example.org" : "b@example.org", util::Bytes(100 + i, 'p'),
            util::Bytes(7 + i, 'b'), 200 + i, [i] { return 1000 + i; }, kNoLimits)));
      }
      EXPECT_EQ(Must(store->MarkDone(ids[1], "a@example.org")), 1);
      EXPECT_EQ(Must(store->MarkDone(ids[2], "b@example.org")), 1);
      highest = ids[7];
      EXPECT_EQ(Must(store->DeleteLetter(ids[7], "a@example.org")), 1);
      EXPECT_EQ(Must(store->DeleteLetter(ids[6], "b@example.org")), 1);
    }
    // Letters enough for several batches, and three of 6 MiB, which fill a
    // batch by their bytes.
    auto filled = RunSql(
        source_,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
        "INSERT INTO letters(recipient, passport, body, state, size, received) "
        "SELECT 'c@example.org', randomblob(20), randomblob(100), "
        "CASE WHEN i % 3 = 0 THEN 'processed' ELSE 'new' END, 120, 2000 + i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) "
        "INSERT INTO letters(recipient, passport, body, state, size, received) "
        "SELECT 'c@example.org', randomblob(30), randomblob(6291456), 'new', 6291486, 5000 + i "
        "FROM n;");
    EXPECT_TRUE(filled) << filled.error().Message();
    return highest + 2503;
  }

  TempDir dir_;
  std::string url_;
  std::string source_;
};

// Everything comes over as the SQLite store held it, the next number lies
// above every number the file's server reserved, the requests that server
// admitted stay refused, and a backup of the database holds the source's
// rows.
TEST_F(ImportTest, LoadsEverythingAndContinuesTheNumbers) {
  const int64_t highest = MakeSource();
  ASSERT_FALSE(HasFailure());
  // The file's server had reserved numbers up to 9000, and admitted a
  // request signed far ahead of the clock.
  const int64_t admitted = std::time(nullptr) + 100'000;
  ASSERT_TRUE(util::ReplaceFile(server::NumbersPath(source_), "9000\n"));
  ASSERT_TRUE(RunSql(source_, "INSERT INTO server_marks(name, value) VALUES ('admitted', " +
                                  std::to_string(admitted) + ")"));
  std::vector<std::string> boxes, letters[3];
  std::optional<std::pair<int64_t, util::Bytes>> notes;
  {
    auto store = Must(server::OpenStore(source_, false));
    boxes = Boxes(*store);
    notes = Must(store->NotesGet("a@example.org"));
    int i = 0;
    for (const char* box : {"a@example.org", "b@example.org", "c@example.org"})
      letters[i++] = Letters(*store, box);
  }
  ASSERT_EQ(boxes.size(), 3u);
  ASSERT_EQ(letters[2].size(), 2u * 2503);
  const std::vector<std::string> contents = Contents(source_);
  // A target whose schema a server made already, with the epoch of its start.
  ASSERT_TRUE(server::OpenStore(url_, true));
  ASSERT_TRUE(RunSql(url_, "INSERT INTO nonce_epoch(since) VALUES (1)"));

  ProcessResult r = RunUlvane({"import", source_, "--db", url_}, kEnglish);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from " + source_ + " imported mailboxes: 3, letters: 2509\n");
  EXPECT_EQ(r.err,
            "boxes: 3 copied\nbox_limits: 2 copied\nnotes: 1 copied\nletters: 2509 copied\n");

  auto imported = Must(server::OpenStore(url_, false));
  EXPECT_EQ(Boxes(*imported), boxes);
  EXPECT_EQ(Must(imported->NotesGet("a@example.org")), notes);
  EXPECT_EQ(Must(imported->NotesGet("b@example.org")), std::nullopt);
  int i = 0;
  for (const char* box : {"a@example.org", "b@example.org", "c@example.org"}) {
    EXPECT_EQ(Letters(*imported, box), letters[i++]) << box;
  }
  EXPECT_EQ(Must(QueryInt(url_, "SELECT since FROM nonce_epoch")), admitted);
  EXPECT_EQ(Must(imported->AdmissionEpoch(0)), admitted);

  const std::string copy = dir_.Join("copy.db");
  ProcessResult backup = RunUlvane({"backup", copy, "--db", url_}, kEnglish);
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(Contents(copy), contents);
  EXPECT_EQ(Must(QueryInt(copy, "SELECT seq FROM sqlite_sequence WHERE name = 'letters'")), 9000);

  int64_t next = Must(imported->Send(
      "b@example.org", util::Bytes(1, 'p'), util::Bytes(1, 'b'), 2, [] { return 6000; },
      kNoLimits));
  EXPECT_GT(next, 9000);
  EXPECT_GT(next, highest);
}

// Without a reservation file, the numbers of the letters deleted last are
// not given again either.
TEST_F(ImportTest, TheNumbersOfDeletedLettersAreNotGivenAgain) {
  const int64_t highest = MakeSource();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(std::filesystem::remove(server::NumbersPath(source_)));
  ASSERT_TRUE(RunSql(source_, "DELETE FROM letters WHERE recipient = 'c@example.org'"));
  ASSERT_LT(Must(QueryInt(source_, "SELECT max(id) FROM letters")), highest);

  const int64_t before = std::time(nullptr);
  ProcessResult r = RunUlvane({"import", source_, "--db", url_}, kEnglish);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from " + source_ + " imported mailboxes: 3, letters: 6\n");
  const int64_t since = Must(QueryInt(url_, "SELECT since FROM nonce_epoch"));
  EXPECT_GE(since, before);
  EXPECT_LE(since, std::time(nullptr));

  auto imported = Must(server::OpenStore(url_, false));
  int64_t next = Must(imported->Send(
      "a@example.org", util::Bytes(1, 'p'), util::Bytes(1, 'b'), 2, [] { return 6000; },
      kNoLimits));
  EXPECT_EQ(next, highest + 1);
}

// The number of rows of each table of the store, and the nonce epoch.
std::string Counts(const std::string& url) {
  std::string out;
  for (const char* table : {"boxes", "box_limits", "notes", "letters", "nonce_epoch"}) {
    out += std::string(table) + "=" +
           std::to_string(Must(QueryInt(url, std::string("SELECT count(*) FROM ") + table))) + " ";
  }
  return out +
         std::to_string(Must(QueryInt(url, "SELECT coalesce(max(since), 0) FROM nonce_epoch")));
}

// A database that holds a box already, or a file whose kept totals differ
// from its letters, is refused, and the database is left as it was.
TEST_F(ImportTest, RefusesANonEmptyDatabaseOrWrongTotalsAndChangesNothing) {
  MakeSource();
  ASSERT_FALSE(HasFailure());
  {
    auto store = Must(server::OpenStore(url_, true));
    ASSERT_TRUE(store->InsertBox("z@example.org", "key-z", 1));
    ASSERT_TRUE(store->Send(
        "z@example.org", util::Bytes(1, 'p'), util::Bytes(1, 'b'), 2, [] { return 7; }, kNoLimits));
    ASSERT_TRUE(store->AdmissionEpoch(5));
  }
  const std::string before = Counts(url_);
  ProcessResult r = RunUlvane({"import", source_, "--db", url_}, kEnglish);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ulvane: в базе " + url_ +
                       " уже есть ящики; переносить можно только в пустую базу; ничего не "
                       "изменено\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Counts(url_), before);
  EXPECT_EQ(before, "boxes=1 box_limits=0 notes=0 letters=1 nonce_epoch=1 5");

  // Totals kept wrong for one box: a letter of it would be lost or counted
  // twice.
  const std::string empty = Must(FreshDatabase(dir_, "empty"));
  ASSERT_TRUE(RunSql(
      source_, "UPDATE box_totals SET letters = letters + 1 WHERE address = 'b@example.org'"));
  ProcessResult wrong = RunUlvane({"import", source_, "--db", empty}, kEnglish);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("ulvane: итоги ящика b@example.org в файле не сходятся с перенесёнными "
                           "письмами; база не изменена\n"),
            std::string::npos)
      << wrong.err;
  EXPECT_EQ(Counts(empty), "boxes=0 box_limits=0 notes=0 letters=0 nonce_epoch=0 0");
}

// While an import runs, memory stays far below the file's size; stopped
// (SIGTERM) in the middle of the letters, it leaves the database as it was.
TEST_F(ImportTest, MemoryStaysBoundedAndAStoppedImportChangesNothing) {
  ASSERT_TRUE(Must(server::OpenStore(source_, true))->InsertBox("w@example.org", "k", 0));
  ASSERT_TRUE(
      RunSql(source_,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
             "INSERT INTO letters(recipient, passport, body, state, size, received) "
             "SELECT 'w@example.org', x'00', randomblob(1048576), 'new', 1048576, 1 FROM n"));

  // The highest peak seen while it ran (the last moments may go unseen).
  long peak_kib = 0;
  {
    serve_test::Background import(serve_test::Ulvane({"import", source_, "--db", url_}),
                                  dir_.Join("import.log"));
    while (!import.Exited()) {
      peak_kib = std::max(peak_kib, testing_support::ProcessStatusField(import.pid(), "VmHWM"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(import.Wait(), 0) << import.Log();
  }
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 160 * 1024) << "a 300 MiB file";
  EXPECT_EQ(Must(QueryInt(url_, "SELECT letters FROM boxes")), 300);

  const std::string other = Must(FreshDatabase(dir_, "other"));
  serve_test::Background import(serve_test::Ulvane({"import", source_, "--db", other}),
                                dir_.Join("stopped.log"));
  // Until the letters are being copied.
  while (!import.Exited() && import.Log().find("notes: 0 ") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kill(import.pid(), SIGTERM), 0) << import.Log();
  EXPECT_EQ(import.Wait(), 1) << import.Log();
  EXPECT_NE(import.Log().find("ulvane: перенос прерван; база не изменена\n"), std::string::npos)
      << import.Log();
  EXPECT_EQ(Counts(other), "boxes=0 box_limits=0 notes=0 letters=0 nonce_epoch=0 0");
}

// Tables of any kind in the database's schema.
int64_t Tables(const std::string& url) {
  return Must(QueryInt(url,
                       "SELECT count(*) FROM pg_class WHERE relnamespace = "
                       "current_schema()::regnamespace AND relkind = 'r'"));
}

// A missing file, a file that is no SQLite database, a --db that is not a
// PostgreSQL URL and wrong usage fail with their reason, and nothing is
// made in the database.
TEST_F(ImportTest, FailuresNameTheProblemAndMakeNothing) {
  const std::string missing = dir_.Join("missing.db");
  const std::string text = dir_.Join("notes.txt");
  ASSERT_TRUE(util::WriteNewFile(text, "not a database, just some text\n", 0600));
  const std::string sqlite = dir_.Join("other.db");
  const std::string usage = "ulvane: ulvane import <SQLite database> --db postgres://…\n";
  const std::string not_url =
      "ulvane: --db must name the PostgreSQL database to load, postgres://…\n";
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::string err;
  } cases[] = {
      {{"import", missing, "--db", url_}, kEnglish, "ulvane: базы " + missing + " нет\n"},
      {{"import", text, "--db", url_},
       kEnglish,
       "ulvane: файл " + text + " не база SQLite (или пуст)\n"},
      {{"import", text, "--db", sqlite}, kEnglish, not_url},
      {{"import", text}, kEnglish, not_url},
      {{"import", "--db", url_}, kEnglish, usage},
      {{"import", text, missing, "--db", url_}, kEnglish, usage},
      {{"import", "--db", url_},
       {{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}},
       "ulvane: ulvane import <база SQLite> --db postgres://…\n"},
      {{"import", text},
       {{"LANG", "ru_RU.UTF-8"},
        {"LC_ALL", std::nullopt},
        {"LC_MESSAGES", std::nullopt},
        {"ULVANE_DB", sqlite}},
       "ulvane: --db должен быть адресом базы PostgreSQL, в которую загрузить, postgres://…\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunUlvane(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(util::ReadFile(missing)) << "a failing import made the file";
  EXPECT_FALSE(util::ReadFile(sqlite)) << "a failing import made the file";
  EXPECT_EQ(Tables(url_), 0);

  // ULVANE_DB names the database as for the other server commands.
  ASSERT_TRUE(server::OpenStore(sqlite, true));
  ProcessResult r = RunUlvane({"import", sqlite}, {{"LC_ALL", "C"}, {"ULVANE_DB", url_}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from " + sqlite + " imported mailboxes: 0, letters: 0\n");
}

}  // namespace
