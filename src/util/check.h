// Fatal checks, for failures that no input can cause: memory exhausted, a
// library that cannot do what it always does (OpenSSL without SHA-256), an
// invariant of our own broken. Carrying on would be worse than stopping, so
//
//   ULVANE_CHECK(condition);
//   ULVANE_CHECK(condition, detail);  // detail: anything a string_view takes
//
// logs "check failed at file:line: condition[: detail]" and aborts when the
// condition is false. The detail is only evaluated then. Never use it for
// input, which gets an error value (util::Result), and never put a secret in
// the detail.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "util/log.h"

namespace util {

[[noreturn, gnu::cold, gnu::noinline]] inline void CheckFailed(const char* file, int line,
                                                               const char* condition,
                                                               std::string_view detail = {}) {
  std::string message =
      "check failed at " + std::string(file) + ":" + std::to_string(line) + ": " + condition;
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  LogLine(message);
  std::abort();
}

}  // namespace util

#define ULVANE_CHECK(condition, ...)                                                  \
  do {                                                                                \
    if (!(condition)) [[unlikely]] {                                                  \
      ::util::CheckFailed(__FILE__, __LINE__, #condition __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                 \
  } while (false)
