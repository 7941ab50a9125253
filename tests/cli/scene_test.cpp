// Checking a scene: defaults from the registered controls, bad values named by their flag.
#include "cli/scene.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/render/frame_loop.h"
#include "cli/render/output.h"
#include "tests/support/scene_fixtures.h"

namespace vcli {
namespace {

// Checks how flags become a Scene and how the frame helpers read it back. The tests hand name and
// value pairs to the parser with a Scene and an error string; a good set is judged by the fields
// it fills, a bad one by the text of its error. Frame numbers go on through FrameCount, FrameAt,
// RendersFrame and FrameSpecOf, which turn them into a rendering order and host times. Several
// tests parse into the same Scene more than once, and rely on a parse starting from the defaults
// rather than from the last result.
TEST(ParseScene, DefaultsComeFromTheRegisteredControls) {
  Scene s;
  std::string error;
  ASSERT_TRUE(ParseScene({}, Registered(), &s, &error)) << error;
  EXPECT_EQ(s.width, 960);
  EXPECT_EQ(s.height, 540);
  EXPECT_EQ(s.rate.name, "24");
  EXPECT_EQ(s.first_frame, 0);
  EXPECT_EQ(s.last_frame, 23);
  EXPECT_EQ(s.comp_shutter_angle, 0x8000);
  EXPECT_EQ(s.comp_shutter_phase, -0x4000);
  EXPECT_EQ(s.samples, 8);
  EXPECT_EQ(s.override_shutter, 1);
  EXPECT_EQ(s.shutter_angle, 180 << 16);
  // A menu choice counted from 1, with on as 1, so 2 means off. override_shutter above is a plain
  // switch, where 1 is on.
  EXPECT_EQ(s.native_blur, 2);
  EXPECT_EQ(s.depth, vhost::Depth::k8);
  EXPECT_EQ(s.output.Format(3), "out/frame_0003.png");
  // No output is given, so the default pattern takes its extension from the depth: .png at 8 bits,
  // .exr at 32.
  ASSERT_TRUE(ParseFlags({{"depth", "32"}}, &s, &error));
  EXPECT_EQ(s.output.Format(3), "out/frame_0003.exr");
  // 3600 and 255 are the highest values taken; the next test refuses 3600.5 and 256. The angle is
  // stored as degrees shifted left by 16: 3600 is 0xE10, which becomes 0x0E100000 and still fits a
  // signed 32-bit int.
  ASSERT_TRUE(ParseFlags({{"shutter-angle", "3600"},
                          {"samples", "255"},
                          {"native-blur", "on"},
                          {"fps", "29.97"},
                          {"frames", "5"}},
                         &s, &error))
      << error;
  EXPECT_EQ(s.shutter_angle, 0x0E100000);
  EXPECT_EQ(s.native_blur, 1);
  EXPECT_EQ(s.first_frame, 5);
  EXPECT_EQ(s.last_frame, 5);
}

// Each case parses one flag alone into a fresh Scene, so nothing left by another case can cause
// the refusal. Some values are wrong in themselves; others, such as a layer-fps of 24, fail only
// because the flag they depend on is absent.
TEST(ParseScene, BadValuesNameTheirFlag) {
  const struct {
    const char* name;
    const char* value;
    // A fragment of the message, so the wording around it may change. 0-99999999 is listed twice
    // to check both the A-B form and the bounds in the same message.
    const char* says;
  } cases[] = {
      {"size", "960", "WxH"},
      {"size", "0x540", "WxH"},
      {"size", "20000x10", "WxH"},
      {"fps", "24fps", "is not a frame rate above 0 and up to 1000"},
      {"fps", "1001", "is not a frame rate"},
      {"frames", "5-2", "ends before"},
      {"frames", "-99999999", "A-B"},
      {"frames", "0-99999999", "A-B"},
      {"frames", "0-99999999", "frame numbers from -2147481 to 2147481"},
      {"frames", "1-3,2", "frame 2 twice"},
      {"frames", "1-3,,5", "frame list"},
      {"frames", "10-1", "10-1x1"},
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
      {"layer-blend", "blur", "none, mix or motion"},
      {"layer-blend", "mix", "--layer-sequence only"},
      {"layer-movie", "clip.png", "not a movie"},
      {"position", "0:1,2", "--layer-image only"},
      {"host-blur-samples", "65", "1 to 64"},
      {"output", "out/frame.png", "no frame field"},
      {"output", "out/%s_####.png", "not a frame field"},
      {"output", "out/f_####.jpg", ".png, .tif"},
      {"output", "out/f_####.mov", "one movie file"},
      {"contact-sheet", "sheet.jpg", ".png"},
      {"threads", "-1", "threads"},
      {"no-clobber", "yes", "true or false"},
  };
  for (const auto& c : cases) {
    Scene s;
    std::string error;
    EXPECT_FALSE(ParseFlags({{c.name, c.value}}, &s, &error)) << c.name << " " << c.value;
    // rfind from position 0 can match only at the start, so the message must open with the flag
    // and its colon, not merely mention them.
    EXPECT_EQ(error.rfind(std::string("--") + c.name + ":", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// oiiotool's frame lists: the frames in the order given, the range their
// lowest to highest; one ascending run is the range alone.
TEST(ParseScene, FramesAreAListInTheOrderGiven) {
  const struct {
    const char* text;
    int64_t first, last;
    // Empty where the frames form one ascending run: 1-3,4-6 joins into 1 to 6. With x3 every
    // third frame is kept, 1 4 7 10; y3 keeps those x3 would drop, so 1-6y3 gives 2 3 5 6 and its
    // range starts at 2.
    std::vector<int64_t> list;
  } cases[] = {
      {"5", 5, 5, {}},
      {"1001-1012", 1001, 1012, {}},
      {"1-3,4-6", 1, 6, {}},
      {"-3", -3, -3, {}},
      {"-2-1", -2, 1, {}},
      {"-5--3", -5, -3, {}},
      {"1-10x3", 1, 10, {1, 4, 7, 10}},
      {"1-6y3", 2, 6, {2, 3, 5, 6}},
      {"4-1x1", 1, 4, {4, 3, 2, 1}},
      {"9,2,5", 2, 9, {9, 2, 5}},
      {"-2147481,2147481", -2147481, 2147481, {-2147481, 2147481}},
  };
  for (const auto& c : cases) {
    Scene s;
    std::string error;
    ASSERT_TRUE(ParseFlags({{"frames", c.text}}, &s, &error)) << c.text << ": " << error;
    EXPECT_EQ(s.first_frame, c.first) << c.text;
    EXPECT_EQ(s.last_frame, c.last) << c.text;
    EXPECT_EQ(s.frame_list, c.list) << c.text;
    // Without a list both ends count: -2 to 1 is 1 + 2 + 1 = 4 frames. With a list the range says
    // nothing of the count, as -2147481,2147481 is just two frames.
    const int64_t count =
        c.list.empty() ? c.last - c.first + 1 : static_cast<int64_t>(c.list.size());
    // A mismatch ends the test here, before the loop can ask FrameAt for positions past the end.
    ASSERT_EQ(FrameCount(s), count) << c.text;
    for (int64_t i = 0; i < count; ++i) {
      // Position i follows the order given, not the numeric one: for 4-1x1, position 0 is frame 4
      // though first_frame is 1.
      const int64_t f = c.list.empty() ? c.first + i : c.list[static_cast<size_t>(i)];
      EXPECT_EQ(FrameAt(s, i), f) << c.text;
      EXPECT_TRUE(RendersFrame(s, f)) << c.text;
    }
  }
  Scene s;
  std::string error;
  ASSERT_TRUE(ParseFlags({{"frames", "1-10x3"}}, &s, &error)) << error;
  // Frame 2 lies between the bounds 1 and 10 but is not in the list 1 4 7 10, so the bounds alone
  // cannot decide.
  EXPECT_FALSE(RendersFrame(s, 2));
  // The bounds move with the rate: at 29.97 fps a frame is 1001 ticks.
  EXPECT_FALSE(ParseFlags({{"fps", "29.97"}, {"frames", "-2145337"}}, &s, &error));
  // Frame 2145336 at 1001 ticks starts at 2147481336, close to the 2147481000 that frame 2147481
  // reaches at 1000 ticks, so more ticks a frame means a lower bound.
  EXPECT_NE(error.find("from -2145336 to 2145336"), std::string::npos) << error;
  EXPECT_TRUE(ParseFlags({{"fps", "29.97"}, {"frames", "-2145336"}}, &s, &error)) << error;
}

// Negative frames are host times before zero, in a composition that still
// lasts at least a frame; the bounds are the last 32-bit times a frame starts.
TEST(ParseScene, NegativeFramesAreHostTimesBeforeZero) {
  Scene s;
  std::string error;
  ASSERT_TRUE(ParseFlags({{"frames", "-5--3"}}, &s, &error)) << error;
  // A frame's time is its number times the step: -5 x 1000 = -5000.
  EXPECT_EQ(FrameSpecOf(s, -5).current_time, -5000);
  EXPECT_EQ(FrameSpecOf(s, -5).time_step, 1000);
  EXPECT_GT(FrameSpecOf(s, -5).total_time, 0);
  ASSERT_TRUE(ParseFlags({{"frames", "-2147481,2147481"}}, &s, &error)) << error;
  EXPECT_EQ(FrameSpecOf(s, -2147481).current_time, -2147481000);
  EXPECT_EQ(FrameSpecOf(s, 2147481).current_time, 2147481000);
  // The composition ends where its last frame does, (2147481 + 1) x 1000, which is still below the
  // signed 32-bit maximum of 2147483647.
  EXPECT_EQ(FrameSpecOf(s, 2147481).total_time, 2147482000);
}

// A name without a frame field takes a render of one frame only.
TEST(ParseScene, OneFrameMayGoToAStill) {
  Scene s;
  std::string error;
  ASSERT_TRUE(ParseFlags({{"frames", "7"}, {"output", "out/still.png"}}, &s, &error)) << error;
  EXPECT_TRUE(s.output.still());
  // With no field the frame number has nowhere to go, so two frames would share one file; hence
  // 7-8 and 3,7 are refused below.
  EXPECT_EQ(s.output.Format(7), "out/still.png");
  EXPECT_EQ(ComparePattern(s.output).Format(7), "out/still_without.png");
  for (const char* frames : {"7-8", "3,7"}) {
    EXPECT_FALSE(ParseFlags({{"frames", frames}, {"output", "out/still.png"}}, &s, &error));
    EXPECT_NE(error.find("--output: \"out/still.png\" has no frame field"), std::string::npos)
        << error;
  }
  // Without --frames the frames may yet come from a sequence.
  EXPECT_FALSE(ParseFlags({{"output", "still.png"}}, &s, &error));
  // A single frame excuses a missing field, but not a %s in the name.
  EXPECT_FALSE(ParseFlags({{"frames", "7"}, {"output", "still_%s.png"}}, &s, &error));
}

// A keyframe at "24f" is frame 24's own host time, at the composition's rate.
TEST(ParseScene, KeyframesInFramesTakeTheCompositionRate) {
  const struct {
    const char* fps;
    // Frame 24 divided by the rate: 24 / 25 = 0.96 s, and 24 x 1001 / 30000 = 0.8008 s.
    double seconds;
  } cases[] = {{"24", 1.0}, {"25", 0.96}, {"30000/1001", 24 * 1001 / 30000.0}};
  for (const auto& c : cases) {
    Scene s;
    std::string error;
    ASSERT_TRUE(ParseFlags({{"fps", c.fps}, {"layer-image", "a.png"}, {"rotation", "0:0 24f:90"}},
                           &s, &error))
        << error;
    ASSERT_EQ(s.rotation.keys().size(), 2u);
    EXPECT_DOUBLE_EQ(s.rotation.keys()[1].time, c.seconds) << c.fps;
    EXPECT_DOUBLE_EQ(s.rotation.At(c.seconds / 2), 45) << c.fps;
  }
  Scene s;
  std::string error;
  // Order is judged after conversion to seconds: at the default 24 fps, 36f is 1.5 s, so the key
  // at 1 s after it goes back in time.
  EXPECT_FALSE(ParseFlags({{"layer-image", "a.png"}, {"scale", "0:100 36f:50 1:80"}}, &s, &error));
  EXPECT_NE(error.find("--scale: times must rise"), std::string::npos) << error;
}

// The two flags are opposite names for one setting: no-clobber on with overwrite off agrees, while
// both on is a contradiction and fails.
TEST(ParseScene, OverwriteAndNoClobberAreOneChoice) {
  const struct {
    std::initializer_list<std::pair<const char*, const char*>> given;
    bool ok, no_clobber;
  } cases[] = {
      {{}, true, false},  // today's default: replace
      {{{"overwrite", "on"}}, true, false},
      {{{"no-clobber", "on"}}, true, true},
      {{{"overwrite", "off"}}, true, true},  // "overwrite": false in a scene
      {{{"no-clobber", "on"}, {"overwrite", "off"}}, true, true},
      {{{"no-clobber", "on"}, {"overwrite", "on"}}, false, false},
  };
  for (const auto& c : cases) {
    Scene s;
    std::string error;
    EXPECT_EQ(ParseFlags(c.given, &s, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(s.no_clobber, c.no_clobber);
    }
  }
}

TEST(ParseScene, MoviesAreFootageAndOneFileOfOutput) {
  Scene s;
  std::string error;
  // The extension decides, whatever its letter case: a .MOV given to --layer-sequence is taken as
  // a movie and needs no frame field.
  ASSERT_TRUE(ParseFlags({{"layer-sequence", "shots/clip.MOV"},
                          {"layer-blend", "motion"},
                          {"layer-fps", "23.976"},
                          {"output", "out/take.mkv"}},
                         &s, &error))
      << error;
  EXPECT_EQ(s.layer, LayerKind::kMovie);
  EXPECT_EQ(s.layer_blend, LayerBlend::kMotion);
  // 23.976 is taken as the exact rate 24000/1001, not as 23976/1000.
  EXPECT_EQ(s.layer_rate.num, 24000);
  EXPECT_EQ(s.layer_rate.den, 1001);
  EXPECT_EQ(s.output_movie, "out/take.mkv");
  EXPECT_EQ(s.output_ext, "mkv");
  ASSERT_TRUE(ParseFlags({{"layer-movie", "clip.webm"}}, &s, &error)) << error;
  EXPECT_EQ(s.layer, LayerKind::kMovie);
  // The parse before left kMotion and out/take.mkv in this same Scene; neither may carry over.
  EXPECT_EQ(s.layer_blend, LayerBlend::kNone);
  EXPECT_TRUE(s.output_movie.empty());
  EXPECT_FALSE(
      ParseFlags({{"layer-movie", "a.mov"}, {"layer-sequence", "b_####.png"}}, &s, &error));
  EXPECT_NE(error.find("not both"), std::string::npos) << error;
}

TEST(ParseScene, LayerOptionsBelongTogether) {
  Scene s;
  std::string error;
  EXPECT_FALSE(
      ParseFlags({{"layer-image", "a.png"}, {"layer-sequence", "b_####.png"}}, &s, &error));
  EXPECT_NE(error.find("not both"), std::string::npos);
  EXPECT_FALSE(ParseFlags({{"layer-sequence", "b.png"}}, &s, &error));
  EXPECT_NE(error.find("--layer-sequence: \"b.png\" has no frame field"), std::string::npos);
  ASSERT_TRUE(ParseFlags({{"layer-image", "a.png"}, {"rotation", "0:0 1:90"}}, &s, &error))
      << error;
  EXPECT_DOUBLE_EQ(s.rotation.At(0.5), 45);
}

}  // namespace
}  // namespace vcli
