/*
 * Checks mailbox addresses and server names with hand-written character tests rather than a regex
 * engine. ValidAddress runs the pattern test on the whole text, then IsDomain on the part after
 * the first "@".
 */
#include "api/address.h"

namespace api {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsAddressChar(char c) { return IsLowerAlnum(c) || c == '.' || c == '_' || c == '-'; }

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool MatchesAddressPattern(std::string_view address) {
  size_t at = address.find('@');
  // The first "@" splits the text. Any second "@" is refused by the loop below, since it is not an
  // address character. An "@" at either end leaves one side empty and fails here.
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    if (i != at && !IsAddressChar(address[i])) return false;
  }
  return true;
}

std::string ServerName(std::string_view address) {
  size_t at = address.find('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

bool IsDomain(std::string_view name) {
  if (name.size() > 253) return false;
  size_t labels = 0;
  std::string_view last;
  for (std::string_view rest = name;;) {
    size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!IsLabel(last)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return labels >= 2 && !(last.front() >= '0' && last.front() <= '9');
}

bool ValidAddress(std::string_view address) {
  return MatchesAddressPattern(address) && IsDomain(ServerName(address));
}

}  // namespace api
