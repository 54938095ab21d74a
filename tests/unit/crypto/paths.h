// The code path the crypto tests run. Every crypto test program runs the
// portable code when ULVANE_TEST_PORTABLE=1 is set (CTest runs them once so),
// and the AVX2 code otherwise where the processor has it. Tests that compare
// the two paths switch between them with OnEveryPath.
#pragma once

#include <gtest/gtest.h>

#include "util/cpu.h"

namespace crypto_test {

// Whether ULVANE_TEST_PORTABLE=1 asks for the portable code.
bool PortableRequested();

// Returns to the path the environment asked for.
inline void UseRequestedPath() { util::cpu::ForcePortableForTesting(PortableRequested()); }

// Runs body on the AVX2 path (where there is one) and on the portable one,
// naming the path in failures, then returns to the requested path.
template <class Body>
void OnEveryPath(Body body) {
  for (bool portable : {false, true}) {
    util::cpu::ForcePortableForTesting(portable);
    SCOPED_TRACE(util::cpu::UseAvx2() ? "AVX2 path" : "portable path");
    body();
  }
  UseRequestedPath();
}

}  // namespace crypto_test
