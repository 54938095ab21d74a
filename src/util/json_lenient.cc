#include "util/json_lenient.h"

#include <utf8proc.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/encoding.h"
#include "util/text.h"

namespace util::json {
namespace {

// Equal under simple case folding, rune by rune; bad bytes compare as bytes.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a), rb = DecodeRune(b);
    if (ra.code < 0 || rb.code < 0) {
      if (ra.code != rb.code || a[0] != b[0]) return false;
    } else if (ra.code != rb.code && utf8proc_tolower(ra.code) != utf8proc_tolower(rb.code) &&
               utf8proc_toupper(ra.code) != utf8proc_toupper(rb.code)) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.code < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

Error TypeError(std::string_view key, std::string_view want) {
  return Error("json: field " + Quote(key) + ": want " + std::string(want));
}

// How many bytes at the start of s, in whole 8-byte words, are printable
// ASCII other than the quote and the backslash (the rest is left to the byte
// loop).
size_t PlainWords(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  // The high bit of each byte of x that is zero is set (no false positives
  // in the bytes before the first zero byte, which is all that matters).
  auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  size_t n = 0;
  for (; n + 8 <= s.size(); n += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + n, 8);
    uint64_t special = (w & kHigh) | zero_bytes(w & ~(kOnes * 0x1F)) |
                       zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
    if (special != 0) break;
  }
  return n;
}

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    // Printable ASCII other than the quote and the backslash goes out as it
    // is, a whole run at a time: base64 and most keys are nothing else.
    size_t plain = PlainWords(s);
    while (plain < s.size()) {
      auto ch = static_cast<unsigned char>(s[plain]);
      if (ch < 0x20 || ch >= 0x80 || ch == '"' || ch == '\\') break;
      ++plain;
    }
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    Rune r = DecodeRune(s);
    if (r.code < 0) {
      out += "\\ufffd";
    } else if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
    } else if (r.code == '\n') {
      out += "\\n";
    } else if (r.code == '\r') {
      out += "\\r";
    } else if (r.code == '\t') {
      out += "\\t";
    } else if (r.code < 0x20) {
      out += "\\u00";
      out += kHex[r.code >> 4];
      out += kHex[r.code & 15];
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out += '"';
}

void Write(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        WriteString(out, member.key());
        out += ':';
        Write(out, member.value());
      }
      out += '}';
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        Write(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::string:
      WriteString(out, v.get_string());
      break;
    case boost::json::kind::double_:
      // A number past the double range reads as an infinity, which JSON
      // cannot write (Boost would write "Infinity"): null, as browsers do.
      if (!std::isfinite(v.get_double())) {
        out += "null";
        break;
      }
      out += boost::json::serialize(v);
      break;
    default:  // integers, booleans and null
      out += boost::json::serialize(v);
      break;
  }
}

// The length of v's text when no string needs escaping (numbers counted at
// their longest), so that the text is written into one allocation: listings
// run to megabytes.
size_t SizeHint(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      size_t n = 2;
      for (const auto& member : v.get_object())
        n += member.key().size() + 4 + SizeHint(member.value());
      return n;
    }
    case boost::json::kind::array: {
      size_t n = 2;
      for (const auto& item : v.get_array()) n += 1 + SizeHint(item);
      return n;
    }
    case boost::json::kind::string:
      return v.get_string().size() + 2;
    default:
      return 24;
  }
}

}  // namespace

Result<boost::json::object> ParseObject(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, options);
  if (ec) return Fail("json: " + ec.message());
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) return Fail("json: want an object");
  return std::move(v.get_object());
}

const boost::json::value* Find(const boost::json::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& member : obj) {
    if (EqualFold(member.key(), key)) return &member.value();
  }
  return nullptr;
}

Status ReadString(const boost::json::object& obj, std::string_view key, std::string& out) {
  const boost::json::value* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "text"));
  out = ValidUtf8(v->get_string());
  return Ok();
}

Status ReadInt(const boost::json::object& obj, std::string_view key, int64_t& out) {
  const boost::json::value* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(v->get_uint64());
  } else {
    return Fail(TypeError(key, "an integer"));
  }
  return Ok();
}

Status ReadBytes(const boost::json::object& obj, std::string_view key, Bytes& out) {
  const boost::json::value* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "base64 text"));
  std::optional<Bytes> decoded = Base64Decode(v->get_string());
  if (!decoded) return Fail(TypeError(key, "base64 text"));
  out = std::move(*decoded);
  return Ok();
}

std::string Marshal(const boost::json::value& v) {
  std::string out;
  out.reserve(SizeHint(v) + 1);  // room for the line feed writers add
  Write(out, v);
  return out;
}

void AppendString(std::string& out, std::string_view s) { WriteString(out, s); }

}  // namespace util::json
