// Reading the public test vectors: hex fields and Wycheproof files.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace testing_support {

// Hex text decoded; text that is not hex fails the test and gives no bytes.
util::Bytes Hex(std::string_view hex);

// The SHA-256 of the data in lower-case hex, as vectors give large values.
std::string Sha256Hex(util::ByteView data);

// A JSON file from the Wycheproof folder of the vectors; a missing or broken
// file fails the test and gives an empty object.
boost::json::value LoadWycheproof(const std::string& name);

}  // namespace testing_support
