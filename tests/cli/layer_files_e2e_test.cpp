// Layer files through the real command: sequences numbered as pipelines number
// them, placed as the host places footage, at rates however they are spelled;
// files that lie about their size refused before they cost anything; EXR
// windows and DPX as VFX tools write them.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"
#include "tests/support/handmade_files.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

// Each test builds its inputs under work_, runs the real command there and judges it by exit
// status, the text in err and the pixels written. Source frames carry their number as colour:
// WriteNumbered stores it in red and ShownFile reads it back, so an output frame tells which file
// it shows. Plain asks for --compare, whose _without files hold the layer before the effect. Tests
// that render repeatedly to the same names remove the output folder first, so a stale frame cannot
// pass for a new one.
constexpr int W = 4, H = 2;

// An opaque W x H frame whose every pixel has red = k, green = 255 - k.
void WriteNumbered(const fs::path& path, int k, int w = W, int h = H) {
  std::vector<uint8_t> px;
  for (int i = 0; i < w * h; ++i) {
    // The cast keeps the low eight bits, so callers pass numbers below 256 if they want them back
    // unchanged.
    px.insert(px.end(), {static_cast<uint8_t>(k), static_cast<uint8_t>(255 - k), 77, 255});
  }
  // A failed ASSERT returns from this helper and not from the test, which goes on with the failure
  // recorded.
  ASSERT_TRUE(Save(path, w, h, OIIO::TypeDesc::UINT8, px.data()));
}

// The pattern must hold one conversion for a long long, such as %04lld; the cast makes the
// argument match it whatever type int64_t is. Names longer than 63 characters would be cut.
std::string FrameName(const char* pattern, int64_t f) {
  char name[64];
  std::snprintf(name, sizeof name, pattern, static_cast<long long>(f));
  return name;
}

// Red of the frame's first pixel, or -1 where it is transparent.
int ShownFile(const fs::path& path) {
  const Picture p = Load(path);
  // A picture without even one RGBA pixel gives -2, so it cannot be mistaken for a transparent
  // frame (-1) or a file number.
  if (p.f.size() < 4) return -2;
  return p.f[3] == 0 ? -1 : static_cast<int>(p.f[0]);
}

// The search resumes one character after each hit, so overlapping matches count too. The tests use
// it to require exactly one warning where a plain find would also accept several.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Adds the two steps that the numbering tests share: Numbered makes the source files, and Plain
// renders them with settings that leave their samples unchanged.
class LayerFiles : public Velltrace {
 protected:
  // Files first..last of src/s_####.png.
  void Numbered(int first, int last, int w = W, int h = H) {
    fs::create_directories(work_ / "src");
    // Red is the file number modulo 200, which fits in a byte: file 1001 has red 1 and file 1024
    // has red 24. Runs of up to 200 files keep distinct colours.
    for (int k = first; k <= last; ++k)
      WriteNumbered(work_ / FrameName("src/s_%04lld.png", k), k % 200, w, h);
  }
  // The plain layer (without the effect) at each frame, written by --compare,
  // its samples as stored.
  Result Plain(std::vector<std::string> extra) {
    // One sample and no working space, so that neither blur nor a colour conversion alters the red
    // that ShownFile reads.
    std::vector<std::string> args = {
        "render",    "--layer-sequence", "src/s_####.png", "--samples",       "1",
        "--compare", "--output",         "o/f_####.png",   "--working-space", "none"};
    // The caller's options go after the fixed ones.
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
};

// ---- Numbering --------------------------------------------------------------------------

TEST_F(LayerFiles, ASequenceNumberedFrom1001PlaysWhereItsNumbersSay) {
  Numbered(1001, 1024);
  // --layer-start file: file 1001 is frame 1001, and --frames defaults to them.
  Result r = Plain({"--layer-start", "file"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  // 1024 - 1001 + 1 = 24, with no --frames given.
  EXPECT_NE(r.err.find("rendered 24 frames"), std::string::npos) << r.err;
  for (int f : {1001, 1010, 1024}) {
    EXPECT_EQ(ShownFile(work_ / FrameName("o/f_%04lld_without.png", f)), f % 200) << f;
  }
  EXPECT_FALSE(fs::exists(work_ / "o/f_1000_without.png"));
  EXPECT_FALSE(fs::exists(work_ / "o/f_1025_without.png"));
}

TEST_F(LayerFiles, WithoutAStartTheFirstFileIsFrameZeroAndFramesDefaultToTheLength) {
  Numbered(1001, 1010);
  Result r = Plain({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("rendered 10 frames"), std::string::npos) << r.err;
  for (int f = 0; f < 10; ++f) {
    // Output numbers start at 0 while the files start at 1001, so frame 3 shows file 1004, whose
    // red is 4.
    EXPECT_EQ(ShownFile(work_ / FrameName("o/f_%04lld_without.png", f)), (1001 + f) % 200) << f;
  }
}

// Decoding ahead assumes nothing of the order: counting down, skipping and
// jumping back, every frame shows its own file, blended or not.
TEST_F(LayerFiles, AFrameListInAnyOrderShowsEachFramesOwnFile) {
  Numbered(0, 23);
  for (const char* blend : {"none", "mix"}) {
    fs::remove_all(work_ / "o");
    // 23 down to 12 gives 12 frames, 0-10x5 gives 0, 5 and 10, and 11 comes last: 16 in all. Frame
    // 1 is not listed, so it must not be written.
    const Result r = Plain({"--frames", "23-12x1,0-10x5,11", "--layer-blend", blend});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rendered 16 frames"), std::string::npos) << r.err;
    // Both ends and the middle of the countdown, then the frames reached by jumping back and
    // skipping.
    for (int f : {23, 17, 12, 0, 5, 10, 11}) {
      EXPECT_EQ(ShownFile(work_ / FrameName("o/f_%04lld_without.png", f)), f) << blend << " " << f;
    }
    EXPECT_FALSE(fs::exists(work_ / "o/f_0001_without.png"));
  }
}

// A plate with a missing frame: refused unless --layer-gap says what to
// show, which is said once; blended footage takes the same frames.
TEST_F(LayerFiles, AGapInAPlateIsHeldOrLeftEmptyWhenAsked) {
  Numbered(0, 5);
  fs::remove(work_ / "src/s_0002.png");
  fs::remove(work_ / "src/s_0003.png");
  Result r = Plain({});
  // Without --layer-gap the run stops as bad input, and the message names the first missing file.
  ASSERT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("src/s_0002.png is missing"), std::string::npos) << r.err;
  // When held, frames 2 and 3 both show file 1, the last one before the gap. Mix gives the same,
  // so it must not blend file 1 with file 4 across the hole. When transparent, both read as -1.
  const struct {
    const char* gap;
    const char* blend;
    int shown2, shown3;
    const char* says;
  } cases[] = {
      {"hold", "none", 1, 1, "src/s_0002.png and 1 more are missing (numbers 2-3); each shows"},
      {"transparent", "none", -1, -1, "; they are transparent"},
      {"hold", "mix", 1, 1, "each shows the file before it"},
      {"transparent", "mix", -1, -1, "they are transparent"},
  };
  for (const auto& c : cases) {
    fs::remove_all(work_ / "o");
    r = Plain({"--layer-gap", c.gap, "--layer-blend", c.blend});
    ASSERT_EQ(r.status, 0) << c.gap << " " << c.blend << ": " << r.err;
    // Two files are missing but a single warning covers them.
    EXPECT_EQ(Occurrences(r.err, "warning"), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rendered 6 frames"), std::string::npos) << r.err;
    // Frames 1 and 4 border the gap and must keep their own files, so the filling does not spread
    // or shift the numbering.
    EXPECT_EQ(ShownFile(work_ / "o/f_0001_without.png"), 1) << c.gap << " " << c.blend;
    EXPECT_EQ(ShownFile(work_ / "o/f_0002_without.png"), c.shown2) << c.gap << " " << c.blend;
    EXPECT_EQ(ShownFile(work_ / "o/f_0003_without.png"), c.shown3) << c.gap << " " << c.blend;
    EXPECT_EQ(ShownFile(work_ / "o/f_0004_without.png"), 4) << c.gap << " " << c.blend;
  }
  // There is no sequence here for the option to act on, so it is refused and not ignored.
  r = Run({"render", "--layer-gap", "hold", "--frames", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--layer-gap: applies to an image sequence"), std::string::npos) << r.err;
}

// A shutter that reaches before the first file or past the last one's end
// sees nothing there, in every mode, as outside a layer's in and out points,
// and the frames are named once; --layer-hold on shows the end files there.
TEST_F(LayerFiles, AShutterPastTheFootagesEndsIsTransparentThereUnlessTheEndsAreHeld) {
  Numbered(0, 3, 16, 16);  // the flow's least size
  // 180 degrees is half a frame, and a phase of -90 starts it a quarter frame early, so the
  // shutter is open from -0.25 to +0.25. At frame 0 half of that lies before the first file; at
  // frame 3 it ends at 3.25, still inside the last file.
  const std::vector<std::string> centred = {
      "--override", "off", "--comp-shutter-angle", "180", "--comp-shutter-phase", "-90"};
  // 720 degrees is two frames: frame 3 is open from 3 to 5, and the footage ends at 4, so half is
  // empty. Frame 0 is open from 0 to 2 and fully covered.
  const std::vector<std::string> long_after = {"--shutter-angle", "720"};
  // Half coverage gives alpha 128 and full coverage 255. With hold on, the end files fill the
  // empty half, so alpha is 255 at both ends and nothing is warned about.
  const struct {
    std::vector<std::string> shutter;
    const char* blend;
    const char* hold;
    const char* says;  // nullptr: no warning
    int alpha0, alpha3;
  } cases[] = {
      {centred, "none", "off", "frame 0 shows the footage with a shutter reaching past", 128, 255},
      {centred, "mix", "off", "frame 0 shows the footage with a shutter reaching past", 128, 255},
      {centred, "motion", "off", "frame 0 shows", 128, 255},
      {long_after, "motion", "off", "frame 3 shows the footage", 255, 128},
      {centred, "none", "on", nullptr, 255, 255},
      {centred, "motion", "on", nullptr, 255, 255},
      {long_after, "mix", "on", nullptr, 255, 255},
  };
  for (const auto& c : cases) {
    fs::remove_all(work_ / "o");
    std::vector<std::string> args = {
        "render", "--layer-sequence", "src/s_####.png", "--samples",
        "8",      "--output",         "o/f_####.png",   "--working-space",
        "none",   "--layer-blend",    c.blend,          "--layer-hold",
        c.hold};
    args.insert(args.end(), c.shutter.begin(), c.shutter.end());
    const Result r = Run(args);
    // Names the row in failure messages; shutter[1] tells the two shutters apart, being "off" or
    // "720".
    const std::string what = std::string(c.blend) + " hold " + c.hold + " " + c.shutter[1];
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    if (c.says) {
      EXPECT_EQ(Occurrences(r.err, "warning"), 1u) << what << ": " << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
    } else {
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << what << ": " << r.err;
    }
    // Half of 255 is 127.5, so one step either way is allowed for rounding. These are the finished
    // frames, not the _without ones, as the shutter must have acted on them.
    EXPECT_NEAR(Load(work_ / "o/f_0000.png").f[3], c.alpha0, 1) << what;
    EXPECT_NEAR(Load(work_ / "o/f_0003.png").f[3], c.alpha3, 1) << what;
  }
  const Result r = Run({"render", "--layer-hold", "on", "--frames", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--layer-hold: applies to --layer-movie or --layer-sequence"),
            std::string::npos)
      << r.err;
}

TEST_F(LayerFiles, FramesNoFileCoversAreNamedInOneWarning) {
  Numbered(0, 9);
  // Ten files starting at frame 10 cover 10-19, so asking for 5-40 leaves 5-9 and 20-40. Starting
  // at -5 they cover -5 to 4, and 0-4 needs no warning. The list 0,5-8x3,12,40 means 0, 5, 8, 12
  // and 40, of which the last two lie past file 9.
  const struct {
    std::vector<std::string> args;
    const char* says;  // nullptr: no warning
  } cases[] = {
      {{"--frames", "1001-1024"}, "frames 1001-1024 show no file of src/s_####.png"},
      {{"--layer-start", "10", "--frames", "5-40"}, "frames 5-9 and 20-40 show no file"},
      {{"--layer-start", "10", "--frames", "9"}, "frame 9 shows no file"},
      {{"--layer-start", "10", "--frames", "9"},
       "(10 files from src/s_0000.png); it is transparent"},
      {{"--layer-start", "10", "--frames", "10-19"}, nullptr},
      {{"--layer-start", "-5", "--frames", "0-4"}, nullptr},
      // A list names the frames it renders, not those between them.
      {{"--frames", "0,5-8x3,12,40"}, "frames 12, 40 show no file of src/s_####.png"},
      {{"--frames", "9,3,0-2"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    fs::remove_all(work_ / "o");
    const Result r = Plain(c.args);
    // Uncovered frames are a warning and not an error, so the status stays 0.
    ASSERT_EQ(r.status, 0) << shown << r.err;
    if (!c.says) {
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << shown << r.err;
      continue;
    }
    EXPECT_EQ(Occurrences(r.err, "warning"), 1u) << shown << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << r.err;
  }
  // The uncovered frames are transparent, the covered ones show their file.
  const Result r = Plain({"--layer-start", "10", "--frames", "8-11"});
  ASSERT_EQ(r.status, 0) << r.err;
  // File 0 has red 0, so ShownFile must look at alpha to tell frame 10 (0) from the transparent
  // frame 9 (-1).
  EXPECT_EQ(ShownFile(work_ / "o/f_0009_without.png"), -1);
  EXPECT_EQ(ShownFile(work_ / "o/f_0010_without.png"), 0);
  EXPECT_EQ(ShownFile(work_ / "o/f_0011_without.png"), 1);
}

// ---- Rates -------------------------------------------------------------------------------

TEST_F(LayerFiles, EverySpellingOfNtscShowsTheSameSourceFrames) {
  Numbered(0, 29);
  std::vector<std::string> shown;
  for (const char* rate : {"29.97", "29.970", "30000/1001"}) {
    fs::remove_all(work_ / "o");
    const Result r = Plain({"--fps", rate, "--layer-fps", rate, "--frames", "0-23"});
    ASSERT_EQ(r.status, 0) << rate << ": " << r.err;
    std::string files;
    for (int f = 0; f <= 23; ++f) {
      // At the same rate as the composition, frame f shows file f.
      EXPECT_EQ(ShownFile(work_ / FrameName("o/f_%04lld_without.png", f)), f) << rate << " " << f;
      // Gathers the bytes of the finished frames, so the spellings are compared by the whole
      // output and not just by the source file chosen.
      files += Slurp(work_ / FrameName("o/f_%04lld.png", f));
    }
    shown.push_back(files);
  }
  // Byte equality holds only if all three spellings lead to the same rate; a slightly different
  // fraction could move a sample time.
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_EQ(shown[0], shown[2]);
  // A scene file's number is read as the flag's text.
  std::ofstream(work_ / "ntsc.json") << R"({"fps": 29.970, "layer-fps": "24000/1001"})";
  fs::remove_all(work_ / "o");
  const Result r = Plain({"--scene", "ntsc.json", "--frames", "0-3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Frame 3 lies at 3 * 0.8 = 2.4 files, and the floor is file 2.
  EXPECT_EQ(ShownFile(work_ / "o/f_0003_without.png"), 2);  // 24/30 of a file per frame
}

// ---- Placement ----------------------------------------------------------------------------

TEST_F(LayerFiles, ASequenceIsCentredInALargerCompositionAsAnImageIs) {
  fs::create_directories(work_ / "src");
  WriteNumbered(work_ / "src/s_0000.png", 40);
  const Result seq =
      Run({"render", "--layer-sequence", "src/s_####.png", "--size", "11x7", "--samples", "1",
           "--frames", "0", "--output", "seq/f_####.png", "--working-space", "none"});
  ASSERT_EQ(seq.status, 0) << seq.err;
  // The same file rendered as a still image serves as the reference for placement.
  const Result image =
      Run({"render", "--layer-image", "src/s_0000.png", "--size", "11x7", "--samples", "1",
           "--frames", "0", "--output", "image/f_####.png", "--working-space", "none"});
  ASSERT_EQ(image.status, 0) << image.err;
  const Picture s = Load(work_ / "seq/f_0000.png"), i = Load(work_ / "image/f_0000.png");
  ASSERT_EQ(s.width, 11);
  // All samples are compared, so a shift of one pixel or a soft edge in either route would show.
  EXPECT_EQ(s.f, i.f);
  // On whole pixels: (11 - 4) / 2 = 3 columns and (7 - 2) / 2 = 2 rows in.
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 11; ++x) {
      const bool inside = x >= 3 && x < 3 + W && y >= 2 && y < 2 + H;
      // Alpha alone marks the layer: 255 in columns 3 to 6 of rows 2 and 3, and 0 elsewhere, with
      // no partly covered edge.
      EXPECT_EQ(s.f[(y * 11 + x) * 4 + 3], inside ? 255 : 0) << x << "," << y;
    }
  }
}

// The README's own example: a logo moved across the default composition.
TEST_F(LayerFiles, ALayerImageKeepsTheDefaultCompositionSize) {
  // Every byte is 255, so the logo is opaque white and its visible area is 64 * 32 = 2048 pixels
  // when still.
  std::vector<uint8_t> logo(64 * 32 * 4, 255);
  ASSERT_TRUE(Save(work_ / "logo.png", 64, 32, OIIO::TypeDesc::UINT8, logo.data()));
  const Result r = Run({"render", "--layer-image", "logo.png", "--position", "0:100,270 1:860,270",
                        "--rotation", "0:0 1:360", "--host-blur", "on", "--frames", "0-2",
                        "--samples", "2", "--output", "o/f_####.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int f = 0; f <= 2; ++f) {
    const Picture p = Load(work_ / FrameName("o/f_%04lld.png", f));
    // No --size is given, so 960x540 has to come from the default and not from the 64x32 logo.
    ASSERT_EQ(p.width, 960);
    ASSERT_EQ(p.height, 540);
    int visible = 0;
    // Starts at index 3 and steps by 4 to visit the alpha samples. More than 1024 must be visible,
    // half the logo's area, which leaves room for rotation and blur while still catching a lost
    // layer.
    for (size_t k = 3; k < p.f.size(); k += 4) visible += p.f[k] > 0;
    EXPECT_GT(visible, 64 * 32 / 2) << "frame " << f;
  }
}

// ---- Files that lie about their size --------------------------------------------------------

TEST_F(LayerFiles, DeclaredSizesBeyondTheLimitsAreBadInputAndWriteNothing) {
  fs::create_directories(work_ / "huge");
  fs::create_directories(work_ / "wide");
  // Their declared 2.5 billion and 400 million pixels both exceed the limit of 268435456, so the
  // refusal has to come from the declared size.
  WriteBytes(work_ / "huge.png", LyingPng(50000, 50000));
  WriteBytes(work_ / "huge.tif", LyingTiff(20000, 20000));
  WriteBytes(work_ / "huge/h_0000.png", LyingPng(50000, 50000));
  std::vector<uint8_t> px(20 * 20 * 4, 255);
  ASSERT_TRUE(Save(work_ / "small.png", 20, 20, OIIO::TypeDesc::UINT8, px.data()));
  // One changed byte of the display window: a 1,245,224-pixel-wide frame.
  ASSERT_TRUE(WriteFlatExr(work_ / "wide/w_0000.exr", 20, 20, {"R", "G", "B", "A"}, {1, 1, 1, 1}));
  // Window bounds are inclusive: 0 to 1245223 is 1245224 columns and 0 to 19 is 20 rows. That is
  // about 25 million pixels, under the pixel limit, so it is the limit on a side that refuses it.
  const int32_t wide[4] = {0, 0, 1245223, 19};
  ASSERT_TRUE(PatchExrWindow(work_ / "wide/w_0000.exr", "displayWindow", wide));
  // Taken after the inputs are made and before the first run, so the comparison at the end shows
  // anything a refused run wrote.
  const auto before = Files(work_);
  // The 20x20 image has 400 pixels, one more than the 399 allowed in its row. The last rows are
  // bad options, which must fail in the same way with the option named.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--layer-image", "huge.png"},
       "--layer-image: huge.png is 50000x50000, more than the limit of 268435456 pixels"},
      {{"--layer-image", "huge.tif"}, "huge.tif is 20000x20000, more than the limit"},
      {{"--layer-sequence", "huge/h_####.png"}, "huge/h_0000.png is 50000x50000"},
      {{"--layer-image", "small.png", "--max-layer-pixels", "399"},
       "small.png is 20x20, more than the limit of 399 pixels of a layer (--max-layer-pixels)"},
      {{"--layer-sequence", "wide/w_####.exr"},
       "wide/w_0000.exr is 1245224x20, larger than a composition may be (16384 pixels a side)"},
      {{"--max-layer-pixels", "0"}, "--max-layer-pixels: \"0\" is not a whole number"},
      {{"--layer-start", "file"},
       "--layer-start: applies to --layer-movie or --layer-sequence only"},
      {{"--layer-sequence", "huge/h_####.png", "--layer-start", "first"},
       "--layer-start: \"first\" is not file or a frame number"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const Result r = Run(args);
    // EXPECT and not ASSERT, so one wrong row does not hide the ones after it.
    EXPECT_EQ(r.status, 2) << shown << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << "\n" << r.err;
  }
  EXPECT_EQ(Files(work_), before);
}

// ---- EXR windows, DPX -------------------------------------------------------------------------

// Frame k of a 3D render: a 12 x 6 display window, and stored pixels only
// where the object is, a 3 x 2 block at (k, 1) with red = k + 1.
bool WriteRenderFrame(const fs::path& path, int k, int full_x = 0) {
  // The spec's own size is the data window, 3x2, while the full_ fields give the display window it
  // sits in.
  OIIO::ImageSpec spec(3, 2, 4, OIIO::TypeDesc::FLOAT);
  // Moved along with the display window, so the block stays k columns from its left edge wherever
  // that edge lies.
  spec.x = k + full_x;
  spec.y = 1;
  spec.full_x = full_x;
  spec.full_y = 0;
  spec.full_width = 12;
  spec.full_height = 6;
  spec.alpha_channel = 3;
  std::vector<float> px;
  // Red is k + 1, not k, so that frame 0's object differs from the empty black around it.
  for (int i = 0; i < 6; ++i) px.insert(px.end(), {static_cast<float>(k + 1), 0, 0, 1});
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out) return false;
  const bool ok =
      out->open(path.string(), spec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data());
  // close runs first, so the file is closed even when the write failed, and a failure in either
  // gives false.
  return out->close() && ok;
}

TEST_F(LayerFiles, ExrFramesShareADisplayWindowAndPlaceTheirDataWindows) {
  fs::create_directories(work_ / "cg");
  for (int k = 0; k < 3; ++k)
    ASSERT_TRUE(WriteRenderFrame(work_ / FrameName("cg/c_%04lld.exr", k), k));
  const Result r = Run({"render", "--layer-sequence", "cg/c_####.exr", "--depth", "32", "--samples",
                        "1", "--compare", "--output", "o/f_####.exr"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The size is the display window, 12x6, and not the 3x2 of stored pixels.
  EXPECT_NE(r.err.find("rendered 3 frames (12x6, 32-bit"), std::string::npos) << r.err;
  // A frame whose display window lies elsewhere is not a frame of this shot.
  fs::create_directories(work_ / "mixed");
  ASSERT_TRUE(WriteRenderFrame(work_ / "mixed/m_0000.exr", 0));
  // Shifts the display window of the second file to x = 5 while its size stays 12x6, so the origin
  // alone is what makes it differ.
  ASSERT_TRUE(WriteRenderFrame(work_ / "mixed/m_0001.exr", 1, 5));
  const Result mixed =
      Run({"render", "--layer-sequence", "mixed/m_####.exr", "--output", "x/f_####.exr"});
  EXPECT_EQ(mixed.status, 2) << mixed.err;
  EXPECT_NE(mixed.err.find("mixes display windows: mixed/m_0001.exr's starts at 5,0"),
            std::string::npos)
      << mixed.err;
  for (int f = 0; f < 3; ++f) {
    // The display window: the data window holds only the picture's pixels.
    const Picture p = LoadDisplayWindow(work_ / FrameName("o/f_%04lld_without.exr", f));
    ASSERT_EQ(p.width, 12);
    ASSERT_EQ(p.height, 6);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 12; ++x) {
        // For frame 2 the object covers columns 2 to 4 of rows 1 and 2. A reader that ignored the
        // data window's origin would put it at 0,0 in every frame.
        const bool inside = x >= f && x < f + 3 && y >= 1 && y < 3;
        const float* px = &p.f[(y * 12 + x) * 4];
        EXPECT_EQ(px[3], inside ? 1.0f : 0.0f) << "frame " << f << " at " << x << "," << y;
        EXPECT_EQ(px[0], inside ? f + 1.0f : 0.0f) << "frame " << f << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(LayerFiles, TenBitDpxAndCineonSequencesRender) {
  fs::create_directories(work_ / "scan");
  for (int k = 0; k < 2; ++k) {
    std::vector<uint16_t> ten;
    // Red differs by one ten-bit code between the two frames, while green and blue sit at the two
    // ends of the range.
    for (int i = 0; i < W * H; ++i) ten.insert(ten.end(), {uint16_t(512 + k), 0, 1023});
    vcli_test::WriteBytes(work_ / FrameName("scan/c_%04lld.cin", k), CineonFile(W, H, ten));
    std::vector<uint16_t> px;
    // Moves each ten-bit code to the top of a 16-bit sample: 512 becomes 32768 and 1023 becomes
    // 65472. With ten bits per sample set below, the file stores the upper ten.
    for (uint16_t v : ten) px.push_back(static_cast<uint16_t>(v << 6));
    OIIO::ImageSpec spec(W, H, 3, OIIO::TypeDesc::UINT16);
    spec.attribute("oiio:BitsPerSample", 10);
    const std::string path = (work_ / FrameName("scan/d_%04lld.dpx", k)).string();
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(path, spec) && out->write_image(OIIO::TypeDesc::UINT16, px.data()));
    out->close();
  }
  // Both formats hold the same codes, so the same expected numbers serve for each.
  for (const char* pattern : {"scan/d_####.dpx", "scan/c_####.cin"}) {
    fs::remove_all(work_ / "o");
    const Result r = Run({"render", "--layer-sequence", pattern, "--depth", "16", "--samples", "1",
                          "--compare", "--output", "o/f_####.png"});
    ASSERT_EQ(r.status, 0) << pattern << ": " << r.err;
    EXPECT_NE(r.err.find("rendered 2 frames (4x2, 16-bit"), std::string::npos) << r.err;
    for (int f = 0; f < 2; ++f) {
      const Picture p = Load(work_ / FrameName("o/f_%04lld_without.png", f));
      ASSERT_EQ(p.width, W) << pattern;
      // Through the host's 0..32768 and back, within one step of the exact scale.
      EXPECT_NEAR(p.f[0], (512 + f) * 65535.0 / 1023.0, 1.5) << pattern << " " << f;
      // The ends of the range must come out exactly: code 0 as 0 and code 1023 as 65535, not the
      // 65472 that a plain shift would give. The files have three channels, so alpha is filled in
      // as opaque.
      EXPECT_EQ(p.f[1], 0) << pattern;
      EXPECT_EQ(p.f[2], 65535) << pattern;
      EXPECT_EQ(p.f[3], 65535) << pattern;
    }
  }
}

}  // namespace
