#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts("ulvane 0.3.0");
    return 0;
  }
  std::fputs("ulvane: not yet\n", stderr);
  return 2;
}
