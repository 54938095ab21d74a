// The admin command: a signed one-time link to the server's admin page.
#include "cmd/client_flags.h"
#include "cmd/commands.h"
#include "cmd/i18n.h"

namespace cmd {

util::Status CmdAdmin(const std::vector<std::string>& args) {
  ClientFlags client;
  bool print = false;
  FlagSet fs = clientFlags("admin", client);
  fs.Bool(&print, "print", false,
          Tr("only print the link, do not open the browser",
             "только напечатать ссылку, браузер не открывать"));
  if (auto used = fs.Parse(args); !used) return util::Fail(used.error());
  return util::Fail(NotAvailable("admin"));
}

}  // namespace cmd
