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

// Letters, marks, numbers, punctuation, symbols and space separators; format
// characters (Cf) are a category of their own and never graphic.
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
    else if (!IsGraphic(code))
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
  return std::string(util::TrimSpace(line.substr(0, end)));
}

}  // namespace seal
