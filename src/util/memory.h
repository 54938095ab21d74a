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

// Gives every block of bytes or more a mapping of its own, returned to the
// system as soon as it is freed. (The C library raises its own threshold
// after the first such block is freed, and keeps the large blocks that
// follow, such as the answers being written, in its arenas.)
void MapBlocksFrom(size_t bytes);

// Records that about `bytes` were freed (starting the trimming thread on
// the first call).
void NoteFreed(size_t bytes);

}  // namespace util
