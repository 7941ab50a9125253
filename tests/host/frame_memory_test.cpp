// World memory kept for the next world of its size: reused only for that size,
// every reused world as clean as a new one, never more kept than allowed.
#include "host/frame_memory.h"

#include <gtest/gtest.h>

#include "host/world.h"

namespace {

using vhost::Depth;
using vhost::World;

class FrameMemory : public ::testing::Test {
 protected:
  void TearDown() override { vhost::KeepFrameMemory(0); }
};

const void* DataOf(World& w) {
  return w.get()->data;
}

TEST_F(FrameMemory, OffByDefaultNothingIsKept) {
  { World w(64, 32, Depth::k32); }
  EXPECT_EQ(vhost::KeptFrameMemory(), 0u);
}

TEST_F(FrameMemory, AWorldOfTheSameSizeTakesTheMemoryBackCleared) {
  vhost::KeepFrameMemory(1 << 20);
  const void* first = nullptr;
  {
    World w(64, 32, Depth::k16, 0, 0, 8);
    first = DataOf(w);
    w.FillBytes(0xFF);
    w.row_bytes(0)[-1] = 0;  // the guard before the first row, as a stray write would
  }
  EXPECT_GT(vhost::KeptFrameMemory(), 0u);
  World again(64, 32, Depth::k16, 3, 4, 8);
  EXPECT_EQ(DataOf(again), first);
  EXPECT_EQ(vhost::KeptFrameMemory(), 0u);
  EXPECT_TRUE(again.GuardsIntact());
  for (uint8_t b : again.PackedBytes()) ASSERT_EQ(b, 0);
  EXPECT_EQ(again.get()->origin_x, 3);
  World other(65, 32, Depth::k16);  // another size: memory of its own
  EXPECT_NE(DataOf(other), first);
}

TEST_F(FrameMemory, KeepsNoMoreThanAllowedAndTheNewestSizeWins) {
  const uint64_t one = 64 * 64 * 16 + 128;  // a 64x64 float world and its guards
  vhost::KeepFrameMemory(2 * one + 10);
  { World a(64, 64, Depth::k32), b(64, 64, Depth::k32), c(64, 64, Depth::k32); }
  EXPECT_EQ(vhost::KeptFrameMemory(), 2 * one);
  { World big(100, 64, Depth::k32); }  // the blocks of the old size make room
  EXPECT_EQ(vhost::KeptFrameMemory(), 100u * 64u * 16u + 128u);
  vhost::KeepFrameMemory(0);
  EXPECT_EQ(vhost::KeptFrameMemory(), 0u);
}

}  // namespace
