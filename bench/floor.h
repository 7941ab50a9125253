// The floor: the least work that moves the bytes a frame must move. A first
// pass clears the accumulation entries, one pass per sample reads the sample
// and reads and writes them, a last pass reads them and writes the output. The arithmetic is a
// plain widening add and a narrowing store, which the compiler vectorises,
// so the loop runs at the speed of memory.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/support.h"

namespace vbench {

class Floor {
 public:
  Floor(int32_t width, int32_t height, vhost::Depth depth);
  // One frame of `samples` samples from the pool into the output, on `team`.
  void Frame(SamplePool& pool, int32_t samples, Team& team);
  // Bytes one frame moves: what the effect's passes read and write.
  static uint64_t FrameBytes(int32_t width, int32_t height, vhost::Depth depth, int32_t samples);

 private:
  int32_t width_, height_;
  vhost::Depth depth_;
  std::vector<uint8_t> entries_;
  vhost::World output_;
};

}  // namespace vbench
