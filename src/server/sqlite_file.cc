#include "server/sqlite_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "server/numbers.h"
#include "util/files.h"
#include "util/encoding.h"
#include "util/random.h"

namespace server {
namespace {

// Copies not finished yet (or whose maker was killed) are named so.
constexpr std::string_view kPartialPrefix = ".ulvane-partial-";

// Version 0 is a new, empty file.
constexpr char kSchema[] = R"sql(
CREATE TABLE boxes (
  address TEXT PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL
);
CREATE TABLE letters (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  recipient TEXT NOT NULL REFERENCES boxes(address) ON DELETE CASCADE,
  passport BLOB NOT NULL,
  body BLOB NOT NULL,
  state TEXT NOT NULL,
  size INTEGER NOT NULL,
  received INTEGER NOT NULL
);
CREATE INDEX letters_recipient ON letters(recipient, received);
CREATE INDEX letters_received ON letters(received);
CREATE TABLE notes (
  owner TEXT PRIMARY KEY REFERENCES boxes(address) ON DELETE CASCADE,
  notes BLOB NOT NULL,
  version INTEGER NOT NULL,
  updated INTEGER NOT NULL
);
CREATE INDEX letters_box ON letters(recipient, id, size);
PRAGMA user_version = 2;
)sql";

// Version 1 lacked the index that the letter listing names.
constexpr char kFromVersion1[] =
    "CREATE INDEX letters_box ON letters(recipient, id, size); PRAGMA user_version = 2;";

// Version 3: eviction reads a box's letters in its order from an index that
// holds every column it needs (size lies after the body in the row), and
// each box's bytes and letters are kept in box_totals by triggers, so that
// every writer of the file keeps them right (an older server still running,
// the sqlite3 tool, the cascade of a box's deletion). Built once here from
// the letters. The two indexes that served the sums and the old eviction
// serve nothing now, and every letter written or deleted paid for them.
constexpr char kFromVersion2[] = R"sql(
DROP INDEX IF EXISTS letters_box;
DROP INDEX IF EXISTS letters_recipient;
CREATE INDEX letters_eviction ON letters(recipient, state, received, id, size);
CREATE TABLE box_totals (
  address TEXT PRIMARY KEY,
  bytes INTEGER NOT NULL,
  letters INTEGER NOT NULL
);
INSERT INTO box_totals(address, bytes, letters)
  SELECT recipient, SUM(size), COUNT(*) FROM letters GROUP BY recipient;
CREATE TRIGGER letters_added AFTER INSERT ON letters BEGIN
  INSERT INTO box_totals(address, bytes, letters) VALUES (NEW.recipient, NEW.size, 1)
    ON CONFLICT(address) DO UPDATE SET bytes = bytes + excluded.bytes, letters = letters + 1;
END;
CREATE TRIGGER letters_removed AFTER DELETE ON letters BEGIN
  UPDATE box_totals SET bytes = bytes - OLD.size, letters = letters - 1
    WHERE address = OLD.recipient;
END;
CREATE TRIGGER letters_changed AFTER UPDATE OF size, recipient ON letters BEGIN
  UPDATE box_totals SET bytes = bytes - OLD.size, letters = letters - 1
    WHERE address = OLD.recipient;
  INSERT INTO box_totals(address, bytes, letters) VALUES (NEW.recipient, NEW.size, 1)
    ON CONFLICT(address) DO UPDATE SET bytes = bytes + excluded.bytes, letters = letters + 1;
END;
CREATE TRIGGER box_removed AFTER DELETE ON boxes BEGIN
  DELETE FROM box_totals WHERE address = OLD.address;
END;
PRAGMA user_version = 3;
)sql";

// Added later without a new schema version, so created on every open.
constexpr char kBoxLimits[] = R"sql(
CREATE TABLE IF NOT EXISTS box_limits (
  address TEXT PRIMARY KEY REFERENCES boxes(address) ON DELETE CASCADE,
  max_bytes INTEGER,
  max_letters INTEGER
);
)sql";

// Also added later, and created on every open when missing: marks the server
// keeps between runs (the latest admitted request time, "admitted").
constexpr char kServerMarks[] = R"sql(
CREATE TABLE IF NOT EXISTS server_marks (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
)sql";

// Also added later, and created on every open when missing: an index holding
// every column the letter listing filters and orders on. A letter's state
// and time of arrival lie after its body in the row, and reaching them
// walks the body's overflow pages; through this index a page of letters
// reads the rows for their passports only, never the bodies.
constexpr char kListingIndex[] =
    "CREATE INDEX IF NOT EXISTS letters_listing ON letters(recipient, id, size, state, received)";

util::Result<int64_t> UserVersion(Conn& conn) {
  auto stmt = conn.Prepare("PRAGMA user_version");
  if (!stmt) return util::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return util::Fail(row.error());
  return *row ? stmt->Int(0) : 0;
}

// Refuses a file of another program: version 0 is a new file and holds
// nothing yet, and the versions this program wrote hold its tables.
util::Status CheckOurs(Conn& conn, int64_t version) {
  if (version > kSchemaVersion) return util::Ok();  // refused as newer
  auto stmt = conn.Prepare(version == 0 ? "SELECT count(*) FROM sqlite_master"
                                        : "SELECT count(*) FROM sqlite_master WHERE type = "
                                          "'table' AND name IN ('boxes', 'letters', 'notes')");
  if (!stmt) return util::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return util::Fail(row.error());
  if (stmt->Int(0) != (version == 0 ? 0 : 3))
    return util::Fail("в ней чужие таблицы (это не база ulvane); файл оставлен как есть");
  return util::Ok();
}

// Brings the schema to kSchemaVersion in one transaction; a newer version or
// a file of another program is refused and the transaction rolled back, so
// nothing changes.
util::Status Migrate(Conn& conn) {
  auto tx = Transaction::Begin(conn);
  if (!tx) return util::Fail(tx.error());
  auto version = UserVersion(conn);
  if (!version) return util::Fail(version.error());
  if (auto ours = CheckOurs(conn, *version); !ours) return ours;
  util::Status st;
  switch (*version) {
    case 0:
      st = conn.ExecScript(kSchema);
      if (st) st = conn.ExecScript(kFromVersion2);
      break;
    case 1:
      st = conn.ExecScript(kFromVersion1);
      if (st) st = conn.ExecScript(kFromVersion2);
      break;
    case 2:
      st = conn.ExecScript(kFromVersion2);
      break;
    case kSchemaVersion:
      break;
    default:
      return util::Fail("версия схемы " + std::to_string(*version) + " новее этой программы");
  }
  if (!st) return st;
  return tx->Commit();
}

// Owner-only modes for the file and its companions; missing ones and files
// we may not change are skipped.
util::Status RestrictModes(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string name = path + suffix;
    if (::chmod(name.c_str(), 0600) != 0 && errno != ENOENT && errno != EACCES && errno != EPERM) {
      return util::Fail(util::SystemError("chmod", name, errno));
    }
  }
  return util::Ok();
}

// Raises the letter sequence to the number reserved beside the database
// (server/numbers.h), so that a restored older copy gives no number twice.
util::Status RaiseSequence(Conn& conn, const std::string& path) {
  auto reserved = ReservedNumber(path);
  if (!reserved) return util::Fail(reserved.error());
  if (*reserved == 0) return util::Ok();
  return RaiseLetterSequence(conn, *reserved);
}

}  // namespace

util::Status RaiseLetterSequence(Conn& conn, int64_t number) {
  for (const char* sql :
       {"UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'letters' AND seq < ?1",
        "INSERT INTO sqlite_sequence(name, seq) SELECT 'letters', ?1 "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'letters')"}) {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return util::Fail(stmt.error());
    if (auto done = stmt->Bind(number).Exec(); !done) return util::Fail(done.error());
  }
  return util::Ok();
}

util::Result<Database> Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::SystemError("open", path, errno));
  ::close(fd);

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return util::Fail(util::Error(ec.message()).Wrap(path));
  std::string abs_path = abs.lexically_normal().string();
  auto conn = Conn::OpenUnchanged(abs_path);
  if (!conn) return util::Fail(conn.error().Wrap("база " + path));
  // Nothing is done to the file before the version check, which refuses a
  // newer or a foreign file: not its mode, and not the journal mode, whose
  // switch rewrites the header of a file that a refusal must leave as it was.
  util::Status st = Migrate(*conn);
  if (st) st = RestrictModes(path);
  if (st) st = conn->UseWal();
  if (st) st = conn->ExecScript(kBoxLimits);
  if (st) st = conn->ExecScript(kServerMarks);
  if (st) st = conn->ExecScript(kListingIndex);
  if (st) st = RaiseSequence(*conn, abs_path);
  if (!st) return util::Fail(st.error().Wrap("база " + path));
  return Database(abs_path, std::move(*conn));
}

util::Result<Database> OpenExisting(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return util::Fail("базы " + path + " нет");
    return util::Fail(util::SystemError("open", path, errno));
  }
  char header[16];
  size_t got = 0;
  while (got < sizeof header) {
    ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  static constexpr char kMagic[16] = "SQLite format 3";  // with its terminating zero byte
  if (got != sizeof header || std::string_view(header, 16) != std::string_view(kMagic, 16)) {
    return util::Fail("файл " + path + " не база SQLite (или пуст)");
  }
  return Open(path);
}

void SweepPartials(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kPartialPrefix) || name.ends_with("-journal") || name.ends_with("-wal") ||
        name.ends_with("-shm"))
      continue;
    std::string path = entry.path().string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A copy being made holds its lock; a killed one held it no longer.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      for (const char* suffix : {"-journal", "-wal", "-shm", ""}) ::unlink((path + suffix).c_str());
    }
    ::close(fd);
  }
}

util::Status WriteNewCopy(const std::string& target,
                          const std::function<util::Status(const std::string& temp)>& fill) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return util::Fail(util::SystemError("open", target, EEXIST));
  if (errno != ENOENT) return util::Fail(util::SystemError("open", target, errno));
  std::filesystem::path target_path(target);
  std::string folder =
      target_path.has_parent_path() ? target_path.parent_path().string() : std::string(".");
  SweepPartials(folder);

  // Made under a name of its own, held locked, and given the target's name
  // only once it is whole and flushed: a copy that fails or is killed never
  // lies under the target's name.
  std::string temp = (std::filesystem::path(folder) /
                      (std::string(kPartialPrefix) + util::HexEncode(util::RandomBytes(6)) + "-" +
                       target_path.filename().string()))
                         .string();
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::SystemError("open", temp, errno));
  ::flock(fd, LOCK_EX);
  auto made = [&]() -> util::Status {
    if (auto filled = fill(temp); !filled) return filled;
    if (::fsync(fd) != 0) return util::Fail(util::SystemError("sync", temp, errno));
    {
      // Checked as it lies on disk.
      auto check = Conn::OpenUnchanged(temp);
      if (!check) return util::Fail(check.error());
      auto stmt = check->Prepare("PRAGMA quick_check");
      if (!stmt) return util::Fail(stmt.error());
      auto row = stmt->Step();
      if (!row) return util::Fail(row.error());
      if (!*row || stmt->Text(0) != "ok")
        return util::Fail("копия " + target + " не прошла проверку: " + stmt->Text(0));
    }
    // Never over a file that appeared meanwhile.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err != EINVAL && err != ENOSYS) return util::Fail(util::SystemError("open", target, err));
      // A filesystem without the flag: a link, which refuses an existing name too.
      if (::link(temp.c_str(), target.c_str()) != 0)
        return util::Fail(util::SystemError("open", target, errno));
    }
    return util::Ok();
  }();
  for (const char* suffix : {"-journal", "-wal", "-shm", ""}) ::unlink((temp + suffix).c_str());
  ::close(fd);
  if (!made) return made;
  return util::SyncFolder(folder);
}

util::Status Backup(Database& db, const std::string& target, std::stop_token stop) {
  return WriteNewCopy(target, [&](const std::string& temp) -> util::Status {
    auto conn = db.Acquire();
    if (!conn) return util::Fail(conn.error());
    (*conn)->StopWhen(&stop);
    auto stmt = (*conn)->Prepare("VACUUM INTO ?");
    util::Result<int64_t> done = stmt ? stmt->Bind(temp).Exec() : util::Fail(stmt.error());
    (*conn)->StopWhen(nullptr);
    if (stop.stop_requested()) return util::Fail("копирование прервано");
    if (!done) return util::Fail(done.error());
    return util::Ok();
  });
}

}  // namespace server
