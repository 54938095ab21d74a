#include "cmd/commands.h"

#include "cmd/i18n.h"

// The build passes the release version; a build that does not is a developer's.
#ifndef ULVANE_VERSION
#define ULVANE_VERSION "dev"
#endif

namespace cmd {

std::string_view Version() { return ULVANE_VERSION; }

util::Error NotAvailable(std::string_view command) {
  std::string name(command);
  return util::Error(IsRU() ? "команда " + name + " недоступна в этой сборке"
                            : name + " is not available in this build");
}

}  // namespace cmd
