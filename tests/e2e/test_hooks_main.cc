// ulvane with the settings that only tests may change, taken from the
// environment: ULVANE_TEST_PORT80 moves serve's plain HTTP listener.
#include <cstdlib>

#include "cmd/dispatch.h"

int main(int argc, char** argv) {
  if (const char* port80 = std::getenv("ULVANE_TEST_PORT80"); port80 != nullptr && *port80 != '\0')
    cmd::SetPort80AddressForTesting(port80);
  return cmd::Main(argc, argv);
}
