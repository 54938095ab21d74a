#include "util/cpu.h"

#include <atomic>

namespace util::cpu {
namespace {

bool ProcessorHasAvx2() {
  // libgcc checks the CPUID bit and that the operating system saves the
  // 256-bit registers (XGETBV) before it reports AVX2.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

std::atomic<bool> forced_portable{false};

}  // namespace

bool UseAvx2() {
  static const bool kHasAvx2 = ProcessorHasAvx2();
  return kHasAvx2 && !forced_portable.load(std::memory_order_relaxed);
}

void ForcePortableForTesting(bool portable) {
  forced_portable.store(portable, std::memory_order_relaxed);
}

}  // namespace util::cpu
