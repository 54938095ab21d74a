// pqtool: the primitives over a line protocol, for tests and interop scripts.
// Usage: pqtool <family> <operation> [args]; see each family's file.
#include <cstdio>
#include <string>
#include <vector>

#include "pqtool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs("usage: pqtool mlkem768|mldsa65|age|keys|tls <operation> [args]\n", stderr);
    return 2;
  }
  std::string family = args[0];
  args.erase(args.begin());
  if (family == "mlkem768") return pqtool::RunMlkem768(args);
  if (family == "mldsa65") return pqtool::RunMldsa65(args);
  if (family == "age") return pqtool::RunAge(args);
  if (family == "keys") return pqtool::RunKeys(args);
  if (family == "tls") return pqtool::RunTls(args);
  std::fprintf(stderr, "pqtool: unknown family %s\n", family.c_str());
  return 2;
}
