#include "util/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

namespace util {
namespace {

constexpr size_t kTrimAfter = size_t{32} << 20;
constexpr auto kTrimInterval = std::chrono::seconds(1);

std::atomic<size_t> freed_since_trim{0};

// Once a second, trims the heap if enough was freed since the last time.
// Started by the first report; it lives as long as the process.
void TrimLoop() {
  while (true) {
    std::this_thread::sleep_for(kTrimInterval);
    if (freed_since_trim.load(std::memory_order_relaxed) < kTrimAfter) continue;
    freed_since_trim.store(0, std::memory_order_relaxed);
    malloc_trim(0);
  }
}

}  // namespace

void LimitAllocatorArenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void MapBlocksFrom(size_t bytes) { mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

void NoteFreed(size_t bytes) {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread(TrimLoop).detach();
    } catch (const std::system_error&) {
      // No thread to spare: memory is then given back only as the C library does.
    }
  });
  freed_since_trim.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace util
