// The image sequence: which file shows at which composition frame.
#include "layers/sequence_layer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "media/fps.h"
#include "media/pattern.h"
#include "media/png_encode.h"
#include "tests/support/temp_folder.h"

namespace vcli {
namespace {

// Times are in units of 1/24000 s and a composition frame lasts 1000 of them, so the composition
// runs at 24 fps. Twelve files at 96 fps last 1/8 s, which is frames 0 to 2. Ten NTSC files last
// 10 * 1001 / 30000 s, or 8.008 frames, so frame 8 still begins before they end.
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
    // Only the number of files, their rate and the start matter to these checks, so every slot has
    // the same name and no file is written. The headers are resized to keep one for each path.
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
    // One time unit before the first covered frame the index must already be negative, so a start
    // is exact to the unit and not just to the frame.
    EXPECT_LT(layer.FileIndexAt(first * 1000 - 1, 24000), 0) << c.label;
  }
}

// Writes small pictures into the temporary folder and scans them back by pattern, so each test
// sets up gaps just by the names it writes.
class SequenceFiles : public TempFolder {
 protected:
  // Every picture is 2 x 2, which the tests later expect as the sequence's size. An ASSERT needs a
  // function returning void, and on failure leaves only this helper, not the test that called it.
  void Write(const std::string& name) {
    Image image;
    image.Allocate(2, 2, SampleType::kU8);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(EncodePng(image, &bytes, &error)) << error;
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // Without a gap choice a missing number is an error, which the tests of refusal rely on.
  bool Scan(const std::string& pattern_text, Sequence* s, std::string* error) {
    return Scan(pattern_text, s, error, SequenceGap::kError);
  }
  bool Scan(const std::string& pattern_text, Sequence* s, std::string* error, SequenceGap gap) {
    FramePattern pattern;
    EXPECT_TRUE(FramePattern::Parse((dir_ / pattern_text).string(), &pattern, error)) << *error;
    return ScanSequence(pattern, int64_t{1} << 30, s, error, gap);
  }
};

// The sign takes one of the places of "####", so "-002" matches as well as "0002" and the five
// files run from -2 to 2. In "-1-1#" the first dash is a sign and the second parts the ends of the
// range, giving -1, 0 and 1.
TEST_F(SequenceFiles, NegativeNumbersAndSequenceSpecsFindTheirFiles) {
  for (const char* name :
       {"shot.-002.png", "shot.-001.png", "shot.0000.png", "shot.0001.png", "shot.0002.png"}) {
    Write(name);
  }
  Sequence s;
  std::string error;
  ASSERT_TRUE(Scan("shot.####.png", &s, &error)) << error;
  EXPECT_EQ(s.first_number, -2);
  EXPECT_EQ(s.paths.size(), 5u);
  // oiiotool's spec takes only its range, and every frame of it must exist.
  ASSERT_TRUE(Scan("shot.-1-1#.png", &s, &error)) << error;
  EXPECT_EQ(s.first_number, -1);
  EXPECT_EQ(s.paths.size(), 3u);
  EXPECT_FALSE(Scan("shot.0-3#.png", &s, &error));
  EXPECT_NE(error.find("shot.0003.png is missing"), std::string::npos) << error;
}

// A plate with missing numbers: refused by default, else each gap holds the
// file before it or stays empty; a pattern's own frame range may start before the files.
TEST_F(SequenceFiles, GapsAreRefusedHeldOrLeftEmpty) {
  // Numbers 4 and 5 are missing between the files.
  for (const char* name : {"p.0002.png", "p.0003.png", "p.0006.png"}) Write(name);
  const std::string p2 = (dir_ / "p.0002.png").string(), p3 = (dir_ / "p.0003.png").string(),
                    p6 = (dir_ / "p.0006.png").string();
  // An empty path marks a slot with no file. The range 1-4 starts before file 2, so even when
  // holding, number 1 has nothing to show and stays empty, while number 4 holds file 3.
  const struct {
    const char* pattern;
    SequenceGap gap;
    std::vector<std::string> paths;
    const char* says;
  } cases[] = {
      {"p.####.png", SequenceGap::kHold, {p2, p3, p3, p3, p6}, "each shows the file before it"},
      {"p.####.png", SequenceGap::kTransparent, {p2, p3, "", "", p6}, "they are transparent"},
      {"p.1-4#.png", SequenceGap::kHold, {"", p2, p3, p3}, "before the first file are transparent"},
  };
  for (const auto& c : cases) {
    Sequence s;
    std::string error;
    ASSERT_TRUE(Scan(c.pattern, &s, &error, c.gap)) << c.pattern << ": " << error;
    EXPECT_EQ(s.paths, c.paths) << c.pattern;
    ASSERT_EQ(s.headers.size(), s.paths.size());
    for (const ImageHeader& h : s.headers) EXPECT_EQ(h.full_width, 2);  // a frame for each
    EXPECT_EQ(s.width, 2);
    const std::string warning = SequenceGapWarning(s, c.gap);
    EXPECT_NE(warning.find(c.says), std::string::npos) << warning;
    EXPECT_NE(warning.find("missing (numbers "), std::string::npos) << warning;
  }
  Sequence s;
  std::string error;
  // The default refuses the gap and names the first missing number, 4.
  EXPECT_FALSE(Scan("p.####.png", &s, &error));
  EXPECT_NE(error.find("p.0004.png is missing"), std::string::npos) << error;
  // A range of 2-3 lies wholly within the files present, so the gaps outside it do not count and
  // there is no warning.
  ASSERT_TRUE(Scan("p.2-3#.png", &s, &error, SequenceGap::kHold)) << error;
  EXPECT_EQ(SequenceGapWarning(s, SequenceGap::kHold), "");
}

// The pattern has an underscore where the files have a dot. The error must give the full pattern
// that would have matched, not only say that none did.
TEST_F(SequenceFiles, AnUnmatchedPatternNamesTheOneMeant) {
  Write("shot.0001.png");
  Write("shot.0002.png");
  Sequence s;
  std::string error;
  EXPECT_FALSE(Scan("shot_####.png", &s, &error));
  EXPECT_NE(error.find("no files match"), std::string::npos) << error;
  EXPECT_NE(error.find("(the folder holds " + (dir_ / "shot.####.png").string() + ")"),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace vcli
