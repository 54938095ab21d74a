// Byte counts as flag values: "104857600", "100MB", "512 kb", "2GB" (units of
// 1024, case-insensitive). The text form is the plain number of bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/flags.h"

namespace cmd {

class Size final : public FlagValue {
 public:
  explicit Size(int64_t bytes = 0) : bytes_(bytes) {}

  // Accepts a positive whole number with at most one unit KB, MB or GB,
  // white space around either; the result must fit in 63 bits. On failure
  // the value is unchanged.
  util::Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(bytes_); }

  int64_t Bytes() const { return bytes_; }

 private:
  int64_t bytes_;
};

}  // namespace cmd
