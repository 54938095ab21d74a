#include "cmd/db_flags.h"

#include "cmd/i18n.h"

namespace cmd {
namespace {

// More connections than this from one process would crowd out every other
// client of a PostgreSQL server (its default limit is 100).
constexpr int64_t kMaxConnections = 1000;

}  // namespace

void AddDbFlags(FlagSet& fs, DbFlags& f) {
  fs.String(&f.db, "db", "ulvane.db",
            Tr("database: a file, or a PostgreSQL URL postgres://… (password in ~/.pgpass, not in "
               "the URL)",
               "база: файл или адрес PostgreSQL postgres://… (пароль — в ~/.pgpass, не в адресе)"));
  fs.Int(&f.connections, "db-connections", server::kDefaultConnections,
         Tr("largest number of PostgreSQL connections this process opens",
            "наибольшее число соединений с PostgreSQL у этого процесса"));
}

util::Result<std::unique_ptr<server::Store>> OpenDb(const DbFlags& f, bool create) {
  if (f.connections < 1 || f.connections > kMaxConnections) {
    std::string most = std::to_string(kMaxConnections);
    return util::Fail(Tr("--db-connections must be from 1 to " + most,
                         "--db-connections должно быть от 1 до " + most));
  }
  return server::OpenStore(f.db, create, static_cast<int>(f.connections));
}

}  // namespace cmd
