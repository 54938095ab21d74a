// The code path the crypto tests run. Every crypto test program runs the
// portable code when ULVANE_TEST_PORTABLE=1 is set (CTest runs them once so),
// and the AVX2 code otherwise where the processor has it. Tests that compare
// the two paths switch between them with OnEveryPath.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <utility>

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

// f's result on the portable path and on the AVX2 path, in that order; then
// back to the requested path.
template <class F>
auto BothPaths(const F& f) {
  util::cpu::ForcePortableForTesting(true);
  auto portable = f();
  util::cpu::ForcePortableForTesting(false);
  auto avx2 = f();
  UseRequestedPath();
  return std::pair(std::move(portable), std::move(avx2));
}

// Random polynomials of 256 coefficients in [lo, hi]; every fourth is made of
// the two ends only, where overflows would show.
template <class Coefficient>
class Inputs {
 public:
  using Poly = std::array<Coefficient, 256>;

  explicit Inputs(uint32_t seed) : rng_(seed) {}

  Poly Next(int32_t lo, int32_t hi) {
    Poly p;
    const bool edges = count_++ % 4 == 3;
    std::uniform_int_distribution<int32_t> any(lo, hi);
    for (auto& x : p) x = static_cast<Coefficient>(edges ? (rng_() % 2 != 0 ? lo : hi) : any(rng_));
    return p;
  }

 private:
  std::mt19937 rng_;
  int count_ = 0;
};

}  // namespace crypto_test
