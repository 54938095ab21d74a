/*
 * Keeps the registry, letters, notes, admission mark, expiry, admin views and backups in the
 * SQLite database. Reads lease a connection from db_ for the length of the call. Writes are
 * lambdas handed to writes_.Run together with a byte count, and Run passes back the lambda's
 * result. The box_totals table, kept by triggers, gives each box's bytes and letter count without
 * summing letters. numbers_ follows letter numbers: each send covers its new id, and the
 * destructor hands back the highest number the sequence used.
 */
#include "server/sqlite_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "api/codes.h"
#include "api/messages.h"
#include "keys/keys.h"
#include "server/sqlite_file.h"
#include "util/log.h"

namespace server {
namespace {

int64_t FileSize(const std::string& path) {
  struct stat st {};
  // A missing file counts as zero bytes, so an absent -wal adds nothing to SizeBytes.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

SqliteStore::~SqliteStore() {
  // The letters row of sqlite_sequence holds the highest letter number handed out, and it is 0
  // when no letter was ever inserted. Failures are only logged, because a destructor cannot return
  // them.
  auto used = [&]() -> util::Result<int64_t> {
    auto lease = db_.Acquire();
    if (!lease) return util::Fail(lease.error());
    auto st = (*lease)->Prepare("SELECT seq FROM sqlite_sequence WHERE name = 'letters'");
    if (!st) return util::Fail(st.error());
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    return *row ? st->Int(0) : 0;
  }();
  util::Status st = used ? numbers_.GiveBack(*used) : util::Status(util::Fail(used.error()));
  if (!st) util::LogLine("letter numbers: " + st.error().Message());
}

// Registry.

util::Result<std::optional<std::string>> SqliteStore::BoxKey(std::string_view address) {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  auto st = (*lease)->Cached("SELECT key FROM boxes WHERE address = ?");
  if (!st) return util::Fail(st.error());
  st->Bind(address);
  auto row = st->Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::nullopt;
  return st->Text(0);
}

util::Result<std::vector<std::string>> SqliteStore::FindBoxes(std::string_view address,
                                                              std::string_view key) {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  // Address and key are each unique in boxes, so this returns at most two rows: the box with the
  // address and the box with the key.
  auto st = (*lease)->Prepare("SELECT address FROM boxes WHERE address = ? OR key = ?");
  if (!st) return util::Fail(st.error());
  st->Bind(address).Bind(key);
  std::vector<std::string> found;
  for (;;) {
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    if (!*row) break;
    found.push_back(st->Text(0));
  }
  return found;
}

util::Status SqliteStore::InsertBox(std::string_view address, std::string_view key,
                                    int64_t created) {
  GroupCommit::Write write = [&](Conn& conn) -> util::Result<int64_t> {
    auto st = conn.Cached("INSERT INTO boxes(address, key, created) VALUES(?, ?, ?)");
    if (!st) return util::Fail(st.error());
    return st->Bind(address).Bind(key).Bind(created).Exec();
  };
  auto inserted = writes_.Run(write, address.size() + key.size());
  if (!inserted) {
    // A unique-constraint failure on the address or the key becomes ErrExists, which AddUser
    // reports as a box registered meanwhile.
    if (Is(inserted.error(), ErrUnique)) return util::Fail(ErrExists);
    return util::Fail(inserted.error());
  }
  return util::Ok();
}

util::Result<int64_t> SqliteStore::DeleteBox(std::string_view address) {
  GroupCommit::Write write = [&](Conn& conn) -> util::Result<int64_t> {
    // The letters, notes and limits go with it (ON DELETE CASCADE).
    auto st = conn.Cached("DELETE FROM boxes WHERE address = ?");
    if (!st) return util::Fail(st.error());
    return st->Bind(address).Exec();
  };
  // Returns the number of rows deleted, which is 0 when no box had the address; DelUser turns that
  // into its refusal.
  return writes_.Run(write, 0);
}

util::Result<std::vector<User>> SqliteStore::ListUsers() {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  auto st = (*lease)->Prepare(
      "SELECT b.address, b.key, COALESCE(t.bytes, 0) FROM boxes b "
      "LEFT JOIN box_totals t ON t.address = b.address ORDER BY b.address");
  if (!st) return util::Fail(st.error());
  std::vector<User> users;
  for (;;) {
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    if (!*row) break;
    // Lists the fingerprint, not the key. A box without a box_totals row shows 0 bytes.
    users.push_back({st->Text(0), keys::Fingerprint(st->Text(1)), st->Int(2)});
  }
  return users;
}

// Letters.

util::Result<int64_t> SqliteStore::Send(std::string_view to, util::ByteView passport,
                                        util::ByteView body, int64_t size, const UnixClock& now,
                                        Defaults d) {
  GroupCommit::Write write = [&](Conn& conn) {
    return SendIn(conn, to, passport, body, size, now, d);
  };
  return writes_.Run(write, passport.size() + body.size());
}

// Stores a letter for box to, then evicts other letters until the box fits its limits again. A
// missing box gives ErrNoBox.
util::Result<int64_t> SqliteStore::SendIn(Conn& conn, std::string_view to, util::ByteView passport,
                                          util::ByteView body, int64_t size, const UnixClock& now,
                                          Defaults d) {
  {
    auto st = conn.Cached("SELECT 1 FROM boxes WHERE address = ?");
    if (!st) return util::Fail(st.error());
    st->Bind(to);
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    if (!*row) return util::Fail(ErrNoBox);
  }

  // Server defaults apply unless box_limits has a row, and a NULL column there keeps only that
  // default. Example: max_bytes NULL and max_letters 50 keep d.box_limit bytes but allow 50
  // letters.
  int64_t max_bytes = d.box_limit;
  int64_t max_letters = d.box_letters;
  {
    auto st = conn.Cached("SELECT max_bytes, max_letters FROM box_limits WHERE address = ?");
    if (!st) return util::Fail(st.error());
    st->Bind(to);
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    if (*row) {
      if (!st->IsNull(0)) max_bytes = st->Int(0);
      if (!st->IsNull(1)) max_letters = st->Int(1);
    }
  }
  // A letter larger than the whole byte limit is refused before it is inserted, since no eviction
  // could make room for it. The size compared is the caller's figure.
  if (size > max_bytes) return util::Fail(ErrLetterTooLarge);

  int64_t id = 0;
  {
    auto st = conn.Cached(
        "INSERT INTO letters(recipient, passport, body, state, size, received) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    if (!st) return util::Fail(st.error());
    st->Bind(to).Bind(passport).Bind(body).Bind(api::kStateNew).Bind(size).Bind(now());
    if (auto n = st->Exec(); !n) return util::Fail(n.error());
    // The id comes from AUTOINCREMENT, so it lies above the sequence value, including any value
    // raised when the file was opened.
    id = conn.LastInsertId();
  }
  // If numbers_ cannot cover the new id, the whole send fails.
  if (auto st = numbers_.Cover(id); !st) return util::Fail(st.error());

  // The box's totals, the new letter included (the triggers keep them).
  int64_t used = 0, count = 0;
  {
    // Totals are read after the insert, so the letters_added trigger has already counted the new
    // letter in them.
    auto st = conn.Cached("SELECT bytes, letters FROM box_totals WHERE address = ?");
    if (!st) return util::Fail(st.error());
    st->Bind(to);
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    if (*row) {
      used = st->Int(0);
      count = st->Int(1);
    }
  }

  // Example: with max_letters 3 and 3 letters before the send, count is 4, so one letter goes: the
  // oldest processed one, or the oldest new one when there is no processed letter.
  if (used > max_bytes || count > max_letters) {
    // Processed letters first, then new ones; each oldest first, equal
    // times by number; read from the index in that order, only as far as
    // the box needs.
    std::vector<int64_t> evict;
    for (std::string_view state : {api::kStateProcessed, api::kStateNew}) {
      auto st = conn.Cached(
          "SELECT id, size FROM letters INDEXED BY letters_eviction "
          "WHERE recipient = ? AND state = ? AND id <> ? ORDER BY received, id");
      if (!st) return util::Fail(st.error());
      // The new letter is excluded, so it is never evicted. If removing all other letters is not
      // enough, the loops end and the box stays over its limit.
      st->Bind(to).Bind(state).Bind(id);
      // used and count drop with each letter chosen, so reading stops at the first letter that
      // brings the box within both limits.
      while (used > max_bytes || count > max_letters) {
        auto row = st->Step();
        if (!row) return util::Fail(row.error());
        if (!*row) break;
        evict.push_back(st->Int(0));
        used -= st->Int(1);
        count -= 1;
      }
    }
    // Deletion waits until selection has finished, so no row is removed under the running SELECT.
    // The letters_removed trigger lowers box_totals for each row deleted.
    for (int64_t victim : evict) {
      auto st = conn.Cached("DELETE FROM letters WHERE id = ?");
      if (!st) return util::Fail(st.error());
      st->Bind(victim);
      if (auto n = st->Exec(); !n) return util::Fail(n.error());
    }
  }

  return id;
}

util::Result<std::optional<int64_t>> SqliteStore::ListPage(
    std::string_view box, std::string_view state, int64_t before, int64_t alive_since,
    const std::function<void(const LetterView&)>& row) {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  // The index holds every filter and order column, so only the rows that make the page are read
  // for their passports.
  auto st = (*lease)->Cached(
      "SELECT id, received, size, state, passport FROM letters INDEXED BY letters_listing "
      "WHERE recipient = ? AND state = ? AND id < ? AND received >= ? ORDER BY id DESC");
  if (!st) return util::Fail(st.error());
  st->Bind(box).Bind(state).Bind(before).Bind(alive_since);
  size_t letters = 0, passport_bytes = 0;
  int64_t last = 0;
  for (;;) {
    auto next = st->Step();
    if (!next) return util::Fail(next.error());
    if (!*next) return std::optional<int64_t>();
    util::ByteView passport = st->BlobView(4);
    // A page holds at most kPageLetters letters and kPagePassportBytes of passports, but always at
    // least one letter, even one whose passport alone is over the cap. When the page is full, the
    // result is the last id given, which serves as before for the next page; nullopt means the
    // listing has ended.
    if (letters > 0 && (letters >= api::kPageLetters ||
                        passport_bytes + passport.size() > api::kPagePassportBytes))
      return std::optional<int64_t>(last);
    last = st->Int(0);
    row(LetterView{last, st->Int(1), st->Int(2), st->TextView(3), passport});
    ++letters;
    passport_bytes += passport.size();
  }
}

util::Result<std::optional<std::pair<util::Bytes, util::Bytes>>> SqliteStore::Body(
    int64_t id, std::string_view box, int64_t alive_since) {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  auto st = (*lease)->Cached(
      "SELECT passport, body FROM letters WHERE id = ? AND recipient = ? AND received >= ?");
  if (!st) return util::Fail(st.error());
  // A letter of another box, or one received before alive_since, reads as missing, the same as an
  // unknown id.
  st->Bind(id).Bind(box).Bind(alive_since);
  auto row = st->Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::nullopt;
  return std::pair(st->Blob(0), st->Blob(1));
}

// Every statement given here binds the id and then the recipient, so a box can change only its own
// letters. The result is the number of rows changed, 0 for a letter not found.
util::Result<int64_t> SqliteStore::ChangeLetter(std::string_view sql, int64_t id,
                                                std::string_view box) {
  GroupCommit::Write write = [&](Conn& conn) -> util::Result<int64_t> {
    auto st = conn.Cached(sql);
    if (!st) return util::Fail(st.error());
    return st->Bind(id).Bind(box).Exec();
  };
  return writes_.Run(write, 0);
}

util::Result<int64_t> SqliteStore::MarkDone(int64_t id, std::string_view box) {
  return ChangeLetter("UPDATE letters SET state = 'processed' WHERE id = ? AND recipient = ?", id,
                      box);
}

util::Result<int64_t> SqliteStore::DeleteLetter(int64_t id, std::string_view box) {
  return ChangeLetter("DELETE FROM letters WHERE id = ? AND recipient = ?", id, box);
}

util::Result<int64_t> SqliteStore::DeleteLetters(std::string_view box, bool processed_only) {
  GroupCommit::Write write = [&](Conn& conn) -> util::Result<int64_t> {
    // With processed_only set, letters still in the new state are kept; the triggers lower the
    // totals for each row deleted.
    auto st = conn.Cached(processed_only
                              ? "DELETE FROM letters WHERE recipient = ? AND state = 'processed'"
                              : "DELETE FROM letters WHERE recipient = ?");
    if (!st) return util::Fail(st.error());
    return st->Bind(box).Exec();
  };
  return writes_.Run(write, 0);
}

// Notes.

util::Result<std::optional<std::pair<int64_t, util::Bytes>>> SqliteStore::NotesGet(
    std::string_view box) {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  auto st = (*lease)->Cached("SELECT version, notes FROM notes WHERE owner = ?");
  if (!st) return util::Fail(st.error());
  st->Bind(box);
  auto row = st->Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::nullopt;
  return std::pair(st->Int(0), st->Blob(1));
}

util::Result<bool> SqliteStore::NotesPut(std::string_view box, util::ByteView notes,
                                         int64_t version, int64_t now) {
  GroupCommit::Write write = [&](Conn& conn) -> util::Result<int64_t> {
    // Version 0 asks to create the notes, and the insert changes nothing if a row already exists.
    // Any other version must match the stored one. Example: two clients both read version 4; the
    // first update sets version 5, and the second matches no row and gets false.
    bool create = version == 0;
    auto st = conn.Cached(create ? "INSERT INTO notes(owner, notes, version, updated) "
                                   "VALUES(?, ?, 1, ?) ON CONFLICT DO NOTHING"
                                 : "UPDATE notes SET notes = ?, version = version + 1, "
                                   "updated = ? WHERE owner = ? AND version = ?");
    if (!st) return util::Fail(st.error());
    if (create) {
      st->Bind(box).Bind(notes).Bind(now);
    } else {
      st->Bind(notes).Bind(now).Bind(box).Bind(version);
    }
    return st->Exec();
  };
  auto n = writes_.Run(write, notes.size());
  if (!n) return util::Fail(n.error());
  // True only when a row changed; notes start at version 1 and each update raises the version by
  // one.
  return *n > 0;
}

// Admission and housekeeping.

util::Result<int64_t> SqliteStore::AdmissionEpoch(int64_t process_start) {
  util::MutexLock lock(mark_mu_);
  // The stored mark is read only once, the first time it is needed, and cached under mark_mu_. A
  // missing row becomes INT64_MIN, so that process_start wins.
  if (!kept_mark_) {
    auto lease = db_.Acquire();
    if (!lease) return util::Fail(lease.error());
    auto st = (*lease)->Prepare("SELECT value FROM server_marks WHERE name = 'admitted'");
    if (!st) return util::Fail(st.error());
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    kept_mark_ = *row ? st->Int(0) : INT64_MIN;
  }
  // Example: a stored mark of 500 and a process_start of 400 give 500.
  return std::max(process_start, *kept_mark_);
}

util::Status SqliteStore::KeepAdmittedMark(int64_t mark) {
  GroupCommit::Write write = [&](Conn& conn) -> util::Result<int64_t> {
    auto st = conn.Cached(
        "INSERT INTO server_marks(name, value) VALUES('admitted', ?) "
        "ON CONFLICT(name) DO UPDATE SET value = max(value, excluded.value)");
    if (!st) return util::Fail(st.error());
    return st->Bind(mark).Exec();
  };
  auto n = writes_.Run(write, 0);
  if (!n) return util::Fail(n.error());
  return util::Ok();
}

util::Result<int64_t> SqliteStore::Expire(int64_t before, std::stop_token stop) {
  // Each batch queues behind the writes waiting at that moment, so a send
  // waits for at most one batch.
  bool done = false;
  // Each batch reports through done whether any due letter was left. A stop takes effect only
  // between batches, and letters already deleted stay counted in the result.
  GroupCommit::Write batch = [&](Conn& conn) { return ExpireBatch(conn, before, done); };
  int64_t gone = 0;
  while (!done && !stop.stop_requested()) {
    auto n = writes_.Run(batch, kExpiryBatchBytes);
    if (!n) return util::Fail(n.error());
    gone += *n;
  }
  return gone;
}

util::Result<int64_t> SqliteStore::ExpireBatch(Conn& conn, int64_t before, bool& done) {
  std::vector<int64_t> due;
  {
    auto st = conn.Cached(
        "SELECT id, size FROM letters INDEXED BY letters_received WHERE received < ? "
        "ORDER BY received");
    if (!st) return util::Fail(st.error());
    st->Bind(before);
    int64_t bytes = 0;
    // done starts true and turns false only when the caps left a due letter for a later batch.
    done = true;
    for (;;) {
      auto row = st->Step();
      if (!row) return util::Fail(row.error());
      if (!*row) break;
      int64_t size = st->Int(1);
      // A batch holds at most kExpiryBatchLetters letters and kExpiryBatchBytes bytes, but always
      // at least one letter, so a single large letter still expires.
      if (!due.empty() && (std::ssize(due) >= kExpiryBatchLetters ||
                           bytes + size > kExpiryBatchBytes)) {
        done = false;
        break;
      }
      due.push_back(st->Int(0));
      bytes += size;
    }
  }
  for (int64_t id : due) {
    auto st = conn.Cached("DELETE FROM letters WHERE id = ?");
    if (!st) return util::Fail(st.error());
    if (auto n = st->Bind(id).Exec(); !n) return util::Fail(n.error());
  }
  return std::ssize(due);
}

// Admin.

util::Result<std::pair<int64_t, int64_t>> SqliteStore::Counts() {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  // The letter count sums box_totals instead of scanning letters.
  auto st = (*lease)->Prepare(
      "SELECT (SELECT COUNT(*) FROM boxes), "
      "(SELECT COALESCE(SUM(letters), 0) FROM box_totals)");
  if (!st) return util::Fail(st.error());
  auto row = st->Step();
  if (!row) return util::Fail(row.error());
  return std::pair(st->Int(0), st->Int(1));
}

std::optional<int64_t> SqliteStore::FreeBytes() const {
  auto free = db_.FreeBytes();
  if (!free) return std::nullopt;
  return *free;
}

util::Result<int64_t> SqliteStore::SizeBytes() {
  // Adds the main file and its -wal; the -shm file is not counted.
  return FileSize(db_.Path()) + FileSize(db_.Path() + "-wal");
}

util::Result<std::vector<BoxRow>> SqliteStore::ListBoxes() {
  auto lease = db_.Acquire();
  if (!lease) return util::Fail(lease.error());
  auto st = (*lease)->Prepare(
      "SELECT b.address, b.key, b.created, COALESCE(t.bytes, 0), COALESCE(t.letters, 0), "
      "l.max_bytes, l.max_letters FROM boxes b "
      "LEFT JOIN box_totals t ON t.address = b.address "
      "LEFT JOIN box_limits l ON l.address = b.address ORDER BY b.address");
  if (!st) return util::Fail(st.error());
  std::vector<BoxRow> boxes;
  for (;;) {
    auto row = st->Step();
    if (!row) return util::Fail(row.error());
    if (!*row) break;
    BoxRow box;
    box.address = st->Text(0);
    box.key = st->Text(1);
    box.created = st->Int(2);
    box.used = st->Int(3);
    box.letters = st->Int(4);
    // A NULL limit column leaves that limit unset in the row.
    if (!st->IsNull(5)) box.limits.max_bytes = st->Int(5);
    if (!st->IsNull(6)) box.limits.max_letters = st->Int(6);
    boxes.push_back(std::move(box));
  }
  return boxes;
}

util::Status SqliteStore::SetLimits(std::string_view address, Limits limits) {
  GroupCommit::Write write = [&](Conn& conn) -> util::Result<int64_t> {
    auto exists = conn.Cached("SELECT 1 FROM boxes WHERE address = ?");
    if (!exists) return util::Fail(exists.error());
    auto row = exists->Bind(address).Step();
    if (!row) return util::Fail(row.error());
    if (!*row) return util::Fail(ErrNoBox);
    // With both limits unset, the row is removed and the box falls back to the defaults that
    // SendIn uses.
    if (!limits.max_bytes && !limits.max_letters) {
      auto st = conn.Cached("DELETE FROM box_limits WHERE address = ?");
      if (!st) return util::Fail(st.error());
      return st->Bind(address).Exec();
    }
    auto st = conn.Cached(
        "INSERT INTO box_limits(address, max_bytes, max_letters) VALUES(?, ?, ?) "
        "ON CONFLICT(address) DO UPDATE SET max_bytes = excluded.max_bytes, "
        "max_letters = excluded.max_letters");
    if (!st) return util::Fail(st.error());
    st->Bind(address);
    // An unset limit is stored as NULL, which SendIn reads as the default for that limit alone.
    limits.max_bytes ? st->Bind(*limits.max_bytes) : st->BindNull();
    limits.max_letters ? st->Bind(*limits.max_letters) : st->BindNull();
    return st->Exec();
  };
  auto changed = writes_.Run(write, 0);
  if (!changed) return util::Fail(changed.error());
  return util::Ok();
}

// Backups.

util::Status SqliteStore::Backup(const std::string& target, std::stop_token stop) {
  return server::Backup(db_, target, std::move(stop));
}

util::Result<std::string> SqliteStore::CopyFolder() {
  // Backups go into the folder that holds the database file.
  return std::filesystem::path(db_.Path()).parent_path().string();
}

}  // namespace server
