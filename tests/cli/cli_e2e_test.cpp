// The real velltrace command, spawned as a user runs it: the default render,
// sequences against an independent average, --compare and the contact sheet,
// info --json, scene files, bad input and Ctrl-C.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;
using nlohmann::json;

// ---- The default render --------------------------------------------------------

// The largest sample of a PNG of 8 or 16 bits.
float Full(const Picture& p) {
  // Samples are held as the file's own integers, not scaled to 0..1, so full cover is 255 or 65535
  // by depth. A picture of any type but UINT16 is taken as 8-bit, so a float picture doesn't
  // belong here.
  return p.type == OIIO::TypeDesc::UINT16 ? 65535.0f : 255.0f;
}
// Counts the pixels whose alpha moved by more than 32 parts in 255. The threshold scales with the
// first picture's depth: at 16 bits it is 32 * 257 = 8224. Both pictures must therefore have the
// same depth, and the walk from index 3 in steps of 4 needs four interleaved channels with alpha
// last.
int AlphaChanged(const Picture& a, const Picture& b) {
  int n = 0;
  const float step = 32.0f / 255.0f * Full(a);
  for (size_t i = 3; i < a.f.size() && i < b.f.size(); i += 4) {
    n += std::fabs(a.f[i] - b.f[i]) > step;
  }
  return n;
}
// Counts pixels at exactly full alpha. Under an averaged blur a pixel keeps that value only where
// every sample covers it, so one uncovered sample is enough to take it out of the count.
int Opaque(const Picture& p) {
  int n = 0;
  for (size_t i = 3; i < p.f.size(); i += 4) n += p.f[i] == Full(p);
  return n;
}

// By default in the linear working space, in 16-bit worlds that hold it.
TEST_F(Velltrace, DefaultRenderWritesTwentyFourBlurredFrames) {
  const Result r = Run({"render"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("rendered 24 frames (960x540, 16-bit, 8 samples)"), std::string::npos)
      << r.err;
  std::set<std::string> expected;
  for (int f = 0; f < 24; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "out/frame_%04d.png", f);
    expected.insert(name);
  }
  // This has to come before the two later renders, which write one/ and none/ into the same folder
  // and would make the sets differ.
  EXPECT_EQ(Files(work_), expected);  // nothing half-written beside them
  const Picture blurred = Load(work_ / "out/frame_0005.png");
  ASSERT_EQ(blurred.width, 960);
  ASSERT_EQ(blurred.height, 540);
  ASSERT_EQ(blurred.channels, 4);
  EXPECT_EQ(blurred.type, OIIO::TypeDesc::UINT16);
  // One sample is the layer itself; eight smear its edges into a wide fringe.
  ASSERT_EQ(Run({"render", "--frames", "5", "--samples", "1", "--output", "one/f_####.png"}).status,
            0);
  const Picture sharp = Load(work_ / "one/f_0005.png");
  // Motion smears the card: wide bands change their cover, fewer pixels stay opaque.
  EXPECT_GT(AlphaChanged(blurred, sharp), Opaque(sharp) / 4)
      << AlphaChanged(blurred, sharp) << " " << Opaque(sharp);
  // The two bounds work together. The count above shows that alpha changed somewhere, and this one
  // shows that the solid core of the card shrank by more than a quarter, which a mere shift of the
  // card would not do.
  EXPECT_LT(Opaque(blurred), Opaque(sharp) * 3 / 4) << Opaque(blurred) << " " << Opaque(sharp);
  // Without a working space, today's 8-bit render of the values as stored.
  ASSERT_EQ(
      Run({"render", "--frames", "5", "--working-space", "none", "--output", "none/f_####.png"})
          .status,
      0);
  EXPECT_EQ(Load(work_ / "none/f_0005.png").type, OIIO::TypeDesc::UINT8);
}

TEST_F(Velltrace, CompareAndContactSheetShowFramesWithoutTheEffect) {
  // The output name uses a printf field here in place of the #### form, so both spellings of a
  // frame field are exercised. The sheet goes to the top of the folder, apart from the frames in
  // o/.
  const Result r = Run({"render", "--size", "160x90", "--frames", "0-5", "--compare",
                        "--contact-sheet", "sheet.png", "--output", "o/f_%02d.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> expected = {"sheet.png"};
  for (int f = 0; f <= 5; ++f) {
    // The fixed zero stands in for the padding of %02d, which holds only while the frame numbers
    // stay below ten.
    expected.insert("o/f_0" + std::to_string(f) + ".png");
    expected.insert("o/f_0" + std::to_string(f) + "_without.png");
  }
  EXPECT_EQ(Files(work_), expected);
  const Picture with = Load(work_ / "o/f_03.png"), without = Load(work_ / "o/f_03_without.png");
  ASSERT_EQ(without.width, 160);
  EXPECT_NE(with.f, without.f);
  const Picture sheet = Load(work_ / "sheet.png");
  // A margin of 20 comes before the first thumbnail and another after each one: 20 + 4 * 180 =
  // 740. Six frames at four a row fill one row and part of a second, so the height must exceed two
  // thumbnails, 180.
  EXPECT_EQ(sheet.width, 20 + 4 * (160 + 20));  // four frames a row, two rows
  EXPECT_GT(sheet.height, 2 * 90);
}

// ---- Sequences against an independent average ------------------------------------

constexpr int SW = 13, SH = 7, SOURCE_FRAMES = 12;

// Straight RGBA of source frame k in 0..1, with transparent, opaque and
// partly transparent pixels.
void SourcePixel(int k, int x, int y, double rgba[4]) {
  // The seed mixes frame, row and column so that neighbouring pixels and frames differ, and the
  // same arguments give the same pixel on each run. The + 1 matters: the shifts and xors below
  // would stay at zero for ever if frame 0's first pixel started from zero.
  uint32_t h = static_cast<uint32_t>(k * 7919 + y * 131 + x * 17 + 1);
  auto next = [&h] {
    h ^= h << 13;
    h ^= h >> 17;
    h ^= h << 5;
    // The remainder runs from 0 to 999, so dividing by 999 makes both 0.0 and 1.0 reachable.
    return (h % 1000) / 999.0;
  };
  for (int c = 0; c < 3; ++c) rgba[c] = next();
  const double pick = next();
  // About a fifth of the pixels come out transparent, three tenths opaque and the rest with an
  // alpha of their own. The draws are sequential: colour first, then the choice, then perhaps
  // alpha. Reordering them changes the whole test picture.
  rgba[3] = pick < 0.2 ? 0.0 : pick < 0.5 ? 1.0 : next();
}

// One row of the depth and shutter table. The label becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores. The extension has to suit the depth, since
// it picks the file format the sources are saved in and the frames are written in.
struct SequenceCase {
  const char* label;
  int depth;
  const char* ext;
  bool override_on;  // 360 degrees of the effect's own, or the 180/-90 composition shutter
};

class SequenceRender : public Velltrace, public ::testing::WithParamInterface<SequenceCase> {};

// With the layer at 96 fps under a 24 fps composition, each source frame lasts
// 250 time units. Four samples over the effect's 360 degrees fall at
// +0, +250, +500, +750: sources 4f to 4f+3. Over the composition's 180 degrees
// at phase -90 they fall at -250, -125, 0, +125: sources 4f-1, 4f-1, 4f, 4f,
// and before the first file the layer is transparent.
std::vector<int> SourcesOf(int frame, bool override_on) {
  // Frame 2 gives 8, 9, 10 and 11, the last of the twelve source files, so rendering more frames
  // needs a larger SOURCE_FRAMES. With the override off, frame 0 gives -1, -1, 0, 0. A repeated
  // index counts twice in the average, and a negative one adds nothing but still counts in the
  // divisor.
  if (override_on) return {4 * frame, 4 * frame + 1, 4 * frame + 2, 4 * frame + 3};
  return {4 * frame - 1, 4 * frame - 1, 4 * frame, 4 * frame};
}

TEST_P(SequenceRender, EqualsTheAlphaWeightedAverageOfItsSourceFrames) {
  const SequenceCase c = GetParam();
  fs::create_directories(work_ / "src");
  // The sources as the effect will see them, in the world's own units.
  std::vector<std::vector<double>> host(SOURCE_FRAMES);
  // Each pixel is kept twice: once as the file will store it and once as the effect will receive
  // it. The expected average is built from the second copy, so rounding on the way in is already
  // part of it.
  for (int k = 0; k < SOURCE_FRAMES; ++k) {
    std::vector<uint8_t> b8;
    std::vector<uint16_t> b16;
    std::vector<float> bf;
    for (int y = 0; y < SH; ++y) {
      for (int x = 0; x < SW; ++x) {
        double px[4];
        SourcePixel(k, x, y, px);
        for (int ch = 0; ch < 4; ++ch) {
          if (c.depth == 8) {
            const uint8_t v = static_cast<uint8_t>(std::lround(px[ch] * 255));
            b8.push_back(v);
            host[k].push_back(v);
          } else if (c.depth == 16) {
            const uint16_t v = static_cast<uint16_t>(std::lround(px[ch] * 65535));
            b16.push_back(v);
            // Full scale 65535 becomes 32768, and a file value of 32768 becomes 16384 after
            // rounding. Averaging the file values directly would miss this step and fail the exact
            // comparison below.
            host[k].push_back(std::round(v * 32768.0 / 65535.0));  // the host's 0..32768
          } else {
            // EXR stores colour premultiplied; the effect is handed it divided back.
            const float a = static_cast<float>(px[3]);
            // The premultiply and the divide are both done in float, so the expected colour
            // carries the rounding of that round trip. Where alpha is zero there is nothing to
            // divide by, and the stored colour is zero already.
            const float stored = ch == 3 ? a : static_cast<float>(px[ch]) * a;
            bf.push_back(stored);
            host[k].push_back(ch == 3 || a == 0 ? stored : stored / a);
          }
        }
      }
    }
    char name[64];
    std::snprintf(name, sizeof name, "src/s_%04d.%s", k, c.ext);
    // Only the buffer for this depth was filled, and the other two are empty. The pointer chosen
    // here and the type chosen next must follow the same condition, or the save would read the
    // wrong layout.
    const void* data = c.depth == 8    ? static_cast<const void*>(b8.data())
                       : c.depth == 16 ? static_cast<const void*>(b16.data())
                                       : static_cast<const void*>(bf.data());
    const OIIO::TypeDesc type = c.depth == 8    ? OIIO::TypeDesc::UINT8
                                : c.depth == 16 ? OIIO::TypeDesc::UINT16
                                                : OIIO::TypeDesc::FLOAT;
    ASSERT_TRUE(Save(work_ / name, SW, SH, type, data));
  }
  std::vector<std::string> args = {"render",
                                   "--layer-sequence",
                                   std::string("src/s_####.") + c.ext,
                                   "--layer-fps",
                                   "96",
                                   "--samples",
                                   "4",
                                   "--frames",
                                   "0-2",
                                   "--depth",
                                   std::to_string(c.depth),
                                   "--compare",
                                   "--output",
                                   std::string("o/f_####.") + c.ext,
                                   "--working-space",
                                   "none"};  // averaged as stored
  // The composition case passes neither an angle nor a phase, so it also depends on the command's
  // defaults being 180 and -90. SourcesOf has those two numbers built into its list.
  if (c.override_on) {
    args.insert(args.end(), {"--override", "on", "--shutter-angle", "360"});
  } else {
    args.insert(args.end(), {"--override", "off"});
  }
  const Result r = Run(args);
  ASSERT_EQ(r.status, 0) << r.err;

  // The 8-bit sum multiplies by this rounded reciprocal and then drops the fraction, so a plain
  // division by 255 is not certain to land on the same integer.
  const double D = 1.0 / 255.0;  // the double nearest to 1/255
  for (int frame = 0; frame <= 2; ++frame) {
    const std::vector<int> sources = SourcesOf(frame, c.override_on);
    // The divisor for alpha is the number of samples taken, including transparent ones and those
    // before the first file. Colour is divided by the summed alpha instead, so empty samples thin
    // the pixel without darkening its colour.
    const int n = static_cast<int>(sources.size());
    char name[64];
    std::snprintf(name, sizeof name, "o/f_%04d.%s", frame, c.ext);
    const Picture out = Load(work_ / name);
    ASSERT_EQ(out.width, SW);
    ASSERT_EQ(out.height, SH);
    for (int p = 0; p < SW * SH; ++p) {
      double expected[4] = {0, 0, 0, 0};  // the file's own values: straight, or premultiplied EXR
      if (c.depth == 32) {
        double s = 0, sum[3] = {0, 0, 0};
        for (int k : sources) {
          if (k < 0) continue;
          const double a = host[k][p * 4 + 3];
          if (a == 0) continue;
          s = a + s;
          for (int ch = 0; ch < 3; ++ch) sum[ch] = host[k][p * 4 + ch] * a + sum[ch];
        }
        if (s != 0) {
          // With alphas 1, 1, 0, 0 and reds 0.2 and 0.6 in the first two, the sum is 0.8 and s is
          // 2. The straight red is 0.4, alpha is 2 / 4 = 0.5, and the file holds the premultiplied
          // 0.2.
          const float alpha = static_cast<float>(s / n);
          for (int ch = 0; ch < 3; ++ch) {
            expected[ch] = static_cast<float>(sum[ch] * (1.0 / s)) * alpha;
          }
          expected[3] = alpha;
        }
      } else {
        uint32_t s = 0, sum[3] = {0, 0, 0};
        for (int k : sources) {
          if (k < 0) continue;
          const uint32_t a = static_cast<uint32_t>(host[k][p * 4 + 3]);
          if (a == 0) continue;
          s += a;
          for (int ch = 0; ch < 3; ++ch) {
            const double c_ = host[k][p * 4 + ch];
            // Each sample is weighted and cut to an integer before it is added, not once at the
            // end. At 8 bits, colour 200 with alpha 128 contributes 100, not 100.39. At 16 bits
            // the product is at most 32768 * 32768, or 2^30, which still fits in 32 bits.
            sum[ch] += c.depth == 8 ? static_cast<uint32_t>(c_ * (a * D))
                                    : static_cast<uint32_t>(c_ * a) / 32768u;
          }
        }
        if (s != 0) {
          const double max = c.depth == 8 ? 255.0 : 32768.0;
          for (int ch = 0; ch < 3; ++ch) {
            // Suppose 8-bit samples of 200 at alpha 128 and 100 at alpha 255, with the other two
            // transparent. The sum is 100 + 100 = 200 and s is 383, so the colour is 200 * 255 /
            // 383 = 133.16, cut to 133. Alpha is an integer division too: 383 / 4 gives 95.
            expected[ch] = std::trunc(sum[ch] * (max / s));
          }
          expected[3] = s / n;
          if (c.depth == 16) {
            // The averages are in the host's units and the PNG is not, so all four channels are
            // mapped back. Half scale, 16384, becomes 32767.5 and rounds up to 32768.
            for (double& e : expected) e = std::round(e * 65535.0 / 32768.0);
          }
        }
      }
      for (int ch = 0; ch < 4; ++ch) {
        const double got = out.f[p * 4 + ch];
        if (c.depth == 32) {
          ASSERT_NEAR(got, expected[ch], 1e-6)
              << "frame " << frame << " pixel " << p << " ch " << ch;
        } else {
          ASSERT_EQ(got, expected[ch]) << "frame " << frame << " pixel " << p << " ch " << ch;
        }
      }
    }
    // Without the effect the layer shows source frame 4f, through the host's
    // own units: exact at 8 bits and in float, the 16-bit mapping at 16.
    std::snprintf(name, sizeof name, "o/f_%04d_without.%s", frame, c.ext);
    const Picture plain = Load(work_ / name);
    // Four source frames pass for each composition frame, so frame 2 shows source 8. Unlike the
    // averaged result, a fully transparent pixel keeps its colour here in the PNG cases, because
    // the layer is passed on without weighting.
    const std::vector<double>& shown = host[4 * frame];
    ASSERT_EQ(plain.f.size(), shown.size());
    for (size_t i = 0; i < plain.f.size(); ++i) {
      double e = shown[i];
      if (c.depth == 16) e = std::round(e * 65535.0 / 32768.0);
      // Colour in the EXR is premultiplied again, using the alpha of the same pixel. For i = 5 the
      // index is 5 - 1 + 3 = 7, the second pixel's alpha. Alpha itself is compared as it stands.
      if (c.depth == 32 && i % 4 != 3)
        e = static_cast<float>(e) * static_cast<float>(shown[i - i % 4 + 3]);
      ASSERT_NEAR(plain.f[i], e, c.depth == 32 ? 1e-6 : 0.0) << "without, frame " << frame;
    }
  }
}

// The lambda turns each label into the test's suffix, so a failure names its depth and shutter.
// Both shutters run at 8 bits, while 16-bit and float take one each.
INSTANTIATE_TEST_SUITE_P(Depths, SequenceRender,
                         ::testing::Values(SequenceCase{"png8_own_shutter", 8, "png", true},
                                           SequenceCase{"png8_comp_shutter", 8, "png", false},
                                           SequenceCase{"png16_own_shutter", 16, "png", true},
                                           SequenceCase{"exr_comp_shutter", 32, "exr", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Velltrace, ALayerLargerThanTheCompositionIsCentredAndCroppedToIt) {
  // Opaque frames, so that one sample passes through the effect unchanged.
  fs::create_directories(work_ / "big");
  std::vector<uint8_t> px(20 * 10 * 4);
  // The byte pattern wraps at 256. One pixel along changes a colour by 44 and one row down by 112,
  // both modulo 256, so a crop that is off by one in either direction cannot match.
  for (size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(i * 11);
  ASSERT_TRUE(Save(work_ / "big/b_0000.png", 20, 10, OIIO::TypeDesc::UINT8, px.data()));
  const Result r =
      Run({"render", "--layer-sequence", "big/b_####.png", "--size", "8x6", "--frames", "0",
           "--samples", "1", "--output", "o/f_####.png", "--working-space", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Picture out = Load(work_ / "o/f_0000.png");
  ASSERT_EQ(out.width, 8);
  ASSERT_EQ(out.height, 6);
  // Centred on whole pixels: (20 - 8) / 2 columns and (10 - 6) / 2 rows off.
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      for (int c = 0; c < 4; ++c) {
        // Output pixel (0, 0) must be source pixel (6, 2), which starts at byte (2 * 20 + 6) * 4 =
        // 184.
        ASSERT_EQ(out.f[(y * 8 + x) * 4 + c], px[((y + 2) * 20 + x + 6) * 4 + c]) << x << "," << y;
      }
    }
  }
}

// ---- info ---------------------------------------------------------------------------

TEST_F(Velltrace, InfoJsonDescribesTheEffectAsAHostSeesIt) {
  const Result r = Run({"info", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["about_lines"][0], "Orvane 1.8.4");
  EXPECT_EQ(doc["about_lines"][1], "Velltrace, v1.9  (Wintel x64)");
  EXPECT_EQ(doc["about_lines"][4],
            "Produces motion blur by blending intermediate frames of the layer.");
  const json& setup = doc["global_setup"];
  EXPECT_EQ(setup["my_version"]["word"], "0x000C8600");
  EXPECT_EQ(setup["my_version"]["major"], 1);
  EXPECT_EQ(setup["my_version"]["minor"], 9);
  EXPECT_EQ(setup["my_version"]["stage"], "release");
  EXPECT_EQ(setup["out_flags"]["word"], "0x06080002");
  std::vector<std::string> names;
  for (const json& b : setup["out_flags2"]["bits"]) names.push_back(b["name"]);
  // The lists are compared in order, so a flag that is added, dropped or reported in another place
  // fails.
  EXPECT_EQ(names, (std::vector<std::string>{"PF_OutFlag2_SUPPORTS_SMART_RENDER",
                                             "PF_OutFlag2_FLOAT_COLOR_AWARE",
                                             "PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT",
                                             "PF_OutFlag2_SUPPORTS_THREADED_RENDERING"}));
  ASSERT_TRUE(doc["descriptor"].is_object()) << doc.value("descriptor_error", "");
  EXPECT_EQ(doc["descriptor"]["name"], "Velltrace");
  EXPECT_EQ(doc["descriptor"]["entry_point_win64"], "MainEntry");
  EXPECT_EQ(doc["descriptor"]["agrees_with_global_setup"], true);

  const json& controls = doc["controls"];
  // The loop below reads four entries by index, so a wrong count has to end the test here.
  ASSERT_EQ(controls.size(), 4u);
  // The checkbox is expected to have an empty name, as its text is checked separately under
  // "label". The popup counts its choices from 1, so its default of 2 selects "Off".
  const struct {
    int id;
    const char* type;
    const char* name;
    double dflt, min, max;
  } expected[] = {{1, "slider", "Motion Blur Samples", 8, 1, 255},
                  {2, "checkbox", "", 1, 0, 1},
                  {3, "fixed slider", "Shutter Angle", 180, 0, 3600},
                  {4, "popup", "Native Motion Blur", 2, 1, 2}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(controls[i]["id"], expected[i].id);
    EXPECT_EQ(controls[i]["type"], expected[i].type);
    EXPECT_EQ(controls[i]["name"], expected[i].name);
    EXPECT_EQ(controls[i]["default"], expected[i].dflt);
    EXPECT_EQ(controls[i]["valid_min"], expected[i].min);
    EXPECT_EQ(controls[i]["valid_max"], expected[i].max);
  }
  EXPECT_EQ(controls[1]["label"], "Override Shutter Angle");
  EXPECT_EQ(controls[3]["choices"], (std::vector<std::string>{"On", "Off"}));
  // The fixed slider's stored limit is in 16.16 form: 3600 * 65536 is 0x0E100000. This checks the
  // raw word as well as the readable 3600 in the table.
  EXPECT_EQ(controls[2]["stored"]["valid_max"], "0x0E100000");
}

TEST_F(Velltrace, InfoReadsTheDescriptorOfAWindowsLibrary) {
#ifndef VELLTRACE_AEX
  GTEST_SKIP() << "no Windows build (VELLTRACE_WINDOWS_BUILD_DIR) to read Mirevo.aex from";
#else
  const Result r = Run({"info", "--json", "--plugin", VELLTRACE_AEX});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["descriptor"]["source"], VELLTRACE_AEX);
  EXPECT_EQ(doc["descriptor"]["from_library"], true);
  EXPECT_EQ(doc["descriptor"]["kind"], "eFKT");
  EXPECT_EQ(doc["descriptor"]["category"], "$$$/AE/Effect/Category/Time=Time");
  EXPECT_EQ(doc["descriptor"]["agrees_with_global_setup"], true);
  EXPECT_NE(doc["note"].get<std::string>().find("cannot be loaded here"), std::string::npos);
#endif
}

// ---- Scene files ------------------------------------------------------------------------

TEST_F(Velltrace, SceneFileRendersExactlyAsTheSameFlags) {
  std::vector<uint8_t> card(16 * 12 * 4);
  // The pattern also runs through alpha, so the card has partly transparent pixels and the
  // comparison covers them too.
  for (size_t i = 0; i < card.size(); ++i) card[i] = static_cast<uint8_t>(i * 37 % 251);
  ASSERT_TRUE(Save(work_ / "card.png", 16, 12, OIIO::TypeDesc::UINT8, card.data()));
  const Result flags = Run({"render",
                            "--layer-image",
                            "card.png",
                            "--size",
                            "64x36",
                            "--fps",
                            "29.97",
                            "--frames",
                            "3-4",
                            "--samples",
                            "3",
                            "--override",
                            "off",
                            "--comp-shutter-angle",
                            "270",
                            "--native-blur",
                            "on",
                            "--host-blur",
                            "on",
                            "--host-blur-samples",
                            "3",
                            "--position",
                            "0:8,18 0.2:56,18",
                            "--rotation",
                            "0:0 0.2:90",
                            "--output",
                            "a/f_####.png",
                            "--quiet"});
  ASSERT_EQ(flags.status, 0) << flags.err;
  EXPECT_EQ(flags.err, "");  // --quiet
  fs::create_directories(work_ / "scenes");
  // Paths in the scene are taken from the scene file's own folder, which is why both begin with
  // ../ while the flags name the same places from the working folder. The values mix JSON numbers,
  // booleans, arrays and flag-style strings, so each spelling must parse to what the flags gave.
  std::ofstream(work_ / "scenes/s.json") << R"({
    "layer-image": "../card.png", "size": [64, 36], "fps": 29.97, "frames": "3-4",
    "samples": 3, "override": false, "comp-shutter-angle": 270, "native-blur": "on",
    "host-blur": true, "host-blur-samples": 3,
    "position": [[0, [8, 18]], [0.2, [56, 18]]], "rotation": ["0:0", "0.2:90"],
    "output": "../b/f_####.png", "quiet": true})";
  const Result scene = Run({"render", "--scene", "scenes/s.json"});
  ASSERT_EQ(scene.status, 0) << scene.err;
  for (const char* f : {"f_0003.png", "f_0004.png"}) {
    const std::string a = Slurp(work_ / "a" / f), b = Slurp(work_ / "b" / f);
    // Two empty strings would compare equal, so the files must hold something before the byte
    // comparison means anything.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b) << f;
  }
  // If the card stood still, position and rotation could be ignored in both runs and the files
  // would still match.
  EXPECT_NE(Slurp(work_ / "a/f_0003.png"), Slurp(work_ / "a/f_0004.png"));  // it moves
}

// ---- Bad input ---------------------------------------------------------------------

TEST_F(Velltrace, BadInputIsNamedAndWritesNothing) {
  auto image = [&](const fs::path& p, int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 200);
    ASSERT_TRUE(Save(work_ / p, w, h, OIIO::TypeDesc::UINT8, px.data()));
  };
  for (const char* d : {"seq", "gap", "mixed"}) fs::create_directories(work_ / d);
  for (int k = 0; k < 3; ++k) image("seq/s_000" + std::to_string(k) + ".png", 8, 8);
  for (int k : {0, 1, 3}) image("gap/g_000" + std::to_string(k) + ".png", 8, 8);
  image("mixed/m_0000.png", 8, 8);
  image("mixed/m_0001.png", 9, 8);
  std::ofstream(work_ / "junk.png") << "not a picture";
  std::ofstream(work_ / "bad_key.json") << R"({"smaples": 4})";
  std::ofstream(work_ / "bad_value.json") << R"({"samples": 0})";
  std::ofstream(work_ / "bad.json") << R"({"samples": )";
  std::ofstream(work_ / "plugin.json") << R"({"plugin": "junk.png", "frames": "0"})";
  std::ofstream(work_ / "nul.json") << R"({"output": "o/f\u0000_####.png"})";
  // Taken after the inputs are in place and before the first run, so a later difference can only
  // come from the runs.
  const std::set<std::string> before = Files(work_);

  // Each row gives the arguments after "render" and a fragment the error must contain. Where the
  // fragment is just a flag's name, the wording around it is left open.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--layer-image", "missing.png"}, "--layer-image: missing.png does not exist"},
      {{"--layer-image", "junk.png"}, "--layer-image: cannot read junk.png"},
      {{"--layer-sequence", "gap/g_####.png"}, "gap: gap/g_0002.png is missing"},
      {{"--layer-sequence", "mixed/m_####.png"}, "mixes sizes: mixed/m_0001.png is 9x8"},
      {{"--layer-sequence", "none/n_####.png"}, "--layer-sequence: the folder none/ does not"},
      {{"--layer-sequence", "seq/s_%s.png"}, "--layer-sequence: \"seq/s_%s.png\" has a '%'"},
      {{"--output", "o/f.png"}, "--output: \"o/f.png\" has no frame field"},
      {{"--output", "o/%n%s_####.png"}, "--output: \"o/%n%s_####.png\" has a '%'"},
      {{"--output", "o/f_####_####.png"}, "more than one frame field"},
      {{"--samples", "0"}, "--samples: \"0\" is not a whole number in the range 1 to 255"},
      {{"--samples", "256"}, "--samples"},
      {{"--shutter-angle", "3601"}, "--shutter-angle"},
      {{"--comp-shutter-phase", "-361"}, "--comp-shutter-phase"},
      {{"--depth", "24"}, "--depth"},
      {{"--fps", "23.9761"}, "--fps: \"23.9761\" is not a frame rate"},
      {{"--frames", "9-3"}, "--frames"},
      {{"--native-blur", "maybe"}, "--native-blur: must be on or off"},
      {{"--bogus", "1"}, "bogus"},
      {{"--scene", "bad_key.json"}, "unknown key \"smaples\""},
      {{"--scene", "bad_value.json"}, "key \"samples\" of bad_value.json"},
      {{"--scene", "bad.json"}, "not valid JSON"},
      {{"--scene", "missing.json"}, "--scene missing.json: no such file"},
      {{"--plugin", "missing.so"}, "--plugin: missing.so does not exist"},
      {{"--plugin", "junk.png"}, "--plugin junk.png: cannot load /"},
      {{"--layer-sequence", "seq/s_####.png", "--output", "seq/s_####.png", "--frames", "0-1"},
       "would overwrite the layer's own source"},
      {{"--output", "o/f\n_####.png"}, "--output: \"o/f\\x0a_####.png\" holds a control character"},
      {{"--scene", "plugin.json"},
       "key \"plugin\" of plugin.json: a scene file cannot choose the code that runs"},
      {{"--scene", "nul.json"},
       "key \"output\" of nul.json: \"o/f\\x00_####.png\" holds a control"},
      {{"--frames", "0-5", "--output", "o/f_####.png", "--contact-sheet", "./o/f_0003.png"},
       "--contact-sheet: ./o/f_0003.png is a file of --output in this run"},
      {{"--compare", "--output", "o/f_####.png", "--contact-sheet", "o/f_0002_without.png"},
       "is a file of --compare in this run"},
      {{"--output", "junk.png/f_####.png"},
       "--output: cannot write in the folder junk.png: Not a directory"},
      {{"--output", "o/" + std::string(250, 'a') + "_####.png"}, "File name too long"},
  };
  // All at once: each run is a process start (heavy with OpenImageIO) and
  // none of them may write anything, so they can share the folder.
  std::vector<pid_t> pids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    // Output is logged by case number outside the working folder, so the runs don't mix their
    // messages and the logs don't count as files written.
    const fs::path log = root_ / "logs" / std::to_string(i);
    pids.push_back(Spawn(args, work_, log.string() + ".out", log.string() + ".err"));
  }
  // Every process is waited for before the folder is compared, since one still running could write
  // afterwards. The checks are EXPECT, not ASSERT, so a failed case does not leave the later ones
  // unwaited.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const int status = Wait(pids[i]);
    const std::string err = Slurp(root_ / "logs" / (std::to_string(i) + ".err"));
    std::string shown;
    for (const auto& a : cases[i].args) shown += a + " ";
    EXPECT_EQ(status, 2) << shown << err;
    EXPECT_NE(err.find(cases[i].says), std::string::npos) << shown << "\n" << err;
  }
  EXPECT_EQ(Files(work_), before);
  const Result info = Run({"info", "--plugin", "junk.png"});
  EXPECT_EQ(info.status, 2);
  EXPECT_NE(info.err.find("--plugin junk.png: cannot load /"), std::string::npos) << info.err;
}

// ---- Ctrl-C ----------------------------------------------------------------------------

TEST_F(Velltrace, InterruptStopsAtARowBlockAndLeavesOnlyWholeFiles) {
  // Ctrl-C, and the SIGTERM of a job scheduler, with the status a shell
  // reports for each (128 + the signal).
  const struct {
    int signal;
    int status;
    const char* says;
  } cases[] = {{SIGINT, 130, "cancelled at frame"}, {SIGTERM, 143, "terminated at frame"}};
  for (const auto& c : cases) {
    // Each signal gets a folder of its own, or the second run would find the first run's frame 0
    // and be signalled before it had rendered anything.
    const fs::path dir = work_ / std::to_string(c.signal);
    fs::create_directories(dir);
    const fs::path out = root_ / "logs" / "stdout", err = root_ / "logs" / "stderr";
    // With 401 frames of 64 samples there is plenty left to render once the first file appears, so
    // the signal lands in the middle of the run.
    const pid_t pid = Spawn({"render", "--size", "480x270", "--frames", "0-400", "--samples", "64",
                             "--output", "o/f_####.png"},
                            dir, out, err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waiting for a finished frame shows that rendering is under way before the signal is sent.
    // The deadline keeps a run that writes nothing from hanging the test.
    while (!fs::exists(dir / "o/f_0000.png") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(dir / "o/f_0000.png"));
    kill(pid, c.signal);
    // The signal is only a request, so the process must have ended before its error log and its
    // files are read.
    EXPECT_EQ(Wait(pid), c.status);
    EXPECT_NE(Slurp(err).find(c.says), std::string::npos) << Slurp(err);
    const std::set<std::string> files = Files(dir);
    // At least one of the 401 frames must be missing, or the run finished instead of stopping.
    EXPECT_LT(files.size(), 401u);
    for (const std::string& f : files) {
      EXPECT_NE(fs::path(f).filename().string()[0], '.') << f;  // no temporary left
      // Decoding each file and checking its full sample count catches one that was cut short under
      // its final name.
      const Picture p = Load(dir / f);
      EXPECT_EQ(p.width, 480) << f;
      EXPECT_EQ(p.f.size(), 480u * 270u * 4u) << f;
    }
  }
}

TEST_F(Velltrace, InterruptAfterTheLastRenderStillSaysCancelled) {
  // The last frame is rendered; its frame without the effect, a large one,
  // and the contact sheet are still to come when Ctrl-C arrives.
  const fs::path out = root_ / "logs" / "stdout", err = root_ / "logs" / "stderr";
  const pid_t pid = Spawn({"render", "--size", "3000x2000", "--frames", "0", "--samples", "1",
                           "--compare", "--contact-sheet", "sheet.png", "--output", "o/f_####.png"},
                          work_, out, err);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(work_ / "o/f_0000.png") && std::chrono::steady_clock::now() < deadline) {
    // The poll is tighter than in the test above because little time is left: the signal has to
    // arrive between the last rendered frame and the end of the remaining writes. The 3000x2000
    // size stretches that gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(fs::exists(work_ / "o/f_0000.png"));
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 130) << Slurp(err);
  // The message counts one finished frame of one, yet the status is still that of an interrupt, so
  // a caller can tell that the requested outputs are incomplete.
  EXPECT_NE(Slurp(err).find("cancelled after the last frame; 1 of 1"), std::string::npos)
      << Slurp(err);
  // The sheet must be absent altogether. Nothing is asserted about the frame without the effect,
  // which may or may not be complete when the signal arrives.
  EXPECT_FALSE(fs::exists(work_ / "sheet.png"));
  for (const std::string& f : Files(work_)) {
    EXPECT_NE(fs::path(f).filename().string()[0], '.') << f;  // no temporary left
  }
}

}  // namespace
