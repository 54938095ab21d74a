/*
 * Reduces text to one display line. Decoding stops at the first line break, invalid sequences are
 * read as U+FFFD, space characters become ' ', and other non-graphic ones are dropped. The trimmed
 * result is then cut to 100 code points and trimmed again.
 */
#include <utf8proc.h>

#include "seal/seal.h"
#include "util/text.h"

namespace seal {
namespace {

constexpr size_t kMaxCodePoints = 100;

bool IsLineBreak(int32_t code) {
  switch (code) {
    case '\r':
    case '\n':
    case 0x2028:
    case 0x2029:
    case 0x85:
    case '\v':
    case '\f':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CleanLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    util::Rune r = util::DecodeRune(text);
    text.remove_prefix(r.size);
    int32_t code = r.code < 0 ? 0xFFFD : r.code;
    if (IsLineBreak(code)) break;
    if (util::IsSpace(code))
      code = ' ';
    else if (!util::IsGraphic(code))
      continue;
    uint8_t encoded[4];
    out.append(reinterpret_cast<char*>(encoded),
               static_cast<size_t>(utf8proc_encode_char(code, encoded)));
  }
  std::string_view line = util::TrimSpace(out);
  // out is valid UTF-8 now; keep its first 100 code points.
  size_t kept = 0, end = 0;
  while (end < line.size() && kept < kMaxCodePoints) {
    end += util::DecodeRune(line.substr(end)).size;
    ++kept;
  }
  // Trims a second time because the cut can leave a trailing space, for example when the 100th
  // kept code point is a space.
  return std::string(util::TrimSpace(line.substr(0, end)));
}

}  // namespace seal
