/*
 * Parses a byte-count flag value: the text is trimmed and upper-cased, at most one trailing unit
 * among KB, MB and GB is cut off with the space before it, and the rest must be a positive
 * decimal. bytes_ is written only after every check passes. For example, "512 kb" becomes "512
 * KB", then "512" times 1024, giving 524288.
 */
#include "cmd/size.h"

#include <charconv>
#include <limits>
#include <utility>

#include "cmd/i18n.h"
#include "util/text.h"

namespace cmd {

util::Status Size::Set(std::string_view text) {
  std::string upper = util::ToUpperAscii(util::TrimSpace(text));
  std::string_view number = upper;
  int64_t multiplier = 1;
  for (auto [unit, bytes] : {std::pair{"KB", int64_t{1} << 10}, std::pair{"MB", int64_t{1} << 20},
                             std::pair{"GB", int64_t{1} << 30}}) {
    if (number.ends_with(unit)) {
      number = util::TrimSpace(number.substr(0, number.size() - 2));
      multiplier = bytes;
      break;
    }
  }
  // std::from_chars takes no leading '+', so one is dropped here. A '-' is left in place, so "-5"
  // parses as negative and is then rejected by n <= 0.
  if (number.starts_with('+')) number.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || n <= 0) {
    return util::Fail(
        Tr("size ", "размер ") + util::Quote(text) +
        Tr(": a number of bytes or 100MB, 512KB is needed", ": нужно число байт или 100MB, 512KB"));
  }
  // Checked before multiplying so the product cannot overflow. For GB the limit is max / 2^30 =
  // 8589934591, so "8589934592GB" is refused.
  if (n > std::numeric_limits<int64_t>::max() / multiplier) {
    return util::Fail(Tr("size ", "размер ") + util::Quote(text) +
                      Tr(" is too large", " слишком велик"));
  }
  bytes_ = n * multiplier;
  return util::Ok();
}

}  // namespace cmd
