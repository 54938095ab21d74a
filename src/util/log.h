// The process log: one line per entry on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Never pass it a secret, a
// token, a signature header or a letter.
#pragma once

#include <string_view>

namespace util {

void LogLine(std::string_view message);

}  // namespace util
