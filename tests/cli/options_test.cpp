// The option table: its checks, defaults and help agree; scene files are read
// by it (values by their kind, flags win, bad files and keys named) and
// written by it.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include "cli/scene.h"
#include "tests/support/scene_fixtures.h"
#include "tests/support/temp_folder.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

// Exercises the option table from both sides, command line text and scene file JSON, and needs no
// rendering. LoadSceneFile turns JSON into Options by each key's kind, and ParseScene then checks
// them against the effect's registered controls and builds the Scene. The tests follow that order,
// because some bad values are refused on loading and others not until the scene is parsed.
// ReadText, ReadJson, ToJson and OptionHelp are also called directly, to show that they agree on
// one row of the table.
class SceneFile : public TempFolder {
 protected:
  // Uses the same name on each call, so a new text replaces the last and tests can loop over
  // cases. Returns the path for LoadSceneFile.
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
  // The flag is in the map before the file is loaded, so loading must keep its 4 and not store the
  // file's 16.
  Options raw = Flags({{"samples", "4"}});
  std::string error;
  ASSERT_TRUE(LoadSceneFile(path, &raw, &error)) << error;
  EXPECT_EQ(raw.at("samples").integer, 4);
  EXPECT_EQ(raw.at("size").width, 320);
  EXPECT_EQ(raw.at("size").height, 180);
  EXPECT_FALSE(raw.at("override").on);
  EXPECT_EQ(raw.at("layer-image").text, (dir_ / "card.png").string());  // beside the scene
  Scene s;
  ASSERT_TRUE(ParseScene(raw, Registered(), &s, &error)) << error;
  EXPECT_EQ(s.rate.name, "29.97");
  EXPECT_TRUE(s.compare);
  // Halfway between y = 20 at time 0 and y = 40 at time 1. The first keyframe was given as flag
  // text and the second as an array, so both forms can stand in one list.
  EXPECT_DOUBLE_EQ(s.position.At(0.5, 1), 30);
  EXPECT_DOUBLE_EQ(s.rotation.At(1), 90);
}

TEST_F(SceneFile, BadFilesAndKeysAreNamed) {
  // In the third row the second line has its stray closing bracket at column 16, where a value
  // should follow the comma; the error points there.
  const struct {
    const char* json;
    const char* says;
  } cases[] = {
      {R"({"sample": 4})", "unknown key \"sample\""},
      {R"({"samples": 4,})", "not valid JSON"},
      {"{\"samples\": 4,\n \"size\": [1, 2,]}", "line 2, column 16"},
      {R"([1, 2])", "one JSON object"},
      {R"({"samples": [4]})", "key \"samples\""},
      {R"({"size": {"w": 1}})", "key \"size\" of "},
      {R"({"size": [1, 2, 3]})", "must be [width, height] or a string as --size WxH takes"},
      {R"({"quiet": [true]})", "key \"quiet\" of "},
      {R"({"quiet": [true]})", "must be true or false"},
      {R"({"samples": {"n": 4}})", "must be a number or a string as --samples N takes"},
  };
  for (const auto& c : cases) {
    Options raw;
    std::string error;
    EXPECT_FALSE(LoadSceneFile(Write(c.json), &raw, &error)) << c.json;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  Options raw;
  std::string error;
  // A file that cannot be opened has no key to blame, so the message names the flag.
  EXPECT_FALSE(LoadSceneFile((dir_ / "none.json").string(), &raw, &error));
  EXPECT_NE(error.find("--scene"), std::string::npos);
  // A bad value from a file names the key and the file.
  ASSERT_TRUE(LoadSceneFile(Write(R"({"samples": 300})"), &raw, &error));
  Scene s;
  EXPECT_FALSE(ParseScene(raw, Registered(), &s, &error));
  // rfind from position 0 can match only at the start, so this requires the message to begin with
  // the key.
  EXPECT_EQ(error.rfind("key \"samples\" of ", 0), 0u) << error;
}

// Help and checks come from the same row: the range help shows is the one
// the check holds, and every default is a value the check takes.
TEST(OptionTable, HelpShowsTheRangeAndDefaultTheChecksUse) {
  for (const OptionSpec& o : RenderOptions()) {
    OptionValue v;
    std::string why;
    // Rows with an empty default have none in the table to compare.
    if (!o.dflt.empty()) {
      EXPECT_TRUE(ReadText(o, o.dflt, &v, &why)) << o.name << ": " << why;
      EXPECT_NE(OptionHelp(o, nullptr).find("(default " + o.dflt), std::string::npos) << o.name;
    }
    // Kinds other than whole numbers and degrees show no such range, and a control's range comes
    // from the effect, not from this row.
    if ((o.kind != ValueKind::kInt && o.kind != ValueKind::kDegrees) || o.control) continue;
    const std::string lo = NumberText(o.lo), hi = NumberText(o.hi);
    EXPECT_NE(OptionHelp(o, nullptr).find(", " + lo + " to " + hi), std::string::npos) << o.name;
    // Both ends of the range are themselves allowed.
    EXPECT_TRUE(ReadText(o, lo, &v, &why)) << o.name << ": " << why;
    EXPECT_TRUE(ReadText(o, hi, &v, &why)) << o.name << ": " << why;
    // Whole numbers step by 1, since a fraction would be refused for not being whole and leave the
    // range untested. Limits of 1 to 64 are tried with 0 and 65; degrees from -360 to 360 with
    // -360.5 and 360.5.
    const double step = o.kind == ValueKind::kInt ? 1 : 0.5;
    for (const double outside : {o.lo - step, o.hi + step}) {
      EXPECT_FALSE(ReadText(o, NumberText(outside), &v, &why)) << o.name << " " << outside;
      EXPECT_NE(why.find("from " + lo + " to " + hi), std::string::npos) << why;
    }
  }
}

// The effect's controls: help and checks follow what it registered, not a
// copy of today's numbers.
TEST(OptionTable, ControlsFollowWhatTheEffectRegistered) {
  // The numbers set below differ from one another, so a help text or check that used the wrong
  // field would show.
  EffectControls c = Registered();
  c.samples.raw_valid_min = 2;
  c.samples.raw_valid_max = 99;
  c.samples.raw_default = 7;
  c.shutter_angle.valid_max = 720;
  // Raw angles are fixed point with 16 fraction bits, so 720 degrees is 720 * 65536 = 47185920.
  // The plain and raw fields are set together to keep them in step.
  c.shutter_angle.raw_valid_max = 720 << 16;
  c.shutter_angle.default_value = 90;
  c.shutter_angle.raw_default = 90 << 16;
  c.override_shutter.raw_default = 0;
  c.native_blur.raw_default = c.native_on;
  EXPECT_NE(OptionHelp(*FindOption("samples"), &c).find(", 2 to 99 (default 7)"),
            std::string::npos);
  EXPECT_NE(OptionHelp(*FindOption("shutter-angle"), &c).find(", 0 to 720 (default 90)"),
            std::string::npos);
  EXPECT_NE(OptionHelp(*FindOption("override"), &c).find("(default off)"), std::string::npos);
  EXPECT_NE(OptionHelp(*FindOption("native-blur"), &c).find("(default on)"), std::string::npos);
  // No effect to ask: help says where the default comes from.
  EXPECT_NE(OptionHelp(*FindOption("samples"), nullptr).find("default as the effect registers"),
            std::string::npos);
  Scene s;
  std::string error;
  // With no options given, each control has to take its registered default.
  ASSERT_TRUE(ParseScene({}, c, &s, &error)) << error;
  EXPECT_EQ(s.samples, 7);
  EXPECT_EQ(s.override_shutter, 0);
  // The scene keeps the angle in raw form, not in degrees.
  EXPECT_EQ(s.shutter_angle, 90 << 16);
  EXPECT_TRUE(s.native_blur_on);
  // 100 and, below, 721 lie one past the limits set above, while the last call takes 2 and 720,
  // which are the limits themselves.
  EXPECT_FALSE(ParseScene(Flags({{"samples", "100"}}), c, &s, &error));
  EXPECT_NE(error.find("range 2 to 99"), std::string::npos) << error;
  EXPECT_FALSE(ParseScene(Flags({{"shutter-angle", "721"}}), c, &s, &error));
  EXPECT_NE(error.find("from 0 to 720"), std::string::npos) << error;
  ASSERT_TRUE(ParseScene(Flags({{"samples", "2"}, {"shutter-angle", "720"}}), c, &s, &error));
}

// A scene's JSON values are read by their option's kind, never as flag text:
// a fraction is not a whole number, a boolean is not a count.
TEST_F(SceneFile, ValuesAreReadByTheirKind) {
  // A size of [0, 5] has the right shape and fails on its range, while [1.5, 2] fails on its
  // shape, so the messages differ. The limit of 64 on host-blur-samples is already checked on
  // loading.
  const struct {
    const char* json;
    const char* says;  // empty: read, and the scene checks
  } cases[] = {
      {R"({"samples": "4", "comp-shutter-angle": 90.5, "depth": 16, "threads": 2})", ""},
      {R"({"fps": 29.97, "frames": 5, "size": "32x18", "quiet": "on", "compare": false})", ""},
      {R"({"samples": 4.5})", "\"4.5\" is not a whole number"},
      {R"({"samples": true})", "must be a number or a string as --samples N takes"},
      {R"({"depth": 12})", "\"12\" is not 8, 16 or 32"},
      {R"({"size": [0, 5]})", "is not WxH with whole numbers from 1 to 16384"},
      {R"({"size": [1.5, 2]})", "must be [width, height]"},
      {R"({"host-blur-samples": 65})", "\"65\" is not a whole number from 1 to 64"},
      {R"({"comp-shutter-phase": -360.5})", "is not a number of degrees from -360 to 360"},
      {R"({"override": 1})", "must be true or false"},
      {R"({"rotation": [[0, [1, 2]]]})", "a keyframe's value must be a number"},
      {R"({"position": [[0, 5]]})", "a keyframe's value must be [x, y]"},
      {R"({"rotation": [["0:1"], [1, 2]]})", "each keyframe must be"},
      {R"({"rotation": ["0:1", "x"]})", "is not a time:value pair"},
  };
  for (const auto& c : cases) {
    Options given;
    std::string error;
    // Loading must succeed exactly when the row expects no message.
    EXPECT_EQ(LoadSceneFile(Write(c.json), &given, &error), !c.says[0]) << c.json << ": " << error;
    // Finding an empty text gives 0, so this holds by itself for the rows that load.
    EXPECT_NE(error.find(c.says), std::string::npos) << c.json << ": " << error;
    Scene s;
    if (!c.says[0]) {
      EXPECT_TRUE(ParseScene(given, Registered(), &s, &error)) << error;
    }
  }
  // Keys whose times do not rise, or no keys at all, are refused by the
  // scene, naming the key.
  for (const char* json : {R"({"rotation": [[1, 0], [0, 5]], "layer-image": "a.png"})",
                           R"({"position": [], "layer-image": "a.png"})"}) {
    Options given;
    std::string error;
    // Each keyframe is well formed, so loading succeeds; the order and number of keys are judged
    // when the scene is parsed.
    ASSERT_TRUE(LoadSceneFile(Write(json), &given, &error)) << error;
    Scene s;
    EXPECT_FALSE(ParseScene(given, Registered(), &s, &error)) << json;
    EXPECT_EQ(error.find("key \""), 0u) << error;
  }
}

// Keyframes in frames keep their unit through a scene file, and a scene may
// give one as ["24f", value].
TEST(OptionTable, KeyframesInFramesKeepTheirUnitInAScene) {
  const OptionSpec& spec = *FindOption("position");
  const Options given = Flags({{"position", "0:10,20 24f:30,40"}});
  const nlohmann::json written = ToJson(spec, given.at("position"));
  // Seconds are written as a number and frames as text with an f, so the unit survives in the type
  // of the value.
  EXPECT_EQ(written, nlohmann::json::parse(R"([[0.0, [10.0, 20.0]], ["24f", [30.0, 40.0]]])"));
  OptionValue back;
  std::string why;
  // Passes through JSON text, as a file would, and not just the value in memory.
  ASSERT_TRUE(ReadJson(spec, nlohmann::json::parse(written.dump()), &back, &why)) << why;
  ASSERT_EQ(back.keys.size(), 2u);
  // The time is the frame count itself, 24, and not seconds; in_frames is what tells the two
  // apart.
  EXPECT_EQ(back.keys[1].time, 24);
  EXPECT_TRUE(back.keys[1].in_frames);
  EXPECT_FALSE(back.keys[0].in_frames);
  // An unknown unit is refused, and the message shows a well-formed example.
  EXPECT_FALSE(ReadJson(spec, nlohmann::json::parse(R"([["24x", [1, 2]]])"), &back, &why));
  EXPECT_NE(why.find("\"36f\""), std::string::npos) << why;
}

// What the farm freezes: each value as a scene file holds it, read back the
// same, through JSON text.
TEST(OptionTable, ScenesWrittenByTheTableReadBackTheSame) {
  // Covers numbers, sizes, switches, text and keyframes. 172.8 and 0.1 have no exact binary form,
  // so they show whether the JSON text keeps enough digits.
  const Options given = Flags({{"size", "320x180"},
                               {"fps", "30000/1001"},
                               {"frames", "3-9"},
                               {"comp-shutter-angle", "172.8"},
                               {"samples", "17"},
                               {"override", "off"},
                               {"shutter-angle", "0.1"},
                               {"depth", "16"},
                               {"layer-image", "/in/a.png"},
                               {"position", "0:10.25,20 1:30,40.5"},
                               {"rotation", "0:0 2:-90"},
                               {"host-blur", "on"},
                               {"compare", "on"},
                               {"threads", "3"},
                               {"output", "/out/f_####.tif"}});
  for (const auto& kv : given) {
    const OptionSpec& spec = *FindOption(kv.first);
    const nlohmann::json written = nlohmann::json::parse(ToJson(spec, kv.second).dump());
    OptionValue back;
    std::string why;
    ASSERT_TRUE(ReadJson(spec, written, &back, &why)) << kv.first << ": " << why;
    const OptionValue& v = kv.second;
    EXPECT_EQ(back.on, v.on) << kv.first;
    EXPECT_EQ(back.integer, v.integer) << kv.first;
    // Compared exactly and without a tolerance: a value that drifted on each pass through a file
    // would change the scene.
    EXPECT_EQ(back.number, v.number) << kv.first;
    EXPECT_EQ(back.width, v.width) << kv.first;
    EXPECT_EQ(back.height, v.height) << kv.first;
    // ASSERT, because the loop below indexes both lists by the same number.
    ASSERT_EQ(back.keys.size(), v.keys.size()) << kv.first;
    for (size_t i = 0; i < v.keys.size(); ++i) {
      EXPECT_EQ(back.keys[i].time, v.keys[i].time) << kv.first;
      EXPECT_EQ(back.keys[i].value[0], v.keys[i].value[0]) << kv.first;
      EXPECT_EQ(back.keys[i].value[1], v.keys[i].value[1]) << kv.first;
    }
    // Other kinds are judged by their parsed fields alone, as their text need not come back as it
    // was typed.
    if (spec.kind == ValueKind::kText || spec.kind == ValueKind::kChoice) {
      EXPECT_EQ(back.text, v.text) << kv.first;
    }
  }
  // Values take their natural JSON types, an array, a number and a boolean, and not the flag's
  // text in quotes.
  EXPECT_EQ(ToJson(*FindOption("size"), given.at("size")), nlohmann::json::array({320, 180}));
  EXPECT_EQ(ToJson(*FindOption("samples"), given.at("samples")), 17);
  EXPECT_EQ(ToJson(*FindOption("compare"), given.at("compare")), true);
}

}  // namespace
}  // namespace vcli
