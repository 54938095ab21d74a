/*
 * Wipes memory with OpenSSL's cleanse and compares equal-length byte strings in constant time;
 * unequal lengths return false at once.
 */
#include "util/bytes.h"

#include <openssl/crypto.h>

namespace util {

void Wipe(void* p, size_t n) {
  if (n != 0) OPENSSL_cleanse(p, n);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace util
