/*
 * Gives each sentinel error an identity of its own and wraps messages while keeping every other
 * field.
 */
#include "util/error.h"

#include <atomic>

namespace util {

Error Error::Sentinel(std::string message) {
  // Counting starts at 1 because identity 0 means the error is no sentinel.
  static std::atomic<unsigned> next{1};
  Error err(std::move(message));
  err.identity_ = next.fetch_add(1);
  return err;
}

Error Error::Wrap(std::string_view prefix) const {
  Error wrapped = *this;
  wrapped.message_ = std::string(prefix) + ": " + message_;
  return wrapped;
}

}  // namespace util
