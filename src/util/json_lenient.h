// JSON as every reader in the system takes it, and the compact form writers
// produce. Reading is lenient: unknown keys are ignored, a key is matched
// exactly or, when no key matches exactly, without regard to case, and a null
// leaves the field as it was. Writing is compact, without HTML escaping and
// without a trailing line feed; it is the form that signatures are made over.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace util::json {

// Parses text that holds one JSON object (white space around it allowed).
// A top-level null reads as an empty object. Strings that are not valid UTF-8
// are accepted; ReadString repairs them.
Result<boost::json::object> ParseObject(std::string_view text);

// The value of key: the member with exactly that key, else the first member
// whose key equals it without regard to case; nullptr when there is none.
const boost::json::value* Find(const boost::json::object& obj, std::string_view key);

// Each reader leaves out untouched when the key is absent or its value is
// null, and fails when the value has another type.
// Text; bytes that are not valid UTF-8 become U+FFFD, one for each bad byte.
Status ReadString(const boost::json::object& obj, std::string_view key, std::string& out);
// A JSON integer within the signed 64-bit range (no fraction, no exponent).
Status ReadInt(const boost::json::object& obj, std::string_view key, int64_t& out);
// Standard base64 with padding inside a JSON string.
Status ReadBytes(const boost::json::object& obj, std::string_view key, Bytes& out);

// Compact JSON text of v with its object keys in insertion order, "<", ">"
// and "&" left as they are, U+2028 and U+2029 escaped, bytes that are not
// valid UTF-8 written as U+FFFD, and an infinite number (what a number beyond
// the double range reads as) written as null; no trailing line feed.
std::string Marshal(const boost::json::value& v);

// Appends s as a JSON string (quoted, escaped) exactly as Marshal writes it:
// for writers that put their text straight into a buffer.
void AppendString(std::string& out, std::string_view s);

}  // namespace util::json
