/*
 * Provides UTF-8 and Unicode helpers built on utf8proc's categories. DecodeRune is the base: Quote
 * and TrimSpace step through text with it, and each invalid byte advances by one, so no input
 * stalls a loop. Quote keeps printable runes as raw bytes and escapes the rest. Case mapping
 * touches ASCII letters only.
 */
#include "util/text.h"

#include <utf8proc.h>

namespace util {
namespace {

// Printable as the quoting shows it: graphic characters except the space
// separators, with the ASCII space the one exception.
bool IsPrintable(int32_t r) {
  return r == ' ' || (IsGraphic(r) && utf8proc_category(r) != UTF8PROC_CATEGORY_ZS);
}

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes the most significant digit first: v 0x7F with 2 digits gives "7f".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 15];
}

}  // namespace

bool IsGraphic(int32_t code) {
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
    case UTF8PROC_CATEGORY_ZS:
      return true;
    default:
      return false;
  }
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {-1, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t need;
  int32_t code, min;
  // C0 and C1 would only start overlong two-byte forms, and F5 to FF start nothing valid, so both
  // take the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2, code = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3, code = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4, code = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A truncated sequence counts as one bad byte.
  if (s.size() < need) return {-1, 1};
  for (size_t i = 1; i < need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    code = (code << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms by the minimum, code points past U+10FFFF, and surrogates. For example,
  // E2 82 AC decodes to 0x20AC with size 3.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {-1, 1};
  return {code, need};
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.code < 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
    } else if (r.code == '"' || r.code == '\\') {
      out += '\\';
      out += static_cast<char>(r.code);
    } else if (IsPrintable(r.code)) {
      out.append(s.substr(0, r.size));
    } else {
      switch (r.code) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.code < ' ' || r.code == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r.code), 2);
          } else if (r.code < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r.code), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r.code), 8);
          }
      }
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

bool IsSpace(int32_t code) { return IsUnicodeSpace(code); }

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.code < 0 || !IsUnicodeSpace(r.code)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    size_t start = s.size() - 1;
    // Walks back over at most three continuation bytes to a lead byte. For bytes 61 C2 A0, start
    // moves from 2 to 1 and decodes U+00A0 of size 2; 1 + 2 equals the size, so it is trimmed.
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    Rune r = DecodeRune(s.substr(start));
    // An invalid tail, or a sequence that does not end at the end of s, stops the trimming.
    if (r.code < 0 || start + r.size != s.size() || !IsUnicodeSpace(r.code)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace util
