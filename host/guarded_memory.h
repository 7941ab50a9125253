// Memory straight from the system's pages, for blocks whose misuse must fault
// at once rather than corrupt quietly: a block ends right before a page that
// cannot be read, and a retired block becomes unreadable and keeps its
// address for a while, so that a pointer kept past a move or a free faults on
// its next use instead of reading someone else's bytes.
#pragma once

#include <cstddef>

namespace vhost::guarded {

// `size` bytes (at least one), 16-byte aligned, ending at most 15 bytes before
// an inaccessible page. Null when the system has no memory left.
void* Allocate(size_t size);
// Makes the block unreadable; its pages return to the system only after many
// later blocks were retired, so that its address is not handed out again
// soon. `size` is the size it was allocated with.
void Retire(void* block, size_t size);
// An address that faults when read, for the whole process's life.
const void* Unreadable();

}  // namespace vhost::guarded
