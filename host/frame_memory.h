// Memory of worlds and handle blocks kept for the next ones of the same size.
// A render makes blocks of a few sizes over and over (outputs, samples,
// canvases, decoded frames, the effect's buffer), and memory fresh from the
// system costs a page fault for every page of it: a 1080p float world is 8000
// of them. Off by default, so that tests see every block in memory of its
// own; the command line turns it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vhost {

// Keeps up to `max_bytes` of the memory of blocks that end; 0 (the default)
// keeps none and lets go of what is kept.
void KeepFrameMemory(uint64_t max_bytes);

// A block of `size` bytes, kept or new (contents undefined; throws
// std::bad_alloc), and its return.
std::unique_ptr<uint8_t[]> TakeFrameMemory(size_t size);
void GiveFrameMemory(std::unique_ptr<uint8_t[]> block, size_t size);

// Bytes kept now, for tests.
uint64_t KeptFrameMemory();

}  // namespace vhost
