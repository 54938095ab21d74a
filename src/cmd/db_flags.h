// The flags that name the server's database, shared by serve, user and
// backup: --db (a file, or a PostgreSQL URL) and --db-connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/flags.h"
#include "server/store.h"
#include "util/error.h"

namespace cmd {

struct DbFlags {
  std::string db;
  int64_t connections = server::kDefaultConnections;
};

void AddDbFlags(FlagSet& fs, DbFlags& f);

// Opens the store the flags name (server::OpenStore); refuses a pool size
// out of range.
util::Result<std::unique_ptr<server::Store>> OpenDb(const DbFlags& f, bool create);

}  // namespace cmd
