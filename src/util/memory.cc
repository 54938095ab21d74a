#include "util/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace util {
namespace {

constexpr size_t kTrimAfter = size_t{32} << 20;
constexpr int64_t kTrimInterval = 1'000'000'000;  // nanoseconds

std::atomic<size_t> freed_since_trim{0};
std::atomic<int64_t> last_trim{0};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void LimitAllocatorArenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void NoteFreed(size_t bytes) {
  if (freed_since_trim.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter) return;
  int64_t now = Now();
  int64_t last = last_trim.load(std::memory_order_relaxed);
  if (now - last < kTrimInterval) return;
  // One thread wins the right to trim; the others go on.
  if (!last_trim.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  freed_since_trim.store(0, std::memory_order_relaxed);
  malloc_trim(0);
}

}  // namespace util
