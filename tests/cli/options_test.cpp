// Scene files: their keys are the option table's, flags win, bad files and keys are named.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/scene.h"
#include "tests/support/scene_fixtures.h"
#include "tests/support/temp_folder.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

class SceneFile : public TempFolder {
 protected:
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
  EXPECT_DOUBLE_EQ(s.position.At(0.5, 1), 30);
  EXPECT_DOUBLE_EQ(s.rotation.At(1), 90);
}

TEST_F(SceneFile, BadFilesAndKeysAreNamed) {
  const struct {
    const char* json;
    const char* says;
  } cases[] = {
      {R"({"sample": 4})", "unknown key \"sample\""},
      {R"({"samples": 4,})", "not valid JSON"},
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
  EXPECT_FALSE(LoadSceneFile((dir_ / "none.json").string(), &raw, &error));
  EXPECT_NE(error.find("--scene"), std::string::npos);
  // A bad value from a file names the key and the file.
  ASSERT_TRUE(LoadSceneFile(Write(R"({"samples": 300})"), &raw, &error));
  Scene s;
  EXPECT_FALSE(ParseScene(raw, Registered(), &s, &error));
  EXPECT_EQ(error.rfind("key \"samples\" of ", 0), 0u) << error;
}

}  // namespace
}  // namespace vcli
