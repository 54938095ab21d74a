// ulvane with the settings that only tests may change, taken from the
// environment: ULVANE_TEST_PORT80 moves serve's plain HTTP listener;
// ULVANE_TEST_CLOCK_FILE names a file holding a number of seconds that serve's
// mail server clock runs ahead of the system's (read at every tick; a missing
// or unreadable file counts 0); ULVANE_TEST_WRITE_LIMIT_MS shortens serve's
// write limit.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cmd/dispatch.h"

int main(int argc, char** argv) {
  if (const char* port80 = std::getenv("ULVANE_TEST_PORT80"); port80 != nullptr && *port80 != '\0')
    cmd::SetPort80AddressForTesting(port80);
  if (const char* ms = std::getenv("ULVANE_TEST_WRITE_LIMIT_MS"); ms != nullptr && *ms != '\0')
    cmd::SetWriteLimitForTesting(std::chrono::milliseconds(std::atoll(ms)));
  if (const char* file = std::getenv("ULVANE_TEST_CLOCK_FILE"); file != nullptr && *file != '\0') {
    cmd::SetServerClockForTesting([path = std::string(file)] {
      long long ahead = 0;
      std::ifstream(path) >> ahead;
      return std::chrono::system_clock::now() + std::chrono::seconds(ahead);
    });
  }
  return cmd::Main(argc, argv);
}
