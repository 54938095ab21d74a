// The server's maintenance commands: user (add, list, del) and backup, which
// work on the database directly, also while serve has it open, and import,
// which loads an SQLite database into an empty PostgreSQL one.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "cmd/flags.h"
#include "cmd/i18n.h"
#include "cmd/stop_signals.h"
#include "server/pg.h"
#include "server/pg_import.h"
#include "server/registry.h"
#include "cmd/db_flags.h"
#include "server/store.h"
#include "util/files.h"

namespace cmd {
namespace {

// Targets that UserFlagSet binds the flags to: the server name, which only the add action checks,
// and the database flags shared with the other commands.
struct UserFlags {
  std::string name;
  DbFlags db;
};

// The returned set writes into the fields of f, so f must outlive every Parse of it; CmdUser keeps
// both in one scope.
FlagSet UserFlagSet(UserFlags& f) {
  FlagSet fs("user");
  fs.String(&f.name, "name", "",
            Tr("server name: a domain, the part of the address after @",
               "имя сервера — домен, часть адреса после @"));
  AddDbFlags(fs, f.db);
  return fs;
}

FlagSet BackupFlagSet(DbFlags& db) {
  FlagSet fs("backup");
  AddDbFlags(fs, db);
  return fs;
}

// Only --db: the import opens one connection of its own, and the file to
// load is its argument.
FlagSet ImportFlagSet(std::string& db) {
  FlagSet fs("import");
  fs.String(&db, "db", "",
            Tr("the empty PostgreSQL database to load: a URL postgres://… (password in "
               "~/.pgpass, not in the URL)",
               "пустая база PostgreSQL, в которую загрузить: адрес postgres://… (пароль — в "
               "~/.pgpass, не в адресе)"));
  return fs;
}

// Writes results unformatted to standard output, while progress lines and flag errors go to
// standard error.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A source of "-" reads standard input to its end, and any other text is taken as a file path.
// Only a bad stream counts as a failure, so empty input gives an empty request for AddUser to
// judge.
util::Result<std::string> ReadRequest(const std::string& source) {
  if (source != "-") return util::ReadFile(source);
  std::string text(std::istreambuf_iterator<char>(std::cin), {});
  if (std::cin.bad()) return util::Fail("read standard input: input/output error");
  return text;
}

// The name check and the read of the key come before the database is opened, so a missing --name
// or an unreadable source fails without touching the store.
util::Status UserAdd(const UserFlags& flags, const std::string& source) {
  if (flags.name.empty()) return util::Fail(Tr("--name is required", "нужен --name"));
  auto request = ReadRequest(source);
  if (!request) return util::Fail(request.error());
  auto store = OpenDb(flags.db, true);
  if (!store) return util::Fail(store.error());
  auto fingerprint = server::AddUser(**store, flags.name, *request);
  if (!fingerprint) return util::Fail(fingerprint.error());
  // The address in the message comes from parsing the same request again after the mailbox has
  // been added.
  auto join = server::ParseJoin(*request);
  if (!join) return util::Fail(join.error());
  Print(IsRU() ? "ящик " + join->address + " создан, отпечаток ключа: " + *fingerprint + "\n"
               : "mailbox " + join->address + " created, key fingerprint: " + *fingerprint + "\n");
  return util::Ok();
}

util::Status UserList(const UserFlags& flags) {
  auto store = OpenDb(flags.db, false);
  if (!store) return util::Fail(store.error());
  auto users = (*store)->ListUsers();
  if (!users) return util::Fail(users.error());
  // The unit is picked once, outside the loop, because each Tr call reads the environment again.
  const std::string unit = Tr(" bytes\n", " байт\n");
  for (const server::User& u : *users) {
    // One line per mailbox: address, fingerprint and used bytes, separated by tabs; a box using
    // 1024 bytes ends its line with "1024 bytes".
    Print(u.address + "\t" + u.fingerprint + "\t" + std::to_string(u.used) + unit);
  }
  return util::Ok();
}

util::Status UserDel(const UserFlags& flags, const std::string& address) {
  auto store = OpenDb(flags.db, false);
  if (!store) return util::Fail(store.error());
  if (auto st = server::DelUser(**store, address); !st) return st;
  Print(Tr("mailbox deleted together with its letters and notes\n",
           "ящик удалён вместе с письмами и заметками\n"));
  return util::Ok();
}

// A line on standard error per table copied, and every so many letters.
void ShowProgress(std::string_view table, int64_t rows, bool finished) {
  // The import calls this with its running counts. A finished table gives "<table>: <rows>
  // copied", and an interim count gives "<table>: 5000…" for 5000 rows so far.
  std::string line = std::string(table) + ": " + std::to_string(rows) +
                     (finished ? Tr(" copied\n", " перенесено\n") : "…\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Flags may stand anywhere among the arguments. The first positional argument picks the action,
// and the count must match exactly: add and del take one operand, list none. Anything else,
// including no arguments or "list x", returns the usage line as the error.
util::Status CmdUser(const std::vector<std::string>& args) {
  UserFlags flags;
  FlagSet fs = UserFlagSet(flags);
  auto positional = ParseFlags(fs, args);
  if (!positional) return util::Fail(positional.error());
  const std::vector<std::string>& p = *positional;
  const std::string action = p.empty() ? "" : p[0];
  if (action == "add" && p.size() == 2) return UserAdd(flags, p[1]);
  if (action == "list" && p.size() == 1) return UserList(flags);
  if (action == "del" && p.size() == 2) return UserDel(flags, p[1]);
  return util::Fail(Tr("ulvane user add <key.pub|-> | list | del <address>",
                       "ulvane user add <key.pub|-> | list | del <адрес>"));
}

util::Status CmdBackup(const std::vector<std::string>& args) {
  DbFlags db;
  FlagSet fs = BackupFlagSet(db);
  auto positional = ParseFlags(fs, args);
  if (!positional) return util::Fail(positional.error());
  // Exactly one positional argument, the path of the new copy, is accepted.
  if (positional->size() != 1) {
    return util::Fail(
        Tr("ulvane backup <path of the new copy>", "ulvane backup <путь к новой копии>"));
  }
  // Stopped (SIGTERM, Ctrl-C), the copy ends at once and leaves nothing.
  std::stop_source stop;
  // The callback is set up before the database opens, and stop_signals stays in scope through the
  // Backup call, so a stop at any point during the copy reaches Backup through the token.
  StopSignals stop_signals([&stop] { stop.request_stop(); });
  auto store = OpenDb(db, false);
  if (!store) return util::Fail(store.error());
  return (*store)->Backup((*positional)[0], stop.get_token());
}

util::Status CmdImport(const std::vector<std::string>& args) {
  std::string db;
  FlagSet fs = ImportFlagSet(db);
  auto positional = ParseFlags(fs, args);
  if (!positional) return util::Fail(positional.error());
  if (positional->size() != 1) {
    return util::Fail(Tr("ulvane import <SQLite database> --db postgres://…",
                         "ulvane import <база SQLite> --db postgres://…"));
  }
  // The URL is checked before the signals are set up and before the import starts, so a --db that
  // names a file fails with this hint and nothing is opened.
  if (!server::pg::IsUrl(db)) {
    return util::Fail(Tr("--db must name the PostgreSQL database to load, postgres://…",
                         "--db должен быть адресом базы PostgreSQL, в которую загрузить, "
                         "postgres://…"));
  }
  // Stopped (SIGTERM, Ctrl-C), the import is rolled back and changes nothing.
  std::stop_source stop;
  StopSignals stop_signals([&stop] { stop.request_stop(); });
  const std::string& file = (*positional)[0];
  // ShowProgress prints the per-table lines on standard error, and the returned counts give the
  // totals printed below.
  auto counts = server::ImportFromSqlite(file, db, stop.get_token(), ShowProgress);
  if (!counts) return util::Fail(counts.error());
  std::string boxes = std::to_string(counts->boxes);
  std::string letters = std::to_string(counts->letters);
  Print(Tr("from " + file + " imported mailboxes: " + boxes + ", letters: " + letters + "\n",
           "из " + file + " перенесено ящиков: " + boxes + ", писем: " + letters + "\n"));
  return util::Ok();
}

}  // namespace cmd
