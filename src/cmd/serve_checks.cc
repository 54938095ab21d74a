// The checks of the serve command's settings that stand on their own, apart
// from the server they configure, so that they can be tested and fuzzed alone.
#include <cstdint>
#include <limits>
#include <string>

#include "api/address.h"
#include "cmd/i18n.h"
#include "cmd/serve.h"
#include "util/text.h"

namespace cmd {
namespace {

// What sealing adds to a letter at most, "64KB" in the messages.
constexpr int64_t kSealAllowance = 65536;

}  // namespace

util::Status CheckLimits(int64_t box, int64_t letter, int64_t request) {
  if (letter > std::numeric_limits<int64_t>::max() - kSealAllowance)
    return util::Fail(Tr("--letter-limit is too large", "--letter-limit слишком велик"));
  int64_t need = letter + kSealAllowance;
  if (box < need) {
    std::string b = std::to_string(box), n = std::to_string(need);
    return util::Fail(Tr("--box-limit (" + b +
                             " bytes) is smaller than the largest letter: it must be at least "
                             "--letter-limit + 64KB = " +
                             n + " bytes",
                         "--box-limit (" + b +
                             " байт) меньше предельного письма: нужно не меньше "
                             "--letter-limit + 64KB = " +
                             n + " байт"));
  }
  if ((request - kSealAllowance) / 4 < need / 3 + 1) {
    std::string r = std::to_string(request);
    // Unsigned: for a letter limit near the largest size the least request
    // limit is past what a signed 64-bit number holds (but within 2^64).
    uint64_t least_bytes = 4 * (static_cast<uint64_t>(need) / 3 + 1) + kSealAllowance;
    std::string least = std::to_string(least_bytes);
    return util::Fail(
        Tr("--request-limit (" + r +
               " bytes) cannot carry a letter of the largest size: it must be at least "
               "(--letter-limit + 64KB) x 4/3 + 64KB = about " +
               least + " bytes",
           "--request-limit (" + r +
               " байт) не вмещает письмо предельного размера: нужно не меньше "
               "(--letter-limit + 64KB) × 4/3 + 64KB ≈ " +
               least + " байт"));
  }
  return util::Ok();
}

util::Result<std::vector<std::string>> ParseAdmins(std::string_view list, std::string_view name) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string piece = util::ToLowerAscii(util::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (piece.empty()) continue;
    if (!api::MatchesAddressPattern(piece) || api::ServerName(piece) != name) {
      std::string q = util::Quote(piece), n(name);
      return util::Fail(Tr("--admins: address " + q + " must look like name@" + n,
                           "--admins: адрес " + q + " должен быть вида имя@" + n));
    }
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace cmd
