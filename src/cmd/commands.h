// The commands of the ulvane executable. Each entry takes the arguments that
// follow its command word and returns an error, empty on success; the
// dispatcher prints a failure as "ulvane: <message>" and exits with 1, and
// treats ErrHelp (cmd/flags.h) as success.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace cmd {

// On the server (serve.cc, maintenance.cc): flags through ParseFlags, with
// ULVANE_<NAME>.
util::Status CmdServe(const std::vector<std::string>& args);
util::Status CmdUser(const std::vector<std::string>& args);
util::Status CmdBackup(const std::vector<std::string>& args);
util::Status CmdImport(const std::vector<std::string>& args);

// On a person's computer: flags through FlagSet::Parse only.
util::Status CmdJoin(const std::vector<std::string>& args);    // client.cc
util::Status CmdTrust(const std::vector<std::string>& args);   // client.cc
util::Status CmdVerify(const std::vector<std::string>& args);  // client.cc
util::Status CmdMCP(const std::vector<std::string>& args);     // mcp.cc
util::Status CmdAdmin(const std::vector<std::string>& args);   // admin.cc
util::Status CmdUI(const std::vector<std::string>& args);      // ui.cc

// The program's version, "0.3.0" in this release; "dev" when the build sets
// none.
std::string_view Version();

// The failure of a command that this build does not contain yet.
util::Error NotAvailable(std::string_view command);

}  // namespace cmd
