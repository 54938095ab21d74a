// The ui command: the local mail page on 127.0.0.1.
#include "cmd/client_flags.h"
#include "cmd/commands.h"
#include "cmd/i18n.h"

namespace cmd {

util::Status CmdUI(const std::vector<std::string>& args) {
  ClientFlags client;
  bool print = false;
  FlagSet fs = ClientFlagSet("ui", client);
  fs.Bool(&print, "print", false,
          Tr("only print the link, do not open the browser",
             "только напечатать ссылку, браузер не открывать"));
  if (auto used = fs.Parse(args); !used) return util::Fail(used.error());
  return util::Fail(NotAvailable("ui"));
}

}  // namespace cmd
