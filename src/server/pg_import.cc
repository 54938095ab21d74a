#include "server/pg_import.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "server/db.h"
#include "server/pg.h"
#include "server/pg_store.h"
#include "server/sqlite_file.h"

namespace server {
namespace {

// A batch goes to PostgreSQL in one statement once it holds this many rows
// or this many bytes of letters and notes (a larger letter goes alone).
constexpr int64_t kBatchRows = 1000;
constexpr int64_t kBatchBytes = int64_t{16} << 20;

constexpr char kStopped[] = "перенос прерван; база не изменена";

util::Bytes Copy(util::ByteView bytes) { return {bytes.begin(), bytes.end()}; }

// Reads the rows of query from the file and hands them on in batches: take
// adds the current row to the batch and returns its bytes, send writes the
// batch out and empties it. progress, when given, hears of the rows read
// under table's name. How many rows there were.
util::Result<int64_t> CopyRows(Conn& from, std::string_view query, std::string_view table,
                               const std::function<int64_t(const Statement&)>& take,
                               const std::function<util::Status()>& send,
                               const std::stop_token& stop, const ImportProgress& progress) {
  auto st = from.Prepare(query);
  if (!st) return util::Fail(st.error());
  int64_t rows = 0;
  int64_t batch_rows = 0;
  int64_t batch_bytes = 0;
  for (;;) {
    if (stop.stop_requested()) return util::Fail(kStopped);
    auto more = st->Step();
    if (!more) return util::Fail(more.error());
    if (*more) {
      batch_bytes += take(*st);
      ++batch_rows;
      ++rows;
    }
    if (batch_rows > 0 && (!*more || batch_rows >= kBatchRows || batch_bytes >= kBatchBytes)) {
      if (auto sent = send(); !sent) return util::Fail(sent.error());
      batch_rows = 0;
      batch_bytes = 0;
    }
    if (!*more) {
      if (progress) progress(table, rows, true);
      return rows;
    }
    if (progress && rows % kImportProgressRows == 0) progress(table, rows, false);
  }
}

util::Result<int64_t> CopyBoxes(Conn& from, pg::Conn& to, const std::stop_token& stop,
                                const ImportProgress& progress) {
  std::vector<std::string> addresses, keys;
  std::vector<int64_t> created;
  return CopyRows(
      from, "SELECT address, key, created FROM boxes ORDER BY address", "boxes",
      [&](const Statement& r) -> int64_t {
        addresses.emplace_back(r.TextView(0));
        keys.emplace_back(r.TextView(1));
        created.push_back(r.Int(2));
        return 0;
      },
      [&]() -> util::Status {
        pg::Params params;
        params.Texts(addresses).Texts(keys).Ints(created);
        addresses.clear();
        keys.clear();
        created.clear();
        auto done = to.Run(
            "INSERT INTO boxes(address, key, created) "
            "SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[])",
            params);
        return done ? util::Ok() : util::Fail(done.error());
      },
      stop, progress);
}

std::optional<int64_t> OptionalInt(const Statement& r, int col) {
  if (r.IsNull(col)) return std::nullopt;
  return r.Int(col);
}

util::Result<int64_t> CopyLimits(Conn& from, pg::Conn& to, const std::stop_token& stop,
                                 const ImportProgress& progress) {
  std::vector<std::string> addresses;
  std::vector<std::optional<int64_t>> max_bytes, max_letters;
  return CopyRows(
      from, "SELECT address, max_bytes, max_letters FROM box_limits ORDER BY address", "box_limits",
      [&](const Statement& r) -> int64_t {
        addresses.emplace_back(r.TextView(0));
        max_bytes.push_back(OptionalInt(r, 1));
        max_letters.push_back(OptionalInt(r, 2));
        return 0;
      },
      [&]() -> util::Status {
        pg::Params params;
        params.Texts(addresses).OptionalInts(max_bytes).OptionalInts(max_letters);
        addresses.clear();
        max_bytes.clear();
        max_letters.clear();
        auto done = to.Run(
            "INSERT INTO box_limits(address, max_bytes, max_letters) "
            "SELECT * FROM unnest($1::text[], $2::bigint[], $3::bigint[])",
            params);
        return done ? util::Ok() : util::Fail(done.error());
      },
      stop, progress);
}

util::Result<int64_t> CopyNotes(Conn& from, pg::Conn& to, const std::stop_token& stop,
                                const ImportProgress& progress) {
  std::vector<std::string> owners;
  std::vector<util::Bytes> notes;
  std::vector<int64_t> versions, updated;
  return CopyRows(
      from, "SELECT owner, notes, version, updated FROM notes ORDER BY owner", "notes",
      [&](const Statement& r) -> int64_t {
        owners.emplace_back(r.TextView(0));
        notes.push_back(Copy(r.BlobView(1)));
        versions.push_back(r.Int(2));
        updated.push_back(r.Int(3));
        return static_cast<int64_t>(notes.back().size());
      },
      [&]() -> util::Status {
        pg::Params params;
        params.Texts(owners).Byteas(notes).Ints(versions).Ints(updated);
        owners.clear();
        notes.clear();
        versions.clear();
        updated.clear();
        auto done = to.Run(
            "INSERT INTO notes(owner, notes, version, updated) "
            "SELECT * FROM unnest($1::text[], $2::bytea[], $3::bigint[], $4::bigint[])",
            params);
        return done ? util::Ok() : util::Fail(done.error());
      },
      stop, progress);
}

util::Result<int64_t> CopyLetters(Conn& from, pg::Conn& to, const std::stop_token& stop,
                                  const ImportProgress& progress) {
  std::vector<int64_t> ids, sizes, received;
  std::vector<std::string> recipients, states;
  std::vector<util::Bytes> passports, bodies;
  return CopyRows(
      from, "SELECT id, recipient, passport, body, state, size, received FROM letters ORDER BY id",
      "letters",
      [&](const Statement& r) -> int64_t {
        ids.push_back(r.Int(0));
        recipients.emplace_back(r.TextView(1));
        passports.push_back(Copy(r.BlobView(2)));
        bodies.push_back(Copy(r.BlobView(3)));
        states.emplace_back(r.TextView(4));
        sizes.push_back(r.Int(5));
        received.push_back(r.Int(6));
        return static_cast<int64_t>(passports.back().size() + bodies.back().size());
      },
      [&]() -> util::Status {
        pg::Params params;
        params.Ints(ids).Texts(recipients).Byteas(passports).Byteas(bodies).Texts(states);
        params.Ints(sizes).Ints(received);
        for (auto* v : {&ids, &sizes, &received}) v->clear();
        for (auto* v : {&recipients, &states}) v->clear();
        for (auto* v : {&passports, &bodies}) v->clear();
        auto done = to.Run(
            "INSERT INTO letters(id, recipient, passport, body, state, size, received) "
            "SELECT * FROM unnest($1::bigint[], $2::text[], $3::bytea[], $4::bytea[], $5::text[], "
            "$6::bigint[], $7::bigint[])",
            params);
        return done ? util::Ok() : util::Fail(done.error());
      },
      stop, progress);
}

// One row of a query on the file; what is not there reads 0.
util::Result<std::pair<int64_t, int64_t>> TwoInts(Conn& from, std::string_view query) {
  auto st = from.Prepare(query);
  if (!st) return util::Fail(st.error());
  auto row = st->Step();
  if (!row) return util::Fail(row.error());
  if (!*row) return std::pair<int64_t, int64_t>{0, 0};
  return std::pair(st->Int(0), st->Int(1));
}

// The boxes' totals that the database's triggers made from the letters
// copied equal those the file kept: every letter came over.
util::Status CheckTotals(Conn& from, pg::Conn& to, const std::stop_token& stop) {
  constexpr char kDiffer[] = " не сходятся с перенесёнными письмами; база не изменена";
  std::vector<std::string> addresses;
  std::vector<int64_t> bytes, letters;
  auto checked = CopyRows(
      from, "SELECT address, bytes, letters FROM box_totals ORDER BY address", "box_totals",
      [&](const Statement& r) -> int64_t {
        addresses.emplace_back(r.TextView(0));
        bytes.push_back(r.Int(1));
        letters.push_back(r.Int(2));
        return 0;
      },
      [&]() -> util::Status {
        pg::Params params;
        params.Texts(addresses).Ints(bytes).Ints(letters);
        addresses.clear();
        bytes.clear();
        letters.clear();
        auto differs = to.Run(
            "SELECT t.address FROM unnest($1::text[], $2::bigint[], $3::bigint[]) "
            "AS t(address, bytes, letters) LEFT JOIN boxes b ON b.address = t.address "
            "WHERE b.bytes IS DISTINCT FROM t.bytes OR b.letters IS DISTINCT FROM t.letters "
            "LIMIT 1",
            params);
        if (!differs) return util::Fail(differs.error());
        if (differs->Count() > 0)
          return util::Fail("итоги ящика " + std::string(differs->Text(0, 0)) + " в файле" +
                            kDiffer);
        return util::Ok();
      },
      stop, {});
  if (!checked) return util::Fail(checked.error());
  // Every box the file keeps totals of matches; together they hold every
  // letter, so the other boxes hold none.
  auto kept =
      TwoInts(from, "SELECT coalesce(sum(bytes), 0), coalesce(sum(letters), 0) FROM box_totals");
  if (!kept) return util::Fail(kept.error());
  auto made = to.Run(
      "SELECT coalesce(sum(bytes), 0)::bigint, coalesce(sum(letters), 0)::bigint FROM boxes");
  if (!made) return util::Fail(made.error());
  if (made->Int(0, 0) != kept->first || made->Int(0, 1) != kept->second)
    return util::Fail(std::string("итоги ящиков в файле") + kDiffer);
  return util::Ok();
}

// Makes the database's next letter number lie above every number the file's
// server handed out: its letters, and its sequence (letters deleted since),
// which opening the file raised to the numbers reserved beside it
// (server/numbers.h). A number the database itself handed out before (its
// boxes deleted since) is not given again either.
util::Status ContinueNumbers(Conn& from, pg::Conn& to) {
  auto numbers =
      TwoInts(from,
              "SELECT (SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'letters'), "
              "(SELECT coalesce(max(id), 0) FROM letters)");
  if (!numbers) return util::Fail(numbers.error());
  int64_t highest = std::max(numbers->first, numbers->second);
  if (highest == 0) return util::Ok();
  auto set = to.Run(
      "SELECT setval(s, GREATEST($1, COALESCE(pg_sequence_last_value(s), 0))) "
      "FROM (SELECT pg_get_serial_sequence('letters', 'id')::regclass AS s) AS q",
      pg::Params().Int(highest));
  return set ? util::Ok() : util::Fail(set.error());
}

// The servers on the database refuse the requests signed before now, or
// before the latest one the file's server admitted if that lies later: their
// nonces are not in the database, and a replay of one must not pass.
util::Status StartNonceEpoch(Conn& from, pg::Conn& to) {
  auto st = from.Prepare("SELECT value FROM server_marks WHERE name = 'admitted'");
  if (!st) return util::Fail(st.error());
  auto row = st->Step();
  if (!row) return util::Fail(row.error());
  int64_t since = static_cast<int64_t>(std::time(nullptr));
  if (*row) since = std::max(since, st->Int(0));
  if (auto gone = to.Run("DELETE FROM nonce_epoch"); !gone) return util::Fail(gone.error());
  auto set = to.Run("INSERT INTO nonce_epoch(since) VALUES ($1)", pg::Params().Int(since));
  return set ? util::Ok() : util::Fail(set.error());
}

}  // namespace

util::Result<ImportCounts> ImportFromSqlite(const std::string& file, const std::string& url,
                                            std::stop_token stop, const ImportProgress& progress) {
  auto db = OpenExisting(file);
  if (!db) return util::Fail(db.error());
  auto lease = db->Acquire();
  if (!lease) return util::Fail(lease.error());
  Conn& from = **lease;
  // Every table from one snapshot of the file, should a server still write
  // to it. Only read: it ends with the connection.
  if (auto begun = from.ExecScript("BEGIN"); !begun) return util::Fail(begun.error());

  // The schema as the store makes it, in a transaction of its own.
  if (auto store = OpenPgStore(url, true, 1); !store) return util::Fail(store.error());
  // A connection of its own, without the statement limit: a large file
  // takes long.
  auto opened = pg::Conn::Open(url, {.statement_timeout_ms = 0});
  if (!opened) return util::Fail(opened.error());
  pg::Conn& to = **opened;
  auto tx = pg::Transaction::Begin(to);
  if (!tx) return util::Fail(tx.error());
  // No box is added meanwhile, and a second import waits for this one and
  // then finds its boxes.
  if (auto locked = to.Exec("LOCK TABLE boxes IN SHARE ROW EXCLUSIVE MODE"); !locked)
    return util::Fail(locked.error());
  auto any = to.Run("SELECT EXISTS (SELECT 1 FROM boxes)");
  if (!any) return util::Fail(any.error());
  if (any->Int(0, 0) != 0) {
    return util::Fail("в базе " + pg::MaskPassword(url) +
                      " уже есть ящики; переносить можно только в пустую базу; ничего не изменено");
  }

  ImportCounts counts;
  auto boxes = CopyBoxes(from, to, stop, progress);
  if (!boxes) return util::Fail(boxes.error());
  counts.boxes = *boxes;
  if (auto limits = CopyLimits(from, to, stop, progress); !limits)
    return util::Fail(limits.error());
  if (auto notes = CopyNotes(from, to, stop, progress); !notes) return util::Fail(notes.error());
  auto letters = CopyLetters(from, to, stop, progress);
  if (!letters) return util::Fail(letters.error());
  counts.letters = *letters;
  if (auto st = CheckTotals(from, to, stop); !st) return util::Fail(st.error());
  if (auto st = ContinueNumbers(from, to); !st) return util::Fail(st.error());
  if (auto st = StartNonceEpoch(from, to); !st) return util::Fail(st.error());
  if (stop.stop_requested()) return util::Fail(kStopped);
  if (auto st = tx->Commit(); !st) return util::Fail(st.error());
  return counts;
}

}  // namespace server
