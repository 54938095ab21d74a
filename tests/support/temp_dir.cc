/*
 * Creates a unique folder under TMPDIR, or /tmp when TMPDIR is unset or empty, using mkdtemp, and
 * deletes the whole tree on destruction.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/ulvane-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload of remove_all reports failure without throwing, so the destructor
  // cannot throw.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support
