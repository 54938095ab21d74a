// Giving memory back to the system after a spike.
//
// The C library keeps freed memory for reuse; after a flood of large
// requests or many connections that can leave a server holding hundreds of
// megabytes it no longer uses. Servers report what they free in large pieces
// (buffers, connections), and a background thread trims the heap once a
// second when 32 MiB or more has been reported since its last trim.
#pragma once

#include <cstddef>

namespace util {

// Caps the allocator's per-thread arenas, so that memory freed on one thread
// is reused by the others instead of staying in an arena of its own.
void LimitAllocatorArenas(int arenas);

// Records that about `bytes` were freed (starting the trimming thread on
// the first call).
void NoteFreed(size_t bytes);

}  // namespace util
