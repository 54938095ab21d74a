// Bech32 (BIP-173, checksum constant 1) as age uses it for keys: no limit on
// the length of the data part. A string is all lower-case or all upper-case;
// the checksum is always computed over the lower-case form. Decoding is
// strict, so exactly one string decodes to each (prefix, data) pair in a given
// case: the padding bits of the last group must be zero and at most four.
// Secret keys pass through here, so characters and data are mapped without
// table lookups or branches on their values.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace crypto::bech32 {

// Encodes data under the human-readable prefix hrp, which must be non-empty,
// consist of printable ASCII (33..126) and not mix cases. The result has the
// case of hrp.
util::Result<std::string> Encode(std::string_view hrp, util::ByteView data);

struct Decoded {
  std::string hrp;         // in the case the string was written in
  util::SecretBytes data;  // identities carry secret keys
};

util::Result<Decoded> Decode(std::string_view s);

}  // namespace crypto::bech32
