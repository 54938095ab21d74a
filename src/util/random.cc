/*
 * RAND_bytes takes an int length, so RandomFill asks for at most INT_MAX bytes per call and aborts
 * on any failure; RandomBytes allocates and fills n bytes.
 */
#include "util/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace util {

void RandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t n = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      std::fputs("ulvane: the random source failed\n", stderr);
      std::abort();
    }
    done += n;
  }
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RandomFill(b);
  return b;
}

}  // namespace util
