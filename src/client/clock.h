// The two clocks of a refused request time. The mail server refuses a
// request whose signed time is too far from its own clock; which of the two
// clocks is wrong, neither side can tell. The answer's Date header says what
// the server's clock read, so the person is shown both times and the gap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace client {

// The Unix time of an HTTP date in the fixed form every server sends
// ("Sun, 06 Nov 1994 08:49:37 GMT"); nullopt for any other text.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// The Russian message of a refused request time: the gap, this computer's
// time in its own zone and the server's in UTC, and what to do. The date
// goes with each time when the two fall on different days.
std::string ClockGapMessage(util::Clocks clocks);

}  // namespace client
