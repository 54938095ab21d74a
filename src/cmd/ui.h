// The ui command's port choice: a port that stays the same for a mailbox
// from run to run, so that the page's read marks (kept by the browser per
// host and port) survive between runs.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/ui.h"
#include "util/error.h"

namespace cmd {

// Attempt i (0 to 9) of the stable port of a mailbox address: 20000 plus the
// 32-bit FNV-1a hash of the address modulo 40000, plus i, wrapping within
// 20000…59999.
uint16_t UiPort(std::string_view address, int attempt);

// The first of the ten attempts that listens on 127.0.0.1, with true; when
// all ten are busy, any free port with false.
util::Result<std::pair<ui::Listener, bool>> ListenStable(std::string_view address);

}  // namespace cmd
