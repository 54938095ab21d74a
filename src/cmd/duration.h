// Durations in the notation of Go's time package, which --ttl uses:
// "720h", "1h30m", "1.5h", "-2m3.5s", "300ms"; units ns, us (or µs), ms, s,
// m, h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace cmd {

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit. Fails with "time: invalid duration \"...\"" (or the
// missing- and unknown-unit variants) for anything else or on overflow.
util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest such text, as Go prints durations: "720h0m0s", "1.5s",
// "300ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace cmd
