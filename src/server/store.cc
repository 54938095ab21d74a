/*
 * Defines the sentinel errors callers compare against, and opens a store: a PostgreSQL URL goes to
 * the PostgreSQL store, and any other name is opened as a SQLite file whose folder is swept before
 * the store takes the database.
 */
#include "server/store.h"

#include <filesystem>

#include "server/pg.h"
#include "server/pg_store.h"
#include "server/sqlite_file.h"
#include "server/sqlite_store.h"

namespace server {

const util::Error ErrNoBox = util::Error::Sentinel("no such box");
const util::Error ErrLetterTooLarge = util::Error::Sentinel("letter larger than the mailbox limit");
const util::Error ErrExists = util::Error::Sentinel("the address or the key is registered");
const util::Error ErrBusy = util::Error::Sentinel("a backup is under way");

util::Result<std::unique_ptr<Store>> OpenStore(const std::string& db, bool create,
                                               int connections) {
  // The URL check comes first, so a PostgreSQL name is never tried as a file path.
  if (pg::IsUrl(db)) return OpenPgStore(db, create, connections);
  auto opened = create ? Open(db) : OpenExisting(db);
  // An open failure returns before the sweep, so nothing beside an unopened file is touched.
  if (!opened) return util::Fail(opened.error());
  // Copies that a killed backup left beside the database.
  SweepPartials(std::filesystem::path(opened->Path()).parent_path().string());
  return std::unique_ptr<Store>(std::make_unique<SqliteStore>(std::move(*opened)));
}

}  // namespace server
