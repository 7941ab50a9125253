// An EXR plate's other channels through the real command: colour passes
// blurred like the picture, depth and ids held from the shutter's centre,
// --channels choosing what is carried, and each part of a multi-part file
// written as a part.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"
#include "tests/support/exr_parts.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

constexpr int FULL_W = 64, FULL_H = 36;
constexpr int DATA_W = 16, DATA_H = 12, DATA_Y = 10;
constexpr int STEP = 8;  // the data window moves this far right each frame
constexpr int FRAMES = 4;

// Where frame `n`'s pixels start: they move, so the blur has work to do.
int DataX(int n) {
  return 4 + STEP * (n - 1);
}

struct PartLayout {
  std::string name;
  std::vector<std::string> channels;
};

// The value a channel of frame `n` holds at data pixel (x, y): colour
// passes the picture's own colour, depth and ids by frame.
float Value(const std::string& channel, int n, int x, int y) {
  const std::string last = channel.substr(channel.rfind('.') + 1);
  if (last == "A") return 1.0f;
  if (last == "Z") return 100.0f * n + x;
  if (last == "objectId") return static_cast<float>(n);
  const int c = last == "R" ? 0 : last == "G" ? 1 : 2;
  return 0.1f * (c + 1) + 0.02f * x + 0.01f * y;
}

// A data window in the display window's coordinates.
struct Window {
  int x, y, width, height;
};

// Frame `n` of a plate of `parts`, float samples, every part over the data
// window `w`.
bool WriteFrame(const fs::path& path, int n, const std::vector<PartLayout>& parts,
                const Window& w) {
  std::vector<OIIO::ImageSpec> specs;
  std::vector<std::vector<float>> pixels(parts.size());
  std::vector<const void*> data;
  for (size_t i = 0; i < parts.size(); ++i) {
    const PartLayout& p = parts[i];
    specs.push_back(TestPartSpec(parts.size() > 1 ? p.name : "", w.x, w.y, w.width, w.height,
                                 FULL_W, FULL_H, p.channels));
    specs.back().attribute("compression", "zip");
    for (int y = 0; y < w.height; ++y) {
      for (int x = 0; x < w.width; ++x) {
        for (const std::string& c : p.channels) pixels[i].push_back(Value(c, n, x, y));
      }
    }
    data.push_back(pixels[i].data());
  }
  return WriteTestParts(path.string(), specs, data, OIIO::TypeDesc::FLOAT);
}

// A part of a file read back: its header and its display window.
struct Part {
  OIIO::ImageSpec spec;
  std::vector<float> f;  // the display window, zero outside the data window
  float at(int x, int y, int c) const {
    return f[(static_cast<size_t>(y) * FULL_W + x) * spec.nchannels + c];
  }
  float at(int x, int y, const std::string& name) const {
    const int c = spec.channelindex(name);
    EXPECT_GE(c, 0) << name;
    return c < 0 ? -1.0f : at(x, y, c);
  }
};

std::vector<Part> ReadParts(const fs::path& path) {
  std::vector<Part> parts;
  auto in = OIIO::ImageInput::open(path.string());
  EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
  for (int p = 0; in && in->seek_subimage(p, 0); ++p) {
    Part part;
    part.spec = in->spec();
    const OIIO::ImageSpec& s = part.spec;
    std::vector<float> data(static_cast<size_t>(s.width) * s.height * s.nchannels);
    EXPECT_TRUE(in->read_image(p, 0, 0, s.nchannels, OIIO::TypeDesc::FLOAT, data.data()));
    part.f.assign(static_cast<size_t>(FULL_W) * FULL_H * s.nchannels, 0.0f);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        const int fx = s.x + x, fy = s.y + y;
        if (fx < 0 || fy < 0 || fx >= FULL_W || fy >= FULL_H) continue;
        for (int c = 0; c < s.nchannels; ++c) {
          part.f[(static_cast<size_t>(fy) * FULL_W + fx) * s.nchannels + c] =
              data[(static_cast<size_t>(y) * s.width + x) * s.nchannels + c];
        }
      }
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string Name(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "o/o.%04d.exr", n);
  return name;
}

class Channels : public Velltrace {
 protected:
  void Plate(const std::vector<PartLayout>& parts, const Window* window = nullptr) {
    fs::create_directories(work_ / "p");
    for (int n = 1; n <= FRAMES; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "p/p.%04d.exr", n);
      // A window given moves as the default one does.
      const Window moved =
          window ? Window{window->x + STEP * (n - 1), window->y, window->width, window->height}
                 : Window{DataX(n), DATA_Y, DATA_W, DATA_H};
      ASSERT_TRUE(WriteFrame(work_ / name, n, parts, moved));
    }
  }
  // Each frame's samples reach two files on: the centre instant shows the
  // next file, not the frame's own.
  Result Render(std::vector<std::string> args) {
    std::vector<std::string> all = {
        "render", "--layer-sequence", "p/p.####.exr", "--layer-start", "file",        "--depth",
        "32",     "--frames",         "1-2",          "--samples",     "8",           "--override",
        "on",     "--shutter-angle",  "720",          "--output",      "o/o.####.exr"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  }
};

const std::vector<std::string> PLATE = {"R",         "G",         "B", "A",       "diffuse.R",
                                        "diffuse.G", "diffuse.B", "Z", "objectId"};

TEST_F(Channels, PassesBlurLikeThePictureAndDepthAndIdsComeFromTheCentreInstant) {
  Plate({{"", PLATE}});
  const Result r = Render({});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const std::vector<Part> parts = ReadParts(work_ / Name(n));
    ASSERT_EQ(parts.size(), 1u);
    const Part& p = parts[0];
    // In the order the plate's own channels read.
    EXPECT_EQ(p.spec.channelnames, ReadParts(work_ / "p/p.0001.exr")[0].spec.channelnames);
    // Blurred over the two files the samples show.
    EXPECT_EQ(p.spec.width, DATA_W + STEP);
    EXPECT_EQ(p.spec.full_width, FULL_W);
    int blurred = 0;
    for (int y = 0; y < FULL_H; ++y) {
      for (int x = 0; x < FULL_W; ++x) {
        for (const char* c : {"R", "G", "B"}) {
          ASSERT_EQ(p.at(x, y, std::string("diffuse.") + c), p.at(x, y, c)) << x << "," << y;
        }
        const float a = p.at(x, y, "A");
        blurred += a > 0 && a < 1;
        // Depth and id exactly as the next file holds them, nothing elsewhere.
        const int dx = x - DataX(n + 1), dy = y - DATA_Y;
        const bool stored = dx >= 0 && dx < DATA_W && dy >= 0 && dy < DATA_H;
        ASSERT_EQ(p.at(x, y, "Z"), stored ? Value("Z", n + 1, dx, dy) : 0.0f) << x << "," << y;
        ASSERT_EQ(p.at(x, y, "objectId"), stored ? Value("objectId", n + 1, dx, dy) : 0.0f);
      }
    }
    EXPECT_GT(blurred, 0);
  }
}

TEST_F(Channels, DataLayersAreAveragedButNeverConvertedAsColour) {
  // A position pass beside the picture and a colour pass, in ACEScg.
  Plate({{"", {"R", "G", "B", "A", "P.X", "P.Y", "P.Z", "diffuse.R", "diffuse.G", "diffuse.B"}}});
  const Result r = Render({"--layer-colorspace", "ACEScg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Part p = ReadParts(work_ / Name(1))[0];
  // Where both files the samples show are whole, half the samples each.
  const int y = DATA_Y + 2;
  for (int x = DataX(2); x < DataX(1) + DATA_W; ++x) {
    SCOPED_TRACE(x);
    ASSERT_EQ(p.at(x, y, "A"), 1.0f);
    const int x1 = x - DataX(1), x2 = x - DataX(2), dy = y - DATA_Y;
    for (const char* c : {"X", "Y", "Z"}) {
      const std::string name = std::string("P.") + c;
      EXPECT_NEAR(p.at(x, y, name), (Value(name, 1, x1, dy) + Value(name, 2, x2, dy)) / 2, 1e-4);
    }
    // Colour, by contrast, went into Rec.709.
    const float stored = (Value("R", 1, x1, dy) + Value("R", 2, x2, dy)) / 2;
    EXPECT_GT(std::fabs(p.at(x, y, "R") - stored), 0.01f);
    EXPECT_EQ(p.at(x, y, "diffuse.R"), p.at(x, y, "R"));
  }
}

TEST_F(Channels, ChannelsCarriesWhatItNamesInTheFilesOrder) {
  Plate({{"", PLATE}});
  const struct {
    const char* list;
    std::vector<std::string> written;
  } cases[] = {
      {"R,G,B,A,diffuse", {"R", "G", "B", "A", "diffuse.R", "diffuse.G", "diffuse.B"}},
      {"diffuse,Z", {"Z", "diffuse.R", "diffuse.G", "diffuse.B"}},
      {"objectId, A", {"A", "objectId"}},
      {"diffuse.G", {"diffuse.G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    fs::remove_all(work_ / "o");
    const Result r = Render({"--channels", c.list});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Part> parts = ReadParts(work_ / Name(1));
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].spec.channelnames, c.written);
  }
  // A name the plate lacks, or a layer without channels to choose, is
  // refused before anything is written.
  fs::remove_all(work_ / "o");
  const Result bad = Render({"--channels", "R,specular"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("specular"), std::string::npos) << bad.err;
  const Result card = Run(
      {"render", "--channels", "R", "--size", "8x8", "--frames", "0", "--output", "o/c_####.exr"});
  EXPECT_EQ(card.status, 2);
  EXPECT_NE(card.err.find("--channels"), std::string::npos) << card.err;
  EXPECT_FALSE(fs::exists(work_ / "o"));
}

TEST_F(Channels, ALayerThatShowsOnlyItsPictureSaysItsChannelsAreLeftOut) {
  Plate({{"", PLATE}});
  const std::vector<std::string> layers[] = {
      {"--layer-image", "p/p.0001.exr", "--frames", "0"},
      {"--layer-sequence", "p/p.####.exr", "--layer-blend", "mix", "--frames", "0"},
  };
  for (const auto& layer : layers) {
    SCOPED_TRACE(layer[1]);
    std::vector<std::string> args = {"render", "--depth", "32", "--output", "o/o_####.exr"};
    args.insert(args.end(), layer.begin(), layer.end());
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("p/p.0001.exr beside its picture (RGBA); they are left out"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadParts(work_ / "o/o_0000.exr")[0].spec.nchannels, 4);
  }
}

TEST_F(Channels, EachPartOfAMultiPartPlateIsWrittenAsAPart) {
  Plate(
      {{"beauty", {"R", "G", "B", "A"}}, {"passes", {"diffuse.R", "diffuse.G", "diffuse.B", "Z"}}});
  const Result r = Render({});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Part> parts = ReadParts(work_ / Name(1));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].spec.get_string_attribute("name"), "beauty");
  EXPECT_EQ(parts[1].spec.get_string_attribute("name"), "passes");
  EXPECT_EQ(parts[0].spec.channelnames, (std::vector<std::string>{"R", "G", "B", "A"}));
  EXPECT_EQ(parts[1].spec.channelnames,
            (std::vector<std::string>{"Z", "diffuse.R", "diffuse.G", "diffuse.B"}));
  // The passes part has no alpha of its own: where it stores pixels it is
  // whole, as the picture is, so its blur is the picture's.
  for (int y = 0; y < FULL_H; ++y) {
    for (int x = 0; x < FULL_W; ++x) {
      for (const char* c : {"R", "G", "B"}) {
        ASSERT_EQ(parts[1].at(x, y, std::string("diffuse.") + c), parts[0].at(x, y, c))
            << x << "," << y;
      }
      const int dx = x - DataX(2), dy = y - DATA_Y;
      const bool stored = dx >= 0 && dx < DATA_W && dy >= 0 && dy < DATA_H;
      ASSERT_EQ(parts[1].at(x, y, "Z"), stored ? Value("Z", 2, dx, dy) : 0.0f) << x << "," << y;
    }
  }
}

TEST_F(Channels, TheDataWindowIsWhatTheBlurReachesInsideOrPastTheDisplayWindow) {
  const struct {
    const char* what;
    Window first;  // frame 1's data window; each frame's lies STEP further right
  } cases[] = {
      {"inside the display window", {4, DATA_Y, DATA_W, DATA_H}},
      {"overscan on every side", {-6, -4, FULL_W + 4, FULL_H + 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ / "p");
    fs::remove_all(work_ / "o");
    Plate({{"", {"R", "G", "B", "A"}}}, &c.first);
    const Result r = Render({});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int n = 1; n <= 2; ++n) {
      const OIIO::ImageSpec s = ReadParts(work_ / Name(n))[0].spec;
      EXPECT_EQ(s.full_x, 0);
      EXPECT_EQ(s.full_y, 0);
      EXPECT_EQ(s.full_width, FULL_W);
      EXPECT_EQ(s.full_height, FULL_H);
      // The samples show this frame's file and the next: both windows whole.
      EXPECT_EQ(s.x, c.first.x + STEP * (n - 1)) << n;
      EXPECT_EQ(s.y, c.first.y) << n;
      EXPECT_EQ(s.width, c.first.width + STEP) << n;
      EXPECT_EQ(s.height, c.first.height) << n;
    }
  }
  // What lies past the display window is the blurred picture, not nothing.
  auto in = OIIO::ImageInput::open((work_ / Name(1)).string());
  ASSERT_TRUE(in);
  std::vector<float> px(static_cast<size_t>(in->spec().image_pixels()) * 4);
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, px.data()));
  EXPECT_FLOAT_EQ(px[3], 0.5f);  // the corner of frame 1's file: half the samples
  EXPECT_FLOAT_EQ(px[0], 0.5f * Value("R", 1, 0, 0));
}

}  // namespace
