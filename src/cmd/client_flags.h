// The flags every command on a person's computer shares. Client commands
// read no environment variables for their flags.
#pragma once

#include <string>

#include "cmd/flags.h"

namespace cmd {

struct ClientFlags {
  std::string server;  // the server's base URL; empty: found by discovery
  std::string key;     // the key file; empty: the default key
  std::string ca;      // an extra trusted certificate file
};

// A new flag set named after the command with --server, --key and --ca bound
// to *flags; the command adds its own flags.
FlagSet ClientFlagSet(std::string command, ClientFlags& flags);

}  // namespace cmd
