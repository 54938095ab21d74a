// The flags every command on a person's computer shares, and the address
// argument of join, trust and verify. Client commands read no environment
// variables for their flags.
#pragma once

#include <string>
#include <vector>

#include "cmd/flags.h"
#include "util/error.h"

namespace cmd {

struct ClientFlags {
  std::string server;  // the server's base URL; empty: found by discovery
  std::string key;     // the key file; empty: the default key
  std::string ca;      // an extra trusted certificate file
};

// A new flag set named after the command with --server, --key and --ca bound
// to *flags; the command adds its own flags.
FlagSet clientFlags(std::string command, ClientFlags& flags);

// Parses the flags of a command that takes one address: the first argument
// is the address when it is not empty and does not begin with "-" (the flags
// follow it, anything after them is ignored); otherwise the flags come first
// and the address is the one argument left after them, or empty when not
// exactly one is left.
util::Result<std::string> parseWithAddress(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace cmd
