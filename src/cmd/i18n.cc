/*
 * Reads the locale variables in precedence order to decide whether messages are Russian.
 */
#include "cmd/i18n.h"

#include <cstdlib>

#include "util/text.h"

namespace cmd {

bool IsRU() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return util::ToLowerAscii(value).starts_with("ru");
  }
  return false;
}

}  // namespace cmd
