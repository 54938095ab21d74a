// The client commands join, trust and verify, and the flags that every
// command on a person's computer shares.
#include <span>

#include "cmd/client_flags.h"
#include "cmd/commands.h"
#include "cmd/i18n.h"

namespace cmd {

FlagSet clientFlags(std::string command, ClientFlags& flags) {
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
util::Result<std::string> parseWithAddress(FlagSet& flags, const std::vector<std::string>& args) {
  std::span<const std::string> rest = args;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    if (auto used = flags.Parse(rest.subspan(1)); !used) return util::Fail(used.error());
    return args[0];
  }
  auto used = flags.Parse(rest);
  if (!used) return util::Fail(used.error());
  return rest.size() - *used == 1 ? rest.back() : std::string();
}

}  // namespace

util::Status CmdJoin(const std::vector<std::string>& args) {
  ClientFlags client;
  bool print = false;
  FlagSet fs = clientFlags("join", client);
  fs.Bool(&print, "print", false,
          Tr("write only the key.pub line to stdout (the rest goes to stderr)",
             "напечатать в stdout только строку key.pub (остальное уйдёт в stderr)"));
  if (auto address = parseWithAddress(fs, args); !address) return util::Fail(address.error());
  return util::Fail(NotAvailable("join"));
}

util::Status CmdTrust(const std::vector<std::string>& args) {
  ClientFlags client;
  FlagSet fs = clientFlags("trust", client);
  if (auto address = parseWithAddress(fs, args); !address) return util::Fail(address.error());
  return util::Fail(NotAvailable("trust"));
}

util::Status CmdVerify(const std::vector<std::string>& args) {
  ClientFlags client;
  bool confirm = false;
  FlagSet fs = clientFlags("verify", client);
  fs.Bool(&confirm, "confirm", false,
          Tr("mark the key as verified (after comparing the code with the colleague)",
             "отметить ключ сверенным (после сравнения кода с коллегой)"));
  if (auto address = parseWithAddress(fs, args); !address) return util::Fail(address.error());
  return util::Fail(NotAvailable("verify"));
}

}  // namespace cmd
