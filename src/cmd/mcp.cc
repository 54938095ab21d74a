// The mcp command: the assistant tool server of one mailbox on standard input
// and output.
#include "cmd/client_flags.h"
#include "cmd/commands.h"

namespace cmd {

util::Status CmdMCP(const std::vector<std::string>& args) {
  ClientFlags client;
  FlagSet fs = clientFlags("mcp", client);
  if (auto used = fs.Parse(args); !used) return util::Fail(used.error());
  return util::Fail(NotAvailable("mcp"));
}

}  // namespace cmd
