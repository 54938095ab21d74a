// The copy of a PostgreSQL store that `ulvane backup` writes and the admin
// page downloads: a new SQLite file of the SQLite store's current schema,
// which the SQLite store opens as it is.
#pragma once

#include <stop_token>
#include <string>

#include "util/error.h"

namespace server {

// Writes one consistent snapshot of the store at url into target, with the
// guarantees of Store::Backup. The letters keep their numbers, and the
// copy's next number lies above every number the database handed out.
// Rows are read one at a time and written in transactions of bounded size,
// so memory stays bounded whatever the database holds. Requests go on
// meanwhile; stop ends the copy soon after it is requested.
util::Status ExportToSqlite(const std::string& url, const std::string& target,
                            std::stop_token stop);

}  // namespace server
