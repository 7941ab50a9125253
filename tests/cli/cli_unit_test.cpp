// The pure parts of the command line: patterns, rates, keyframes, the 16-bit
// mapping, the host's own blur instants, image files and scene checking.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/fps.h"
#include "cli/image_io.h"
#include "cli/image_read.h"
#include "cli/keyframes.h"
#include "cli/layers.h"
#include "cli/pattern.h"
#include "cli/pixels.h"
#include "cli/scene.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

// ---- Frame patterns ----------------------------------------------------------

struct GoodPattern {
  const char* text;
  int64_t frame;
  const char* name;
};

TEST(FramePattern, FormatsEveryKindOfFrameField) {
  // The field width is a minimum: #### pads 7 to 0007 but prints 123456 in full, while # and %d
  // add no padding.
  const GoodPattern cases[] = {
      {"out/frame_####.png", 7, "out/frame_0007.png"},
      {"out/frame_####.png", 123456, "out/frame_123456.png"},  // wider than the field
      {"f_%04d.exr", 42, "f_0042.exr"},
      {"f_%d.tif", 42, "f_42.tif"},
      {"#.png", 3, "3.png"},
      {"take2/x_%06d.png", 5, "take2/x_000005.png"},
  };
  for (const GoodPattern& c : cases) {
    FramePattern p;
    std::string error;
    ASSERT_TRUE(FramePattern::Parse(c.text, &p, &error)) << c.text << ": " << error;
    EXPECT_EQ(p.Format(c.frame), c.name);
    // Match has to undo Format. Starting from -1, which no case uses, exposes a Match that returns
    // true without storing the frame.
    int64_t back = -1;
    EXPECT_TRUE(p.Match(c.name, &back));
    EXPECT_EQ(back, c.frame);
  }
}

// `why` is a fragment of the expected message, so each row checks which rule refused the pattern
// and leaves the rest of the wording free. A field in a folder name is refused as well as a second
// field in the file name.
TEST(FramePattern, RefusesPatternsThatAreNotOneFrameField) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"out/frame.png", "no frame field"},      {"out/frame_%s.png", "not a frame field"},
      {"out/%n_####.png", "not a frame field"}, {"out/100%%_####.png", "not a frame field"},
      {"out/f_%4d.png", "not a frame field"},  // space padding is not ours
      {"out/f_%0d.png", "not a frame field"},   {"out/f_####_##.png", "more than one"},
      {"out/f_####_%04d.png", "more than one"}, {"out/take_##/f.png", "folder"},
      {"f_#############.png", "wider"},
  };
  for (const auto& c : cases) {
    FramePattern p;
    std::string error;
    EXPECT_FALSE(FramePattern::Parse(c.text, &p, &error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
  }
}

// A name matches only if Format would produce it for the number it holds. Frame 7 is written 0007,
// so both 007 and 00007 are refused, while 10000 has outgrown the four places and is accepted.
TEST(FramePattern, MatchesOnlyNamesItWouldWrite) {
  FramePattern p;
  std::string error;
  ASSERT_TRUE(FramePattern::Parse("src/s_####.png", &p, &error));
  int64_t n = 0;
  EXPECT_FALSE(p.Match("src/s_007.png", &n));    // too few digits
  EXPECT_FALSE(p.Match("src/s_00007.png", &n));  // a stray leading zero
  EXPECT_FALSE(p.Match("src/s_0007.png.bak", &n));
  EXPECT_FALSE(p.Match("src/s_00a7.png", &n));
  EXPECT_TRUE(p.Match("src/s_10000.png", &n));
  EXPECT_EQ(n, 10000);
  // The suffix goes after the frame field and before .png, and the result is still a pattern that
  // can format any frame.
  EXPECT_EQ(p.WithSuffixBeforeExtension("_without").Format(3), "src/s_0003_without.png");
}

// ---- Rates and source frames ---------------------------------------------------

TEST(CompRates, TableHoldsTheHostsScalesAndDurations) {
  // A rate is scale divided by duration: 30000 / 1001 is 29.97 frames a second, and one frame
  // lasts 1001 units of 1/30000 s.
  const struct {
    const char* name;
    uint32_t scale;
    int32_t duration;
  } expected[] = {{"24", 24000, 1000},     {"25", 25000, 1000},    {"30", 30000, 1000},
                  {"48", 48000, 1000},     {"50", 50000, 1000},    {"60", 60000, 1000},
                  {"23.976", 24000, 1001}, {"29.97", 30000, 1001}, {"59.94", 60000, 1001}};
  // Comparing the sizes catches a rate added to the table but not listed here.
  ASSERT_EQ(CompRates().size(), std::size(expected));
  for (const auto& e : expected) {
    const CompRate* r = FindCompRate(e.name);
    ASSERT_NE(r, nullptr) << e.name;
    EXPECT_EQ(r->time_scale, e.scale) << e.name;
    EXPECT_EQ(r->frame_duration, e.duration) << e.name;
  }
  // Names are looked up exactly, so the common rounding 23.98 does not find 23.976.
  EXPECT_EQ(FindCompRate("23.98"), nullptr);
  EXPECT_EQ(FindCompRate("120"), nullptr);
}

TEST(LayerRate, ParsesExactFractions) {
  Rational r;
  // 29.97 stands for the exact 30000/1001, not 2997/100; the difference would add up over a long
  // sequence.
  ASSERT_TRUE(ParseLayerRate("29.97", &r));
  EXPECT_EQ(r.num, 30000);
  EXPECT_EQ(r.den, 1001);
  ASSERT_TRUE(ParseLayerRate("12.5", &r));
  // Cross-multiplied so that any equal fraction passes: 25/2 and 125/10 are both 12.5.
  EXPECT_EQ(r.num * 2, 25 * r.den);
  ASSERT_TRUE(ParseLayerRate("96", &r));
  EXPECT_EQ(r.num, 96 * r.den);
  // The whole text has to be a plain positive decimal. 24fps must not be read as 24 with the rest
  // ignored, nor 1e2 as 100.
  for (const char* bad : {"0", "0.0", "-24", "1e2", "12.3456", "1000.5", "", "24fps", ".5"}) {
    EXPECT_FALSE(ParseLayerRate(bad, &r)) << bad;
  }
}

// The frame is floor(t * num / (den * scale)). With t 24000 at scale 24000 and 30000/1001, that is
// floor(29.97), or 29. At 96 frames a second, t -250 lands exactly on -1, and -251 falls just
// below it and gives -2. The last row's t times num passes 32 bits, so the product needs 64.
TEST(SourceFrame, IsTheFloorComputedInIntegers) {
  const Rational fps24{24000, 1000}, ntsc{30000, 1001}, fps96{96, 1};
  const struct {
    int64_t t;
    Rational rate;
    uint32_t scale;
    int64_t frame;
  } cases[] = {
      {0, fps24, 24000, 0},
      {999, fps24, 24000, 0},
      {1000, fps24, 24000, 1},
      {-1, fps24, 24000, -1},  // before the footage: floor, not truncation
      {-250, fps96, 24000, -1},
      {-251, fps96, 24000, -2},
      {1001 * 1000, ntsc, 30000, 1000},  // the last frame boundary stays exact
      {1001 * 1000 - 1, ntsc, 30000, 999},
      {24000, ntsc, 24000, 29},  // 29.97 frames in one second
      {2147483000, ntsc, 30000, 2145337},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceFrameAt(c.t, c.rate, c.scale), c.frame) << "t " << c.t;
  }
}

// ---- Keyframes -----------------------------------------------------------------

TEST(Track, InterpolatesLinearlyAndHoldsAtBothEnds) {
  Track t;
  std::string error;
  // Keys are time:value with a comma between dimensions, and may be separated by runs of spaces or
  // by a semicolon.
  ASSERT_TRUE(Track::Parse("0:100,50  1:300,50;2.5:300,200", 2, &t, &error)) << error;
  EXPECT_DOUBLE_EQ(t.At(-1, 0), 100);
  // A quarter of the way from 100 to 300 is 150. Further down, 1.75 is halfway between the keys at
  // 1 and 2.5, so the second dimension is halfway from 50 to 200, at 125.
  EXPECT_DOUBLE_EQ(t.At(0.25, 0), 150);
  EXPECT_DOUBLE_EQ(t.At(1, 0), 300);
  EXPECT_DOUBLE_EQ(t.At(1.75, 1), 125);
  EXPECT_DOUBLE_EQ(t.At(9, 1), 200);
  // A single key has nothing to interpolate with, so it holds its value before and after its time.
  Track one;
  ASSERT_TRUE(Track::Parse("0.5:90", 1, &one, &error));
  EXPECT_DOUBLE_EQ(one.At(0), 90);
  EXPECT_DOUBLE_EQ(one.At(3), 90);
}

// Key times must strictly rise, so both a repeated time and a step back are refused. Each key
// needs exactly `dims` values: 0:1,2 fails for one dimension and 0:1 for two. The inf and 0x10
// rows matter because strtod would accept both.
TEST(Track, RefusesMalformedLists) {
  const struct {
    const char* text;
    int dims;
  } cases[] = {{"", 1},    {"0=1", 1}, {"0:1 0:2", 1}, {"1:1 0:2", 1}, {"0:1,2", 1}, {"0:1", 2},
               {"a:1", 1}, {"0:x", 1}, {"0:1,,2", 2},  {"0:inf", 1},   {"0:0x10", 1}};
  for (const auto& c : cases) {
    Track t;
    std::string error;
    EXPECT_FALSE(Track::Parse(c.text, c.dims, &t, &error)) << c.text;
    EXPECT_FALSE(error.empty());
  }
}

// ---- Pixels --------------------------------------------------------------------

TEST(Mapping16, RoundTripsEveryHostValueAndHitsBothEnds) {
  // The host's full value is 32768 and the file's is 65535, so the file has about two steps for
  // each host step and the trip out and back can be exact. Host 1 maps to 1.99997, stored as 2,
  // and returns as 1.00002, rounded to 1.
  for (uint32_t v = 0; v <= 32768; ++v) {
    ASSERT_EQ(FileToHost16(HostToFile16(static_cast<uint16_t>(v))), v) << v;
    const double exact = v * 65535.0 / 32768.0;
    // An error of at most half a step means rounding to nearest; cutting off the fraction would
    // fail here.
    ASSERT_LE(std::fabs(HostToFile16(static_cast<uint16_t>(v)) - exact), 0.5) << v;
  }
  // In this direction 65536 file values share 32769 host values, so an exact round trip is
  // impossible and only nearest rounding is asked for.
  for (uint32_t f = 0; f <= 65535; ++f) {
    const double exact = f * 32768.0 / 65535.0;
    ASSERT_LE(std::fabs(FileToHost16(static_cast<uint16_t>(f)) - exact), 0.5) << f;
  }
  EXPECT_EQ(HostToFile16(32768), 65535);
  EXPECT_EQ(FileToHost16(65535), 32768);
  EXPECT_EQ(HostToFile16(0), 0);
}

TEST(Pixels, EightAndSixteenBitWorldsSurviveTheirFileTypes) {
  vhost::World w8(3, 2, vhost::Depth::k8);
  vhost::World w16(3, 2, vhost::Depth::k16);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const int i = y * 3 + x;
      // PF_Pixel lists alpha first, then red, green and blue. The channels follow different
      // formulas, so a swapped pair shows up. Pixel 0 has alpha 0 and red 255, a colour that
      // premultiplying on the way would lose.
      w8.at<PF_Pixel>(x, y) = PF_Pixel{static_cast<uint8_t>(i * 40), static_cast<uint8_t>(255 - i),
                                       static_cast<uint8_t>(i), 7};
      // Red sits at the host's maximum, 32768, and green and blue near zero, so both ends of the
      // 16-bit mapping are crossed.
      w16.at<PF_Pixel16>(x, y) =
          PF_Pixel16{static_cast<uint16_t>(i * 6000), 32768, static_cast<uint16_t>(i), 1};
    }
  }
  const Image i8 = WorldToImage(w8, SampleType::kU8);
  // Pixel 0's alpha is 0 * 40 and pixel 1's red is 255 - 1. Finding them at offsets 3 and 0 of
  // their pixels shows the change from alpha first to alpha last.
  EXPECT_EQ(i8.u8[0 * 4 + 3], 0);  // alpha comes last in a file
  EXPECT_EQ(i8.u8[1 * 4 + 0], 254);
  vhost::World back8(3, 2, vhost::Depth::k8);
  ImageToWorld(i8, back8);
  EXPECT_EQ(back8.PackedBytes(), w8.PackedBytes());
  vhost::World back16(3, 2, vhost::Depth::k16);
  ImageToWorld(WorldToImage(w16, SampleType::kU16), back16);
  EXPECT_EQ(back16.PackedBytes(), w16.PackedBytes());
}

// ---- The host's own blur ----------------------------------------------------------

TEST(LayerInstants, SpanTheShutterOfTheRequestedStep) {
  HostBlur blur;
  EXPECT_EQ(LayerInstants(500, 1000, blur), std::vector<double>{500});  // off
  blur.on = true;
  // Each instant is the middle of an equal slice. Below, a 500-unit shutter from 750 to 1250 is
  // cut into four slices of 125, so the first instant is 750 + 62.5 = 812.5.
  blur.samples = 4;
  EXPECT_EQ(LayerInstants(500, 0, blur), std::vector<double>{500});  // no step, no blur
  // A step of 1000 with a 180-degree shutter at phase -90: 250 units either side.
  EXPECT_EQ(LayerInstants(1000, 1000, blur), (std::vector<double>{812.5, 937.5, 1062.5, 1187.5}));
  // Now the shutter stays open for the whole step and starts at the requested time: 0 to 100 in
  // two halves, sampled at 25 and 75.
  blur.shutter_fraction = 1.0;
  blur.phase_fraction = 0;
  blur.samples = 2;
  EXPECT_EQ(LayerInstants(0, 100, blur), (std::vector<double>{25, 75}));
}

TEST(AnimatedLayer, HostBlursOnlyWhenACheckoutAsksForATimeStep) {
  vhost::SampleRequest at_rest;
  at_rest.what_time = 5000;
  at_rest.time_scale = 24000;
  at_rest.depth = vhost::Depth::k8;
  // The two requests differ in time_step alone, so any difference between their renders comes from
  // the step.
  vhost::SampleRequest stepped = at_rest;
  stepped.time_step = 1000;
  // Returns the raw bytes, so the comparisons below are exact, with no tolerance.
  auto render = [](vhost::LayerSource& layer, const vhost::SampleRequest& r) {
    vhost::World w(96, 54, r.depth);
    EXPECT_TRUE(layer.Render(r, w));
    return w.PackedBytes();
  };
  HostBlur blur;
  AnimatedLayer plain(96, 54, blur, 1);
  // The control case: with blur off, asking for a step must change nothing.
  EXPECT_EQ(render(plain, at_rest), render(plain, stepped));
  blur.on = true;
  blur.samples = 4;
  AnimatedLayer blurred(96, 54, blur, 1);
  // Blur switched on is still not applied to a request without a step. The last check, where the
  // step does change the picture, rules out a blur that simply never runs.
  EXPECT_EQ(render(blurred, at_rest), render(plain, at_rest));
  EXPECT_NE(render(blurred, stepped), render(plain, stepped));
}

TEST(AnimatedLayer, HostBlurLeavesAnImageThatDoesNotMoveUnchanged) {
  Image image;
  image.Allocate(4, 2, SampleType::kU8);
  for (size_t i = 0; i < image.u8.size(); ++i) {
    // Alpha runs from 131 to 159, so each pixel is partly transparent, and the colours wrap past
    // 255 into a spread of values. Averaging equal samples with rounding at each stage could shift
    // such bytes.
    image.u8[i] = static_cast<uint8_t>(i % 4 == 3 ? 128 + i : i * 29);
  }
  vhost::SampleRequest stepped;
  // 12000 / 24000 is 0.5 s, between the keys at 0 and 1 s that the moving case uses. There x goes
  // from 0 to 8 in a second, so it is changing while the shutter is open.
  stepped.what_time = 12000;
  stepped.time_step = 1000;
  stepped.time_scale = 24000;
  stepped.depth = vhost::Depth::k8;
  // A null position or rotation leaves that track as ImageTransform creates it.
  auto render = [&](const HostBlur& blur, const char* position, const char* rotation) {
    ImageTransform transform;
    std::string error;
    if (position) {
      EXPECT_TRUE(Track::Parse(position, 2, &transform.position, &error)) << error;
    }
    if (rotation) {
      EXPECT_TRUE(Track::Parse(rotation, 1, &transform.rotation, &error)) << error;
    }
    AnimatedLayer layer(8, 6, image, transform, blur, 1);
    vhost::World w(8, 6, stepped.depth);
    EXPECT_TRUE(layer.Render(stepped, w));
    return w.PackedBytes();
  };
  HostBlur off;
  HostBlur on;
  on.on = true;
  // A third has no exact binary form, so averaging three equal samples tests rounding that two or
  // four would not.
  on.samples = 3;
  const struct {
    const char* label;
    const char* position;
    const char* rotation;
  } cases[] = {
      {"no keyframes", nullptr, nullptr},
      {"keyframes that hold it in place", "0:4,3 1:4,3", nullptr},
      {"turned, and held there", nullptr, "0:30 2:30"},
  };
  // The reference is the same transform with blur off, so any resampling from the turn is in both
  // renders and only the averaging can make them differ.
  for (const auto& c : cases) {
    EXPECT_EQ(render(on, c.position, c.rotation), render(off, c.position, c.rotation)) << c.label;
  }
  // Moving, the same image is blurred.
  EXPECT_NE(render(on, "0:0,3 1:8,3", nullptr), render(off, "0:0,3 1:8,3", nullptr));
}

// ---- Image files ---------------------------------------------------------------

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per process, shared in turn by the tests: each TearDown removes it, so the next
    // test starts empty. The file count in the first test relies on that.
    dir_ = fs::temp_directory_path() / ("velltrace_io_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ImageFiles, PngAndTiffKeepStraightColourUnderLowAlpha) {
  Image im;
  im.Allocate(2, 1, SampleType::kU16);
  // The first pixel is almost transparent. Premultiplied, its red would be 60000 * 3 / 65535,
  // stored as 3, and could not be recovered. The second pixel is opaque.
  const uint16_t px[8] = {60000, 1000, 20, 3, 12345, 54321, 7, 65535};
  std::copy(px, px + 8, im.u16.begin());
  for (const char* name : {"a.png", "a.tif"}) {
    const std::string path = (dir_ / name).string();
    std::string error;
    ASSERT_TRUE(WriteImageAtomic(im, path, &error)) << error;
    Image back;
    ASSERT_TRUE(ReadImage(path, &back, &error)) << error;
    ASSERT_EQ(back.type, SampleType::kU16) << name;
    EXPECT_EQ(back.u16, im.u16) << name;  // alpha 3 would crush colour if premultiplied
  }
  // Nothing but the two files: the temporary names are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(ImageFiles, ExrIsPremultipliedInTheFileAndStraightInMemory) {
  Image im;
  im.Allocate(1, 1, SampleType::kF32);
  // Straight values in memory. The writer must multiply by alpha, so red is stored as 0.8 * 0.5 =
  // 0.4.
  im.f32 = {0.8f, 0.4f, 0.2f, 0.5f};
  const std::string path = (dir_ / "a.exr").string();
  std::string error;
  ASSERT_TRUE(WriteImageAtomic(im, path, &error)) << error;
  // Opened with OpenImageIO directly to see what the file holds; ReadImage would already have
  // divided by alpha.
  auto in = OIIO::ImageInput::open(path);
  ASSERT_TRUE(in);
  float raw[4];
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, raw));
  EXPECT_FLOAT_EQ(raw[0], 0.4f);
  EXPECT_FLOAT_EQ(raw[3], 0.5f);
  Image back;
  ASSERT_TRUE(ReadImage(path, &back, &error)) << error;
  // Reading divides again: 0.4 / 0.5 gives back 0.8, and green's 0.2 / 0.5 gives 0.4.
  EXPECT_FLOAT_EQ(back.f32[0], 0.8f);
  EXPECT_FLOAT_EQ(back.f32[1], 0.4f);
}

TEST_F(ImageFiles, AssociatedAlphaTiffIsDividedOnReading) {
  // Written by OpenImageIO's own convention: colour premultiplied in the file.
  const std::string path = (dir_ / "assoc.tif").string();
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out);
  // Nothing here marks the alpha as unassociated, so the file counts as premultiplied. The earlier
  // TIFF test expects its colour back unchanged, so ReadImage has to go by what the file declares,
  // not by its extension. Red becomes 0.25 / 0.5 = 0.5.
  OIIO::ImageSpec spec(1, 1, 4, OIIO::TypeDesc::FLOAT);
  spec.alpha_channel = 3;
  const float px[4] = {0.25f, 0.125f, 0.0f, 0.5f};
  ASSERT_TRUE(out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, px));
  // The file must be complete on disk before ReadImage opens it by name.
  out->close();
  Image back;
  std::string error;
  ASSERT_TRUE(ReadImage(path, &back, &error)) << error;
  ASSERT_EQ(back.type, SampleType::kF32);
  EXPECT_FLOAT_EQ(back.f32[0], 0.5f);
  EXPECT_FLOAT_EQ(back.f32[1], 0.25f);
}

// A missing file and one that is present but not an image have to give different messages.
TEST_F(ImageFiles, UnreadableFilesSayWhy) {
  Image im;
  std::string error;
  EXPECT_FALSE(ReadImage((dir_ / "missing.png").string(), &im, &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos);
  const fs::path junk = dir_ / "junk.png";
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("not a picture", f);
  std::fclose(f);
  EXPECT_FALSE(ReadImage(junk.string(), &im, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

// ---- Scene checking --------------------------------------------------------------

EffectControls Registered() {
  // Controls filled in by hand, so scene checking can be tested without an effect. The defaults
  // and limits expected by the ParseScene tests come from here and must change together with them.
  EffectControls c;
  c.samples.index = 1;
  c.samples.raw_default = 8;
  c.samples.raw_valid_min = 1;
  c.samples.raw_valid_max = 255;
  c.samples.name = "Motion Blur Samples";
  c.override_shutter.raw_default = 1;
  // Angles are in 16.16 fixed point, degrees in the upper 16 bits. The maximum, 3600 << 16, is
  // 235929600 and still fits a signed 32-bit integer.
  c.shutter_angle.raw_default = 180 << 16;
  c.shutter_angle.raw_valid_min = 0;
  c.shutter_angle.raw_valid_max = 3600 << 16;
  c.shutter_angle.valid_max = 3600;
  // The raw value is a choice number: 1 is on and 2 is off, so the default of 2 means off.
  c.native_blur.raw_default = 2;
  c.native_on = 1;
  c.native_off = 2;
  return c;
}

// The second part of each RawValue records where the value came from, here the flag's own
// spelling, and error messages start with it. If a name is given twice, the later value replaces
// the earlier.
RawOptions Flags(std::initializer_list<std::pair<const char*, const char*>> values) {
  RawOptions raw;
  for (const auto& v : values) raw[v.first] = RawValue{v.second, std::string("--") + v.first};
  return raw;
}

TEST(ParseScene, DefaultsComeFromTheRegisteredControls) {
  Scene s;
  std::string error;
  ASSERT_TRUE(ParseScene({}, Registered(), &s, &error)) << error;
  EXPECT_EQ(s.width, 960);
  EXPECT_EQ(s.height, 540);
  EXPECT_STREQ(s.rate->name, "24");
  EXPECT_EQ(s.first_frame, 0);
  // The last frame is included, so 0 to 23 is 24 frames, one second at the default rate.
  EXPECT_EQ(s.last_frame, 23);
  EXPECT_EQ(s.comp_shutter_angle, 0x8000);
  EXPECT_EQ(s.comp_shutter_phase, -0x4000);
  EXPECT_EQ(s.samples, 8);
  EXPECT_EQ(s.override_shutter, 1);
  EXPECT_EQ(s.shutter_angle, 180 << 16);
  EXPECT_EQ(s.native_blur, 2);
  EXPECT_EQ(s.depth, vhost::Depth::k8);
  EXPECT_EQ(s.output.Format(3), "out/frame_0003.png");
  // No output is given, so the default name follows the depth: 32 bits changes .png to .exr.
  ASSERT_TRUE(ParseScene(Flags({{"depth", "32"}}), Registered(), &s, &error));
  EXPECT_EQ(s.output.Format(3), "out/frame_0003.exr");
  // 3600 and 255 are the limits themselves and must be accepted. A lone frame number stands for a
  // range of one.
  ASSERT_TRUE(ParseScene(Flags({{"shutter-angle", "3600"},
                                {"samples", "255"},
                                {"native-blur", "on"},
                                {"fps", "29.97"},
                                {"frames", "5"}}),
                         Registered(), &s, &error))
      << error;
  // 3600 is 0xE10, and shifting it left by 16 bits gives 0x0E100000.
  EXPECT_EQ(s.shutter_angle, 0x0E100000);
  EXPECT_EQ(s.native_blur, 1);
  EXPECT_EQ(s.first_frame, 5);
  EXPECT_EQ(s.last_frame, 5);
}

TEST(ParseScene, BadValuesNameTheirFlag) {
  // Each row sets one flag and leaves the rest at their defaults, so the error can come from that
  // flag alone. Some values are sound but lack the option they depend on, such as layer-fps
  // without a layer sequence. Raw choice numbers are refused too: native-blur takes on or off, not
  // 1.
  const struct {
    const char* name;
    const char* value;
    const char* says;
  } cases[] = {
      {"size", "960", "WxH"},
      {"size", "0x540", "WxH"},
      {"size", "20000x10", "WxH"},
      {"fps", "23.98", "not one of"},
      {"frames", "5-2", "ends before"},
      {"frames", "-3", "A-B"},
      {"frames", "0-99999999", "A-B"},
      {"comp-shutter-angle", "721", "degrees"},
      {"comp-shutter-phase", "-400", "degrees"},
      {"samples", "0", "range 1 to 255"},
      {"samples", "256", "range 1 to 255"},
      {"samples", "8.5", "whole number"},
      {"override", "yes", "on or off"},
      {"shutter-angle", "3600.5", "degrees"},
      {"shutter-angle", "-1", "degrees"},
      {"native-blur", "1", "on or off"},
      {"depth", "12", "8, 16 or 32"},
      {"layer-fps", "24", "--layer-sequence only"},
      {"position", "0:1,2", "--layer-image only"},
      {"host-blur-samples", "65", "1 to 64"},
      {"output", "out/frame.png", "no frame field"},
      {"output", "out/%s_####.png", "not a frame field"},
      {"output", "out/f_####.jpg", ".png, .tif"},
      {"contact-sheet", "sheet.jpg", ".png"},
      {"threads", "-1", "threads"},
  };
  for (const auto& c : cases) {
    Scene s;
    std::string error;
    EXPECT_FALSE(ParseScene(Flags({{c.name, c.value}}), Registered(), &s, &error))
        << c.name << " " << c.value;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the flag.
    EXPECT_EQ(error.rfind(std::string("--") + c.name + ":", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(ParseScene, LayerOptionsBelongTogether) {
  Scene s;
  std::string error;
  // An image and a sequence both supply the layer, so giving the two is an error, not a silent
  // choice of one.
  EXPECT_FALSE(ParseScene(Flags({{"layer-image", "a.png"}, {"layer-sequence", "b_####.png"}}),
                          Registered(), &s, &error));
  EXPECT_NE(error.find("not both"), std::string::npos);
  // A sequence name must hold a frame field. The pattern's own message is passed on behind the
  // flag's name.
  EXPECT_FALSE(ParseScene(Flags({{"layer-sequence", "b.png"}}), Registered(), &s, &error));
  EXPECT_NE(error.find("--layer-sequence: \"b.png\" has no frame field"), std::string::npos);
  ASSERT_TRUE(ParseScene(Flags({{"layer-image", "a.png"}, {"rotation", "0:0 1:90"}}), Registered(),
                         &s, &error))
      << error;
  // Halfway between 0 degrees at 0 s and 90 at 1 s.
  EXPECT_DOUBLE_EQ(s.rotation.At(0.5), 45);
}

// Derives from ImageFiles only for its temporary folder and the clean-up.
class SceneFile : public ImageFiles {
 protected:
  // Rewrites the same scene.json on each call, so a returned path must be loaded before the next
  // call.
  std::string Write(const std::string& text) {
    const fs::path p = dir_ / "scene.json";
    FILE* f = std::fopen(p.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return p.string();
  }
};

TEST_F(SceneFile, KeysAreTheFlagsAndFlagsWin) {
  const std::string path = Write(R"({"samples": 16, "size": [320, 180], "fps": 29.97,
      "override": false, "layer-image": "card.png", "rotation": [[0, 0], [1, 90]],
      "position": ["0:10,20", [1, [30, 40]]], "compare": true})");
  // Flags are in `raw` before the file is loaded, and loading leaves existing entries alone. That
  // is how 4 wins over the file's 16.
  RawOptions raw = Flags({{"samples", "4"}});
  std::string error;
  ASSERT_TRUE(LoadSceneFile(path, &raw, &error)) << error;
  EXPECT_EQ(raw.at("samples").text, "4");
  // JSON values are turned into the text a flag would carry: [320, 180] becomes 320x180 and false
  // becomes off. ParseScene therefore has one form to check, whatever the source.
  EXPECT_EQ(raw.at("size").text, "320x180");
  EXPECT_EQ(raw.at("override").text, "off");
  EXPECT_EQ(raw.at("layer-image").text, (dir_ / "card.png").string());  // beside the scene
  Scene s;
  ASSERT_TRUE(ParseScene(raw, Registered(), &s, &error)) << error;
  EXPECT_STREQ(s.rate->name, "29.97");
  EXPECT_TRUE(s.compare);
  // The position list mixes a key written as text with one written as an array. Halfway between
  // their y values, 20 and 40, is 30.
  EXPECT_DOUBLE_EQ(s.position.At(0.5, 1), 30);
  EXPECT_DOUBLE_EQ(s.rotation.At(1), 90);
}

TEST_F(SceneFile, BadFilesAndKeysAreNamed) {
  // Failures at three levels: text that does not parse, a top level that is not an object, and a
  // key that is unknown or holds the wrong kind of value.
  const struct {
    const char* json;
    const char* says;
  } cases[] = {
      {R"({"sample": 4})", "unknown key \"sample\""},
      {R"({"samples": 4,})", "not valid JSON"},
      {R"([1, 2])", "one JSON object"},
      {R"({"samples": [4]})", "key \"samples\""},
      {R"({"size": {"w": 1}})", "key \"size\""},
  };
  for (const auto& c : cases) {
    RawOptions raw;
    std::string error;
    EXPECT_FALSE(LoadSceneFile(Write(c.json), &raw, &error)) << c.json;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  RawOptions raw;
  std::string error;
  // With no file there is no key to name, so the message points to the option that gave the path.
  EXPECT_FALSE(LoadSceneFile((dir_ / "none.json").string(), &raw, &error));
  EXPECT_NE(error.find("--scene"), std::string::npos);
  // A bad value from a file names the key and the file.
  ASSERT_TRUE(LoadSceneFile(Write(R"({"samples": 300})"), &raw, &error));
  Scene s;
  // Loading accepted 300 because the limits are checked only here, against the registered maximum
  // of 255.
  EXPECT_FALSE(ParseScene(raw, Registered(), &s, &error));
  // The recorded source replaces the flag name as the prefix, where a command-line value would
  // have given --samples.
  EXPECT_EQ(error.rfind("key \"samples\" of ", 0), 0u) << error;
}

}  // namespace
}  // namespace vcli
