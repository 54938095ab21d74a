// Opening a link in the person's browser through a small local redirect file,
// so that the link itself never appears on another program's command line.
#pragma once

#include <functional>
#include <string>

#include "util/error.h"

namespace cmd {

// Sweeps opener files older than two minutes from the temporary folder,
// writes a new "ulvane-open-*.html" that redirects to link, and starts the
// desktop's URL opener on it. Returns the clean-up action that removes the
// file (harmless to run twice).
util::Result<std::function<void()>> OpenBrowser(const std::string& link);

}  // namespace cmd
