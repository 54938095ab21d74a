// The message language of the command line: Russian or English, chosen per
// message from the locale variables.
#pragma once

#include <string>
#include <string_view>

namespace cmd {

// True when messages are to be Russian: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty decides alone, Russian when it begins with
// "ru" in any case; English when none is set.
bool IsRU();

// The English or the Russian text, by IsRU.
inline std::string Tr(std::string_view en, std::string_view ru) {
  return std::string(IsRU() ? ru : en);
}

}  // namespace cmd
