#include <cstdio>

#include "pqtool.h"

namespace pqtool {

int RunMlkem768(const std::vector<std::string>&) {
  std::fputs("pqtool: mlkem768 is not in this build\n", stderr);
  return 2;
}

}  // namespace pqtool
