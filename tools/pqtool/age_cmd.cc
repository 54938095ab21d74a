#include <cstdio>

#include "pqtool.h"

namespace pqtool {

int RunAge(const std::vector<std::string>&) {
  std::fputs("pqtool: age is not in this build\n", stderr);
  return 2;
}

}  // namespace pqtool
