// Bytes from the operating system's cryptographic random source.
#pragma once

#include <span>

#include "util/bytes.h"

namespace util {

// Fills out with random bytes. The source failing is not recoverable: the
// process aborts rather than continue with predictable keys.
void RandomFill(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);

}  // namespace util
