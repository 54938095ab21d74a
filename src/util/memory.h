// Giving memory back to the system after a spike.
//
// The C library keeps freed memory for reuse; after a flood of large
// requests that can leave a server holding hundreds of megabytes it no longer
// uses. Servers report the large buffers they free, and the heap is trimmed
// once enough has been freed (at most once a second).
#pragma once

#include <cstddef>

namespace util {

// Caps the allocator's per-thread arenas, so that memory freed on one thread
// is reused by the others instead of staying in an arena of its own.
void LimitAllocatorArenas(int arenas);

// Records that a buffer of `bytes` was freed; trims the heap when 32 MiB or
// more has been freed since the last trim and a second has passed.
void NoteFreed(size_t bytes);

}  // namespace util
