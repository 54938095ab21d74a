// The command line of ulvane: the first argument picks the command.
#pragma once

#include <string>

namespace cmd {

// Runs the command that argv names and returns the exit status: 0 for
// success and help, 1 when the command fails (its error printed on stderr
// after "ulvane:"), 2 for a missing or unknown command.
int Main(int argc, char** argv);

// Moves serve's plain HTTP listener off ":80". Only test programs call
// this; the product has no setting for it.
void SetPort80AddressForTesting(std::string address);

}  // namespace cmd
