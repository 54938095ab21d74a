// Hexadecimal and base64 in the two alphabets the system uses: the standard
// one with "=" padding, and the URL-safe one without padding. Decoders accept
// only their own alphabet and padding rule, no white space; with `strict` they
// also refuse unused low bits that are not zero, so exactly one text decodes to
// each byte string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace util {

std::string HexEncode(ByteView b);
std::optional<Bytes> HexDecode(std::string_view s);  // either case

std::string Base64Encode(ByteView b);  // standard alphabet, padded
// Base64Encode(b) appended to out, encoded straight into out's buffer.
void AppendBase64(std::string& out, ByteView b);
std::optional<Bytes> Base64Decode(std::string_view s, bool strict = false);

std::string Base64UrlEncode(ByteView b);  // URL alphabet, no padding
std::optional<Bytes> Base64UrlDecode(std::string_view s, bool strict = false);

}  // namespace util
