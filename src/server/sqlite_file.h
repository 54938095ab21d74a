// The server's database file: opening it, its schema and the migration to the
// current version, and consistent copies for backups. The file and its "-wal"
// and "-shm" companions are owner-only. Messages meant for the administrator
// are Russian.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "server/db.h"
#include "util/error.h"

namespace server {

// The schema version this program writes, kept in PRAGMA user_version.
inline constexpr int kSchemaVersion = 3;

// Opens the database at path, creating the file when it is missing, and
// brings its schema to kSchemaVersion. A database of a newer version is
// refused and left unchanged.
util::Result<Database> Open(const std::string& path);

// Like Open, but refuses a missing file ("базы %s нет") and a file that is
// not an SQLite database ("файл %s не база SQLite (или пуст)"), so that a
// mistyped path never creates an empty database.
util::Result<Database> OpenExisting(const std::string& path);

// Writes a consistent, compacted copy of the live database to target, a new
// file (mode 0600); an existing target is refused and left as it is. The
// copy is made under a temporary name beside the target (".ulvane-partial-…"),
// flushed, checked and only then given the target's name, never over a file
// that appeared meanwhile: a copy that fails, is stopped through stop, or
// whose process is killed never lies under the target's name, and what it
// left is removed (by the next backup into that folder, or the next start
// of the server, when killed). Requests may go on meanwhile.
util::Status Backup(Database& db, const std::string& target, std::stop_token stop = {});

// Makes the next letter number above number, if it is not already.
util::Status RaiseLetterSequence(Conn& conn, int64_t number);

// Makes target, a new SQLite file (mode 0600), the way Backup does: fill
// writes the whole copy at the temporary path it is given (an empty file,
// held locked) and closes it; the copy is then flushed, checked and
// published, with the same guarantees as Backup.
util::Status WriteNewCopy(const std::string& target,
                          const std::function<util::Status(const std::string& temp)>& fill);

// Removes what copies killed while being made left in folder; copies being
// made are left alone.
void SweepPartials(const std::string& folder);

}  // namespace server
