// The mailbox key the harnesses that need one share, fixed so that the
// committed seeds (signed requests, sealed letters) stay valid for it.
#pragma once

#include <chrono>
#include <string_view>

#include "keys/keys.h"

namespace fuzz {

inline constexpr std::string_view kAddress = "fuzz@example.org";
inline constexpr std::string_view kDomain = "example.org";

// The time the seed letters carry and the harnesses open them at.
inline const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1767225600)};

// The key of kAddress, parsed once.
const keys::Secret& Secret();
const keys::Public& Public();

}  // namespace fuzz
