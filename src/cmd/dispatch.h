// The command line of ulvane: the first argument picks the command.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace cmd {

// Runs the command that argv names and returns the exit status: 0 for
// success and help, 1 when the command fails (its error printed on stderr
// after "ulvane:"), 2 for a missing or unknown command.
int Main(int argc, char** argv);

// Moves serve's plain HTTP listener off ":80". Only test programs call
// this; the product has no setting for it.
void SetPort80AddressForTesting(std::string address);

// Shortens the mail server's write limit (120 s), which also ends a long
// download once no byte has moved for that long. Only test programs call
// this.
void SetWriteLimitForTesting(std::chrono::milliseconds limit);

// Gives serve's mail server another clock (sessions and signed-request times
// are judged by it). Only test programs call this.
void SetServerClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace cmd
