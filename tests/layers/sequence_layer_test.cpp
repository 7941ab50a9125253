// The image sequence: which file shows at which composition frame.
#include "layers/sequence_layer.h"

#include <gtest/gtest.h>

#include <string>

#include "media/fps.h"
#include "media/pattern.h"

namespace vcli {
namespace {

TEST(SequenceLayer, FramesCoveredFollowTheRatesAndTheStart) {
  const struct {
    const char* label;
    int files;
    Rational rate;
    int64_t start;
    int64_t first, last;
  } cases[] = {
      {"the composition's rate", 24, {24, 1}, 0, 0, 23},
      {"four files a frame", 12, {96, 1}, 0, 0, 2},
      {"half a file a frame", 12, {12, 1}, 0, 0, 23},
      {"NTSC footage: the last file still shows at frame 8", 10, {30000, 1001}, 0, 0, 8},
      {"started at frame 1001", 24, {24, 1}, 1001, 1001, 1024},
      {"started before the composition", 10, {24, 1}, -5, -5, 4},
  };
  for (const auto& c : cases) {
    Sequence s;
    s.pattern = FramePattern();
    s.paths.assign(static_cast<size_t>(c.files), "f.png");
    s.headers.resize(s.paths.size());
    s.width = s.height = 1;
    SequencePlacement place;
    place.width = place.height = 1;
    place.start_frame = c.start;
    const SequenceLayer layer(s, c.rate, place);
    int64_t first = 0, last = 0;
    ASSERT_TRUE(layer.FramesCovered(24000, &first, &last)) << c.label;
    EXPECT_EQ(first, c.first) << c.label;
    EXPECT_EQ(last, c.last) << c.label;
    // Each end shows a file; the frame after the last shows none.
    EXPECT_EQ(layer.FileIndexAt(first * 1000, 24000), 0) << c.label;
    EXPECT_LT(layer.FileIndexAt(last * 1000, 24000), c.files) << c.label;
    EXPECT_GE(layer.FileIndexAt((last + 1) * 1000, 24000), c.files) << c.label;
    EXPECT_LT(layer.FileIndexAt(first * 1000 - 1, 24000), 0) << c.label;
  }
}

}  // namespace
}  // namespace vcli
