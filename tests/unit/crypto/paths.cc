#include "paths.h"

#include <cstdlib>
#include <string_view>

namespace crypto_test {

bool PortableRequested() {
  const char* v = std::getenv("ULVANE_TEST_PORTABLE");
  return v != nullptr && std::string_view(v) == "1";
}

namespace {

// Chooses the path before any test runs.
const bool kPathChosen = (UseRequestedPath(), true);

}  // namespace
}  // namespace crypto_test
