// Pieces of messages: counts in the singular and plural, help wrapped to the
// terminal, and the name a typing slip most likely meant.
#include "media/text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vcli {
namespace {

TEST(Count, IsSingularForOneOnly) {
  EXPECT_EQ(Count(1, "frame", "frames"), "1 frame");
  EXPECT_EQ(Count(0, "frame", "frames"), "0 frames");
  EXPECT_EQ(Count(24, "frame", "frames"), "24 frames");
}

TEST(Wrap, KeepsEveryLineWithinTheWidth) {
  const std::string text =
      "the effect's Override Shutter Angle: on, its own --shutter-angle; "
      "off, the composition's shutter (default on)";
  for (const int width : {20, 35, 50, 200}) {
    std::istringstream lines(Wrap(text, width));
    std::string line, joined;
    while (std::getline(lines, line)) {
      EXPECT_LE(static_cast<int>(line.size()), width) << line;
      joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(Suggest, NamesTheNearestNameOrNone) {
  const std::vector<std::string> flags = {"--samples", "--shutter-angle", "--size",
                                          "--scale",   "--no-clobber",    "--output"};
  const struct {
    const char* typed;
    const char* meant;
  } cases[] = {
      {"--sampels", "--samples"},  // two letters swapped
      {"--sample", "--samples"},   // one missing
      {"--outputt", "--output"},   // one extra
      {"--noclobber", "--no-clobber"},
      {"--shuter-angle", "--shutter-angle"},
      {"--bogus", ""},  // nothing near
      {"--sz", "--size"},
  };
  for (const auto& c : cases) EXPECT_EQ(Suggest(c.typed, flags), c.meant) << c.typed;
  EXPECT_EQ(Suggest("rendr", {"info", "render"}), "render");
  EXPECT_EQ(Suggest("x", {"info", "render"}), "");
}

}  // namespace
}  // namespace vcli
