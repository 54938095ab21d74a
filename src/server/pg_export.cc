/*
 * Copies a PostgreSQL store into a new SQLite file through WriteNewCopy, which hands the callback
 * a temporary path to fill. The boxes, box_limits, notes and letters tables are read in that order
 * inside one repeatable-read, read-only snapshot. CopyRows streams each row into an insert on one
 * SQLite connection. Everything before the letters shares the first SQLite transaction, while the
 * letters are committed in chunks of about kCommitBytes. The copy's letter sequence is then raised
 * to the source's last value and the last transaction commits.
 */
#include "server/pg_export.h"

#include <optional>

#include "server/db.h"
#include "server/pg.h"
#include "server/sqlite_file.h"

namespace server {
namespace {

// The copy commits after this many bytes of letters, so that its log stays
// small.
constexpr int64_t kCommitBytes = int64_t{64} << 20;

// Copies the rows of one query, one at a time, with insert: the SQLite
// statement, bound from each row by bind.
util::Status CopyRows(pg::Conn& from, Conn& to, std::string_view query, std::string_view insert,
                      const std::function<void(Statement&, const pg::Rows&)>& bind,
                      const std::stop_token& stop,
                      const std::function<util::Status(const pg::Rows&)>& after = {}) {
  return from.Stream(query, {}, [&](const pg::Rows& row) -> util::Status {
    // Stop is checked before each row's insert, so a stop ends the copy within one row.
    if (stop.stop_requested()) return util::Fail("копирование прервано");
    auto st = to.Cached(insert);
    if (!st) return util::Fail(st.error());
    bind(*st, row);
    if (auto n = st->Exec(); !n) return util::Fail(n.error());
    // The after hook runs only once the row's insert has succeeded; without a hook, the row is
    // done.
    return after ? after(row) : util::Ok();
  });
}

// Each row handed to the stream callback is read at row index 0.
std::string_view TextOf(const pg::Rows& row, int col) { return row.Text(0, col); }

void BindOptionalInt(Statement& st, const pg::Rows& row, int col) {
  // A NULL limit stays NULL in the copy instead of becoming 0.
  row.IsNull(0, col) ? st.BindNull() : st.Bind(row.Int(0, col));
}

}  // namespace

util::Status ExportToSqlite(const std::string& url, const std::string& target,
                            std::stop_token stop) {
  return WriteNewCopy(target, [&](const std::string& temp) -> util::Status {
    // A connection of its own, without the statement limit of the pool's:
    // a large export takes long.
    auto source = pg::Conn::Open(url, {.statement_timeout_ms = 0});
    if (!source) return util::Fail(source.error());
    pg::Conn& from = **source;
    // Every table from one snapshot.
    auto snapshot = pg::Transaction::Begin(from, "ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!snapshot) return util::Fail(snapshot.error());

    auto db = Open(temp);
    if (!db) return util::Fail(db.error());
    auto lease = db->Acquire();
    if (!lease) return util::Fail(lease.error());
    Conn& to = **lease;
    // This is held in an optional so that the letters copy can commit it and put a fresh
    // transaction in its place.
    std::optional<Transaction> tx;
    if (auto begun = Transaction::Begin(to); begun) {
      tx.emplace(std::move(*begun));
    } else {
      return util::Fail(begun.error());
    }

    auto copied = CopyRows(
        from, to, "SELECT address, key, created FROM boxes ORDER BY address",
        "INSERT INTO boxes(address, key, created) VALUES (?, ?, ?)",
        [](Statement& st, const pg::Rows& r) {
          st.Bind(TextOf(r, 0)).Bind(TextOf(r, 1)).Bind(r.Int(0, 2));
        },
        stop);
    if (copied) {
      copied = CopyRows(
          from, to, "SELECT address, max_bytes, max_letters FROM box_limits ORDER BY address",
          "INSERT INTO box_limits(address, max_bytes, max_letters) VALUES (?, ?, ?)",
          [](Statement& st, const pg::Rows& r) {
            st.Bind(TextOf(r, 0));
            BindOptionalInt(st, r, 1);
            BindOptionalInt(st, r, 2);
          },
          stop);
    }
    if (copied) {
      copied = CopyRows(
          from, to, "SELECT owner, notes, version, updated FROM notes ORDER BY owner",
          "INSERT INTO notes(owner, notes, version, updated) VALUES (?, ?, ?, ?)",
          [](Statement& st, const pg::Rows& r) {
            st.Bind(TextOf(r, 0)).Bind(r.Bytes(0, 1)).Bind(r.Int(0, 2)).Bind(r.Int(0, 3));
          },
          stop);
    }
    if (copied) {
      // This counts the passport and body bytes inserted since the last commit.
      int64_t pending = 0;
      copied = CopyRows(
          from, to,
          "SELECT id, recipient, passport, body, state, size, received FROM letters ORDER BY id",
          "INSERT INTO letters(id, recipient, passport, body, state, size, received) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          [&](Statement& st, const pg::Rows& r) {
            st.Bind(r.Int(0, 0))
                .Bind(TextOf(r, 1))
                .Bind(r.Bytes(0, 2))
                .Bind(r.Bytes(0, 3))
                .Bind(TextOf(r, 4))
                .Bind(r.Int(0, 5))
                .Bind(r.Int(0, 6));
            pending += static_cast<int64_t>(r.Bytes(0, 2).size() + r.Bytes(0, 3).size());
          },
          stop,
          [&](const pg::Rows&) -> util::Status {
            // The limit kCommitBytes is 67,108,864 bytes. At 67,000,000 pending nothing commits.
            // The row that brings it to 67,200,000 is inserted first and then committed with the
            // rest.
            if (pending < kCommitBytes) return util::Ok();
            pending = 0;
            // The transaction is taken out of tx before Commit, so a failed commit leaves nothing
            // behind to be committed again.
            auto done = std::exchange(tx, std::nullopt)->Commit();
            if (!done) return done;
            auto begun = Transaction::Begin(to);
            // On failure tx stays empty, but the error ends the copy before the final commit could
            // dereference it.
            if (!begun) return util::Fail(begun.error());
            tx.emplace(std::move(*begun));
            return util::Ok();
          });
    }
    if (!copied) return copied;
    // Numbers handed out but not in the snapshot (letters deleted, or sent
    // meanwhile) are never given again by a server restored from the copy.
    auto last = from.Run(
        "SELECT COALESCE(pg_sequence_last_value(pg_get_serial_sequence('letters', 'id')::regclass), "
        "0)");
    if (!last) return util::Fail(last.error());
    // A last value of 0, from COALESCE, leaves the copy's sequence as it is.
    if (last->Int(0, 0) > 0) {
      if (auto st = RaiseLetterSequence(to, last->Int(0, 0)); !st) return st;
    }
    // This commits the letters since the last chunk together with the raised sequence.
    return tx->Commit();
  });
}

}  // namespace server
