// The client commands join, trust and verify, and the flags that every
// command on a person's computer shares.
#include "client/client.h"

#include <cstdio>
#include <span>

#include "api/address.h"
#include "cmd/client_flags.h"
#include "cmd/commands.h"
#include "cmd/i18n.h"
#include "keys/keys.h"
#include "util/files.h"
#include "util/text.h"

namespace cmd {

// Each flag is bound by pointer into flags, so the ClientFlags passed in must outlive the returned
// set and its Parse calls. Defining a flag also writes its empty default into the field at once,
// overwriting anything already there. An empty field means the fallback described in ClientFlags:
// discovery for server, the default key file for key.
FlagSet ClientFlagSet(std::string command, ClientFlags& flags) {
  FlagSet fs(std::move(command));
  fs.String(&flags.server, "server", "",
            Tr("server address, e.g. https://mail.example.org (by default it is found by the "
               "domain in the address)",
               "адрес сервера, например https://mail.example.org (по умолчанию его находят по "
               "домену из адреса)"));
  fs.String(&flags.key, "key", "",
            Tr("secret key file (default ~/.ulvane/key); the mailbox address is stored in the key",
               "файл секретного ключа (по умолчанию ~/.ulvane/key); адрес ящика записан в ключе"));
  fs.String(&flags.ca, "ca", "",
            Tr("certificate file to trust (for a server with its own certificate)",
               "файл сертификата, которому доверять (для сервера со своим сертификатом)"));
  return fs;
}

namespace {

// Parses the flags of a command that takes one address: the first argument
// is the address when it is not empty and does not begin with "-" (the flags
// follow it, anything after them is ignored); otherwise the flags come first
// and the address is the one argument left after them, or empty when not
// exactly one is left.
util::Result<std::string> ParseWithAddress(FlagSet& flags, const std::vector<std::string>& args) {
  // The span views args without copying, so subspan can skip the address or the consumed flags.
  std::span<const std::string> rest = args;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    if (auto used = flags.Parse(rest.subspan(1)); !used) return util::Fail(used.error());
    return args[0];
  }
  auto used = flags.Parse(rest);
  if (!used) return util::Fail(used.error());
  // Example: {"--key", "k", "anna@x"}: Parse consumes 2 of 3, one is left, so "anna@x" (the last
  // element) is returned. With {"--", "a"}, Parse counts "--" as used and "a" is returned. With
  // two or more left the result is empty, and each caller reports a missing address.
  return rest.size() - *used == 1 ? rest.back() : std::string();
}

}  // namespace

util::Status CmdJoin(const std::vector<std::string>& args) {
  ClientFlags client;
  bool print = false;
  FlagSet fs = ClientFlagSet("join", client);
  fs.Bool(&print, "print", false,
          Tr("write only the key.pub line to stdout (the rest goes to stderr)",
             "напечатать в stdout только строку key.pub (остальное уйдёт в stderr)"));
  auto typed = ParseWithAddress(fs, args);
  if (!typed) return util::Fail(typed.error());
  std::string address = util::ToLowerAscii(util::TrimSpace(*typed));
  if (!api::ValidAddress(address))
    return util::Fail(Tr("give an address like name@domain: ulvane join anna@example.org",
                         "укажите адрес вида имя@домен: ulvane join anna@example.org"));
  std::string path = client.key;
  if (path.empty()) {
    auto def = keys::DefaultKey();
    if (!def) return util::Fail(def.error());
    path = *def;
  }
  bool created = false;
  // Only a missing file leads to a new key. Any other load failure stops the command, so an
  // unreadable or old-format key is never overwritten. `created` later picks the wording of the
  // report.
  auto secret = keys::Load(path);
  if (!secret) {
    if (Is(secret.error(), util::ErrNotExist)) {
      secret = keys::Generate(address);
      if (!secret) return util::Fail(secret.error());
      if (auto saved = keys::Save(path, *secret); !saved) return saved;
      created = true;
    } else if (Is(secret.error(), keys::ErrOldKey)) {
      return util::Fail(secret.error().Message() +
                        Tr(" (delete or rename the old file " + path + ")",
                           " (старый файл " + path + " удалите или переименуйте)"));
    } else {
      return util::Fail(secret.error());
    }
  } else if (secret->Address() != address) {
    std::string pub = path + ".pub";
    return util::Fail(IsRU() ? "В " + path + " ключ для " + secret->Address() +
                                   ". Если адрес в нём неверный и админ ещё не добавил ящик — "
                                   "удалите файл (и " +
                                   pub +
                                   ") и повторите. Для второго ящика укажите другой файл: --key "
                                   "~/.ulvane/<имя>"
                             : path + " holds the key for " + secret->Address() +
                                   ". If that address is wrong and the admin has not added the "
                                   "mailbox yet, delete the file (and " +
                                   pub +
                                   ") and repeat. For a second mailbox give another file: --key "
                                   "~/.ulvane/<name>");
  }
  // With --print, the human text goes to stderr so that stdout carries only the key.pub line and
  // can be redirected or piped.
  FILE* report = print ? stderr : stdout;
  std::string text = created ? Tr("Key created: " + path + " (secret, give it to nobody)\n",
                                  "Создан ключ " + path + " (секретный, никому не отдавайте)\n")
                             : Tr("Key " + path + " already exists and will be used\n",
                                  "Ключ " + path + " уже есть — он и будет использован\n");
  // The hint repeats only the flags given explicitly. Empty fields fall back to the same defaults
  // in ui, so the suggested command uses the same key, server and certificate.
  std::string next = "ulvane ui";
  if (!client.key.empty()) next += " --key " + client.key;
  if (!client.server.empty()) next += " --server " + client.server;
  if (!client.ca.empty()) next += " --ca " + client.ca;
  std::string pub = path + ".pub";
  // The fingerprint is computed from the public key's text, the same key written to the .pub file,
  // so the administrator can compare it with what they received.
  std::string fp = keys::Fingerprint(secret->Public().String());
  text += IsRU()
              ? "Файл для администратора: " + pub + "\nАдрес: " + secret->Address() +
                    "\nОтпечаток: " + fp + "\n\nОтправьте файл " + pub +
                    " администратору.\nКогда админ добавит ящик: " + next + "\n"
              : "File for the administrator: " + pub + "\nAddress: " + secret->Address() +
                    "\nFingerprint: " + fp + "\n\nSend the file " + pub +
                    " to the administrator.\nWhen the admin has added the mailbox: " + next + "\n";
  std::fputs(text.c_str(), report);
  // The report is flushed before the key line is printed, so the two streams come out in this
  // order when both go to one terminal.
  std::fflush(report);
  if (print) {
    std::printf("%s\n", secret->PublicLine().c_str());
    std::fflush(stdout);
  }
  return util::Ok();
}

util::Status CmdTrust(const std::vector<std::string>& args) {
  ClientFlags client;
  FlagSet fs = ClientFlagSet("trust", client);
  auto address = ParseWithAddress(fs, args);
  if (!address) return util::Fail(address.error());
  // An empty result from ParseWithAddress means no single address was found among the arguments.
  if (address->empty())
    return util::Fail(Tr("give an address: ulvane trust anna@example.org",
                         "укажите адрес: ulvane trust anna@example.org"));
  auto c = client::Client::New(client.server, client.key, client.ca);
  if (!c) return util::Fail(c.error());
  // Buffered stdout is written out before Trust takes over the terminal, so earlier text cannot
  // come out after Trust's own output.
  std::fflush(stdout);
  return c->Trust(*address, client::Terminal{0, 1});
}

util::Status CmdVerify(const std::vector<std::string>& args) {
  ClientFlags client;
  bool confirm = false;
  FlagSet fs = ClientFlagSet("verify", client);
  // Without --confirm the command only shows the verification code and marks nothing.
  fs.Bool(&confirm, "confirm", false,
          Tr("mark the key as verified (after comparing the code with the colleague)",
             "отметить ключ сверенным (после сравнения кода с коллегой)"));
  auto address = ParseWithAddress(fs, args);
  if (!address) return util::Fail(address.error());
  if (address->empty())
    return util::Fail(Tr("give an address: ulvane verify anna@example.org",
                         "укажите адрес: ulvane verify anna@example.org"));
  auto c = client::Client::New(client.server, client.key, client.ca);
  if (!c) return util::Fail(c.error());
  std::fflush(stdout);
  // confirm is passed through, so the same call either shows the code or also records the key as
  // verified.
  return c->Verify(*address, confirm, client::Terminal{0, 1});
}

}  // namespace cmd
