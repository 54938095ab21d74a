// The value of a result a test cannot go on without.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "util/error.h"

namespace testing_support {

// The value of r; an error fails the test and ends the program, since
// nothing after it could mean anything.
template <class T>
T Must(util::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    std::abort();
  }
  return std::move(*r);
}

}  // namespace testing_support
