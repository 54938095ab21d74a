#include <cstdio>

#include "pqtool.h"

namespace pqtool {

int RunMldsa65(const std::vector<std::string>&) {
  std::fputs("pqtool: mldsa65 is not in this build\n", stderr);
  return 2;
}

}  // namespace pqtool
