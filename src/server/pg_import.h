// Loading an SQLite database of the server (a backup copy, or the file of a
// stopped server) into an empty PostgreSQL database: the move of a server
// onto PostgreSQL, and the restore of a backup there. The reverse of
// pg_export.h.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"

namespace server {

// What an import copied.
struct ImportCounts {
  int64_t boxes = 0;
  int64_t letters = 0;
};

// Called as the import goes: rows of table copied so far, every
// kImportProgressRows rows, and with finished once the table is whole.
using ImportProgress = std::function<void(std::string_view table, int64_t rows, bool finished)>;
inline constexpr int64_t kImportProgressRows = 10'000;

// Copies the boxes, their limits and notes, and the letters with their
// numbers, states and times, from the SQLite database file into the
// PostgreSQL database at url, whose schema is made when missing. The file
// is opened as the SQLite store opens it (a missing file, or one that is no
// database of ours, is refused), and read in one snapshot.
//
// Everything is written in one transaction, so a failure, a refusal or a
// stop through stop leaves the database as it was: a database that holds
// any box already is refused, and so is a file whose kept box totals differ
// from its letters. Rows go over in batches of bounded rows and bytes, so
// memory stays bounded whatever the file holds. The next letter number of
// the database lies above every number the file's server handed out (its
// letters, its sequence and its reservation file, server/numbers.h), and
// requests signed before the import (or the latest one the file's server
// admitted) are refused by the servers on the database.
util::Result<ImportCounts> ImportFromSqlite(const std::string& file, const std::string& url,
                                            std::stop_token stop, const ImportProgress& progress);

}  // namespace server
