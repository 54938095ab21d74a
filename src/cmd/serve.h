// The checks of the serve command's settings that stand on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace cmd {

// Whether the limits (bytes) fit together: the box holds the largest letter
// (--letter-limit + 64 KiB), and a request carries it in base64 inside its
// JSON. The messages name the flags and the least value that would do.
util::Status CheckLimits(int64_t box, int64_t letter, int64_t request);

// The administrator addresses of a comma-separated list: trimmed, lowered,
// empty pieces skipped, in the given order. Each must be an address of the
// mail domain name (already lowered).
util::Result<std::vector<std::string>> ParseAdmins(std::string_view list, std::string_view name);

}  // namespace cmd
