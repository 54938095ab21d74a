// Bech32 decoding: any text; what decodes must encode back to the same text,
// since exactly one string decodes to each prefix and data in a given case.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "crypto/bech32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = crypto::bech32::Decode(text);
  if (!decoded) return 0;
  auto encoded = crypto::bech32::Encode(decoded->hrp, decoded->data.View());
  fuzz::Check(encoded && *encoded == text, "a decoded string does not encode back to itself");
  return 0;
}
