// The command dispatch: picks the command by its first argument.
#include "cmd/dispatch.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/commands.h"
#include "cmd/flags.h"
#include "cmd/i18n.h"
#include "web/web.h"

namespace {

// English help, chosen by Usage when IsRU() is false. It goes to stdout for the help command and
// to stderr when the command word is missing.
constexpr std::string_view kUsageEN = R"(ulvane — secure mail for AI assistants

On a person's computer:
  ulvane join anna@example.org [--key file] [--server https://mail.example.org] [--ca ca.pem] [--print]
      creates the mailbox key (default ~/.ulvane/key; the address is stored in the key) and key.pub;
      send key.pub to the server administrator; --print writes only the key.pub line to stdout
  ulvane ui [--key file] [--print]
      mail in the browser on this computer, address 127.0.0.1 only
  ulvane mcp [--key file]
      local MCP server for an assistant on standard input and output
  ulvane trust boris@example.org
      accept a colleague's new key (from a terminal only)
  ulvane verify boris@example.org [--confirm]
      key verification code for a colleague; --confirm marks the key as verified
      (from a terminal only)
  ulvane admin [--print]
      sign in to the server admin page in the browser (for mailboxes listed in --admins)

  All these commands accept --key (another mailbox, e.g. --key ~/.ulvane/work), --ca ca.pem
  and --server. The server is found by the domain of the address through the document
  /.well-known/ulvane on that domain; --server is needed only for a server without it.

On the server:
  ulvane serve --name example.org --domain mail.example.org [flags]
      --name example.org               mail domain, the part of addresses after @
      --cert c.pem --key k.pem         own certificate instead of Let's Encrypt
      --listen :443                    HTTPS address
      --certs certs                    folder for Let's Encrypt certificates
      --db ulvane.db                   database file
      --ttl 720h                       letter lifetime, 720h = 30 days
      --box-limit 100MB                mailbox size limit
      --box-letters 10000              most letters in one mailbox
      --letter-limit 2MB               letter size limit, notes up to 2x this
      --request-limit 4MB              request size limit
      --admins anna@example.org,boris@example.org
                                       mailboxes that may use the /admin web page;
                                       without --admins there is no web admin and
                                       mailboxes are added with ulvane user add
  ulvane user add <key.pub|-> --name example.org [--db ulvane.db]
  ulvane user list [--db ulvane.db]
  ulvane user del <address> [--db ulvane.db]
  ulvane backup /path/to/copy.db [--db ulvane.db]
  ulvane import /path/to/ulvane.db --db postgres://…
      loads an SQLite database (a backup copy, or a stopped server's) into an empty
      PostgreSQL database

Any flag of serve, user, backup and import can be set by the ULVANE_<NAME> variable, e.g. ULVANE_BOX_LIMIT.

  ulvane version, ulvane --version   show the version
  ulvane help                        this text
)";

// Russian help with the same content. A change to one text needs the matching change in the other,
// since Usage serves whichever the language selects.
constexpr std::string_view kUsageRU = R"(ulvane — защищённая почта для ИИ-помощников

На компьютере человека:
  ulvane join anna@example.org [--key файл] [--server https://mail.example.org] [--ca ca.pem] [--print]
      создаёт ключ ящика (по умолчанию ~/.ulvane/key; адрес записан в ключе) и файл key.pub;
      key.pub отправьте администратору сервера; --print печатает в stdout только строку key.pub
  ulvane ui [--key файл] [--print]
      почта в браузере на этом компьютере, только по адресу 127.0.0.1
  ulvane mcp [--key файл]
      локальный MCP-сервер для помощника на стандартном вводе и выводе
  ulvane trust boris@example.org
      принять новый ключ коллеги (только из терминала)
  ulvane verify boris@example.org [--confirm]
      код сверки ключа коллеги; с --confirm ключ отмечается сверенным
      (только из терминала)
  ulvane admin [--print]
      вход в админку сервера в браузере (для ящиков из --admins)

  Все эти команды принимают --key (другой ящик, например --key ~/.ulvane/work), --ca ca.pem
  и --server. Сервер находится по домену адреса через документ /.well-known/ulvane на этом
  домене; --server нужен только для сервера без такого документа.

На сервере:
  ulvane serve --name example.org --domain mail.example.org [флаги]
      --name example.org               почтовый домен, часть адреса после @
      --cert c.pem --key k.pem         свой сертификат вместо Let's Encrypt
      --listen :443                    адрес HTTPS
      --certs certs                    папка для сертификатов Let's Encrypt
      --db ulvane.db                   файл базы
      --ttl 720h                       срок жизни писем, 720h = 30 дней
      --box-limit 100MB                лимит ящика
      --box-letters 10000              наибольшее число писем в ящике
      --letter-limit 2MB               предел письма, заметки — до 2× этого
      --request-limit 4MB              предел запроса
      --admins anna@example.org,boris@example.org
                                       ящики, которым доступна веб-админка /admin;
                                       без --admins веб-админки нет, а ящики
                                       добавляются командой ulvane user add
  ulvane user add <key.pub|-> --name example.org [--db ulvane.db]
  ulvane user list [--db ulvane.db]
  ulvane user del <адрес> [--db ulvane.db]
  ulvane backup /path/to/copy.db [--db ulvane.db]
  ulvane import /path/to/ulvane.db --db postgres://…
      загружает базу SQLite (резервную копию или базу остановленного сервера) в пустую
      базу PostgreSQL

Любой флаг serve, user, backup и import можно задать переменной ULVANE_<ИМЯ>, например ULVANE_BOX_LIMIT.

  ulvane version, ulvane --version   показать версию
  ulvane help                        эта справка
)";

using Command = util::Status (*)(const std::vector<std::string>&);

// Names are matched exactly and in order by Main's loop. Version and help words are handled before
// this table is searched, so an entry named "help" or "version" here would never run. A new
// command needs an entry here and a declaration in commands.h.
constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"join", cmd::CmdJoin},   {"ui", cmd::CmdUI},         {"mcp", cmd::CmdMCP},
    {"trust", cmd::CmdTrust}, {"verify", cmd::CmdVerify}, {"admin", cmd::CmdAdmin},
    {"serve", cmd::CmdServe}, {"user", cmd::CmdUser},     {"backup", cmd::CmdBackup},
    {"import", cmd::CmdImport},
};

// Copies the chosen view into a string so callers can pass c_str() to the stdio functions.
std::string Usage() { return std::string(cmd::IsRU() ? kUsageRU : kUsageEN); }

}  // namespace

namespace cmd {

int Main(int argc, char** argv) {
  // The page files are checked before anything runs: a broken carried
  // template stops the program here, not on the first page request.
  if (auto pages = web::Start(); !pages) {
    // This check runs before the arguments are looked at, so even "ulvane version" and "ulvane
    // help" exit with 1 when the pages fail.
    std::fprintf(stderr, "ulvane: %s\n", pages.error().Message().c_str());
    return 1;
  }
  // argv[0] is the program itself, so fewer than two entries means no command word was given; this
  // is status 2, not the 1 used for a failed command.
  if (argc < 2) {
    std::fputs(Usage().c_str(), stderr);
    return 2;
  }
  const std::string word = argv[1];
  if (word == "version" || word == "-version" || word == "--version") {
    // Version() is a string_view and need not be NUL-terminated, so its length is passed to %.*s,
    // cast to int as printf requires.
    std::printf("ulvane %.*s\n", static_cast<int>(Version().size()), Version().data());
    return 0;
  }
  if (word == "help" || word == "-help" || word == "--help" || word == "-h") {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  for (const auto& [name, run] : kCommands) {
    if (word != name) continue;
    // The command receives only what follows its word: argv[2] up to argv[argc - 1], an empty
    // vector when nothing follows.
    util::Status result = run(std::vector<std::string>(argv + 2, argv + argc));
    // ErrHelp means the flag set has already printed its usage after -h or -help, so this exits 0
    // without an "ulvane:" line.
    if (result || Is(result.error(), ErrHelp)) return 0;
    std::fprintf(stderr, "ulvane: %s\n", result.error().Message().c_str());
    return 1;
  }
  // The unknown word is echoed back in the selected language, with a pointer to the help command;
  // the status is 2, as for a missing command.
  std::fputs(Tr("Unknown command: " + word + "\nHelp: ulvane help\n",
                "Неизвестная команда: " + word + "\nСправка: ulvane help\n")
                 .c_str(),
             stderr);
  return 2;
}

}  // namespace cmd
