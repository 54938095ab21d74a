// The serve command; user and backup are in maintenance.cc.
#include <chrono>
#include <cstdint>

#include "cmd/commands.h"
#include "cmd/flags.h"
#include "cmd/i18n.h"
#include "cmd/size.h"

namespace cmd {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// Holds the target of every serve flag. The Size defaults are 104857600, 2097152 and 4194304
// bytes, and they pass CheckLimits: need = 2097152 + 65536 = 2162688 fits in the box, and (4194304
// - 65536) / 4 = 1032192 is at least 2162688 / 3 + 1 = 720897.
struct ServeFlags {
  std::string name, domain, cert, key, db, listen, certs, admins;
  nanoseconds ttl;
  int64_t box_letters;
  Size box_limit{100 << 20}, letter_limit{2 << 20}, request_limit{4 << 20};
};

// Each flag is registered with the address of a field of f, so f has to outlive the returned
// FlagSet while it parses.
FlagSet serveFlags(ServeFlags& f) {
  FlagSet fs("serve");
  fs.String(&f.name, "name", "",
            Tr("server name: a domain, the part of the address after @, e.g. "
               "example.org (required)",
               "имя сервера — домен, часть адреса после @, например example.org "
               "(обязательно)"));
  fs.String(&f.domain, "domain", "", Tr("server domain (required)", "домен сервера (обязательно)"));
  fs.String(
      &f.cert, "cert", "",
      Tr("certificate file instead of Let's Encrypt", "файл сертификата вместо Let's Encrypt"));
  fs.String(&f.key, "key", "", Tr("certificate key file", "файл ключа сертификата"));
  fs.String(&f.db, "db", "ulvane.db", Tr("database file", "файл базы"));
  fs.String(&f.listen, "listen", ":443",
            Tr("HTTPS address (another port only with your own certificate)",
               "адрес HTTPS (другой порт — только со своим сертификатом)"));
  fs.String(&f.certs, "certs", "certs",
            Tr("folder for Let's Encrypt certificates (keep it between runs)",
               "папка для сертификатов Let's Encrypt (постоянная)"));
  // The 720h default equals the 30-day window the help text gives for the person's program, so
  // letters are not kept longer than they can be read.
  fs.Duration(&f.ttl, "ttl", hours(720),
              Tr("letter lifetime, e.g. 720h (= 30 days); the program on the "
                 "person's computer rejects letters older than 30 days",
                 "срок жизни писем, например 720h (= 30 дней); программа на "
                 "компьютере человека не принимает письма старше 30 дней"));
  // Size values are read by Size::Set, so "100MB", "512 kb" or a plain byte count all work here.
  fs.Var(&f.box_limit, "box-limit",
         Tr("mailbox size limit (default 100MB)", "лимит ящика (по умолчанию 100MB)"));
  fs.Int(&f.box_letters, "box-letters", 10000,
         Tr("largest number of letters in one mailbox; extra ones are evicted as "
            "on size overflow",
            "наибольшее число писем в одном ящике; лишние вытесняются как при "
            "переполнении по объёму"));
  // A Size flag taking a byte count, which Size::Set reads with an optional KB, MB or GB unit.
  fs.Var(&f.letter_limit, "letter-limit",
         Tr("letter size limit; notes up to 2x this (with escaping) (default 2MB)",
            "предел письма; заметки — до 2× этого (с учётом экранирования) "
            "(по умолчанию 2MB)"));
  fs.Var(&f.request_limit, "request-limit",
         Tr("request size limit (default 4MB)", "предел запроса (по умолчанию 4MB)"));
  fs.String(&f.admins, "admins", "",
            Tr("administrator mailboxes, comma separated: the /admin web page is "
               "enabled for them (off by default)",
               "ящики администраторов через запятую: для них включается "
               "веб-админка /admin (по умолчанию выключена)"));
  return fs;
}

}  // namespace

// ServeFlags is filled from args through the FlagSet that serveFlags builds over it. The flags
// object must stay alive while parsing, which holds because both are locals here.
util::Status CmdServe(const std::vector<std::string>& args) {
  ServeFlags flags;
  FlagSet fs = serveFlags(flags);
  // A flag parse error is passed back as the command's result before anything else is done.
  if (auto positional = parseFlags(fs, args); !positional) return util::Fail(positional.error());
  return util::Fail(NotAvailable("serve"));
}

}  // namespace cmd
