// Every example of the README, run as written (in a folder with the files it
// names) and held to what a reader expects: it succeeds, and every picture it
// writes shows something.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/movie.h"
#include "media/pattern.h"
#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

const char* const SHOWN_BINARY = "build/release/cli/velltrace";
const char* const SHOWN_AEX = "build/mingw/Mirevo.aex";

// The README's text between each "```<kind>" line and the next "```", joined.
std::string Block(const std::string& readme, const std::string& kind) {
  std::string out;
  for (size_t start = readme.find("```" + kind + "\n"); start != std::string::npos;
       start = readme.find("```" + kind + "\n", start + 1)) {
    const size_t body = start + kind.size() + 4;
    out += readme.substr(body, readme.find("```", body) - body);
  }
  return out;
}

// The commands of a shell block: continued lines joined, comments dropped,
// words split as the shell splits them (double quotes only).
std::vector<std::vector<std::string>> Commands(const std::string& block) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(block);
  std::string line, joined;
  while (std::getline(lines, line)) {
    joined += line;
    if (!joined.empty() && joined.back() == '\\') {
      joined.pop_back();
      continue;
    }
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (const char c : joined) {
      if (c == '"') {
        quoted = !quoted;
        any = true;
      } else if (c == '#' && !quoted && word.empty()) {
        break;
      } else if (c == ' ' && !quoted) {
        if (any) words.push_back(word);
        word.clear();
        any = false;
      } else {
        word += c;
        any = true;
      }
    }
    if (any) words.push_back(word);
    if (!words.empty()) out.push_back(words);
    joined.clear();
  }
  return out;
}

std::string Readme() {
  return Slurp(VELLTRACE_README);
}

bool Visible(const Picture& p) {
  for (size_t i = 3; i < p.f.size(); i += 4) {
    if (p.f[i] > 0) return true;
  }
  return false;
}

// The files the examples name: a logo, an EXR sequence, the scene file and a
// movie.
void WriteInputs(const fs::path& dir) {
  std::vector<uint8_t> logo(160 * 90 * 4, 0);
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 160; ++x) {
      uint8_t* p = &logo[(static_cast<size_t>(y) * 160 + x) * 4];
      const bool inside = (x - 80) * (x - 80) / 4 + (y - 45) * (y - 45) < 40 * 40;
      p[0] = 230, p[1] = static_cast<uint8_t>(x), p[2] = 40, p[3] = inside ? 255 : 0;
    }
  }
  ASSERT_TRUE(Save(dir / "logo.png", 160, 90, OIIO::TypeDesc::UINT8, logo.data()));
  fs::create_directories(dir / "shots");
  for (int k = 0; k < 24; ++k) {
    std::vector<float> px(64 * 36 * 4, 0.0f);
    for (int x = 0; x < 16; ++x) {
      for (int y = 10; y < 26; ++y) {
        float* p = &px[(static_cast<size_t>(y) * 64 + (x + 2 * k) % 64) * 4];
        p[0] = p[3] = 1.0f;  // premultiplied red, opaque
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "shots/frame_%04d.exr", k);
    ASSERT_TRUE(Save(dir / name, 64, 36, OIIO::TypeDesc::FLOAT, px.data()));
  }
  std::ofstream(dir / "scene.json") << Block(Readme(), "json");
  // A movie of the same red square.
  std::string error;
  auto movie = vcli::MovieWriter::Create((dir / "clip.mov").string(), 64, 36, vhost::Depth::k8,
                                         24000, 1000, &error);
  ASSERT_TRUE(movie) << error;
  for (int k = 0; k < 24; ++k) {
    vhost::World frame(64, 36, vhost::Depth::k8);
    for (int x = 0; x < 16; ++x) {
      for (int y = 10; y < 26; ++y)
        frame.at<PF_Pixel>((x + 2 * k) % 64, y) = PF_Pixel{255, 255, 0, 0};
    }
    ASSERT_TRUE(movie->Add(frame, &error)) << error;
  }
  ASSERT_TRUE(movie->Finish(true, &error)) << error;
}

// The first frame of a movie the example wrote, as a picture.
Picture MovieStill(const fs::path& path) {
  Picture p;
  std::string error;
  auto movie = vcli::MovieReader::Open(path.string(), &error);
  vcli::Image frame;
  if (!movie || !movie->Read(0, &frame, &error)) return p;
  p.width = frame.width;
  p.height = frame.height;
  p.channels = 4;
  p.f.assign(frame.u8.begin(), frame.u8.end());
  p.f.insert(p.f.end(), frame.u16.begin(), frame.u16.end());
  return p;
}

class ReadmeExample : public Velltrace, public ::testing::WithParamInterface<int> {};

TEST_P(ReadmeExample, RunsAndShowsSomething) {
  const auto commands = Commands(Block(Readme(), "sh"));
  std::vector<std::vector<std::string>> examples;
  for (const auto& c : commands) {
    if (c[0] == SHOWN_BINARY) examples.push_back(c);
  }
  ASSERT_GE(examples.size(), 7u) << "the README's examples were not found";
  if (static_cast<size_t>(GetParam()) >= examples.size()) GTEST_SKIP() << "no such example";
  std::vector<std::string> args(examples[GetParam()].begin() + 1, examples[GetParam()].end());
  std::string shown;
  for (const std::string& a : examples[GetParam()]) shown += a + " ";
  for (std::string& a : args) {
    if (a != SHOWN_AEX) continue;
#ifdef VELLTRACE_AEX
    a = VELLTRACE_AEX;
#else
    GTEST_SKIP() << "no Windows build for: " << shown;
#endif
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Many times slower here: the first frames show the same faults.
  if (args[0] == "render") args.insert(args.end(), {"--frames", "0-2"});
#endif
  WriteInputs(work_);
  const std::set<std::string> inputs = Files(work_);
  const Result r = Run(args);
  ASSERT_EQ(r.status, 0) << shown << "\n" << r.err;
  if (args[0] == "info") {
    EXPECT_NE(r.out.find("Velltrace"), std::string::npos) << shown << "\n" << r.out;
    return;
  }
  int pictures = 0;
  for (const std::string& f : Files(work_)) {
    if (inputs.count(f)) continue;
    ++pictures;
    const bool movie = vcli::IsMovieExtension(vcli::ExtensionOf(f));
    EXPECT_TRUE(Visible(movie ? MovieStill(work_ / f) : Load(work_ / f)))
        << shown << ": " << f << " shows nothing";
  }
  EXPECT_GT(pictures, 0) << shown;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::Range(0, 9));

}  // namespace
