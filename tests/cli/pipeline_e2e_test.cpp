// The render pipeline (sources decoded ahead, source frames shared by the
// samples that show them, files written on writer threads) changes how fast
// frames come, never their pixels: every scene below writes files holding
// exactly the pixels it wrote when each step ran one after another on one
// thread, whose fingerprints are kept here, and the same again at --threads 1.
// Pixels, not bytes: an encoder may pack the same pixels differently.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"

namespace {

using namespace vcli_test;
namespace fs = std::filesystem;

// One row of the scene table: the command line to render and what to expect on disk. The test
// builds each full command from COMMON, these args and its own output options, so a row leaves out
// --frames, --output, --contact-sheet and --threads.
struct Scene {
  // Also the key that joins a scene to its rows in FINGERPRINTS. The two are matched by exact
  // text, so renaming a scene means renaming its fingerprint rows too.
  const char* name;
  const char* ext;  // of the output files
  std::vector<std::string> args;
  // A flag rather than an argument because the sheet's path lies in the run's own folder, o0 or
  // o1, which is known only inside the test's loop.
  bool sheet;  // also a contact sheet
};

// Scene, file, FNV-1a of its decoded pixels as the serial render wrote them.
struct Fingerprint {
  const char* scene;
  const char* file;
  // Sixteen lowercase hex digits with leading zeros kept, compared as text with what Hex returns.
  const char* fnv;
};

// 64-bit FNV-1a: each byte is XORed in first and the product taken after, so the order of the
// bytes matters. The multiplication wraps modulo 2^64, which is defined for unsigned types.
// Reading the bytes as unsigned char matters: a signed char above 0x7F would be sign-extended and
// flip the upper bits of h, giving other fingerprints on platforms where char is signed.
uint64_t Fnv(const std::string& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

std::string Hex(uint64_t v) {
  // Sixteen digits and the terminating null. The zero padding keeps the width fixed, so a hash
  // with high zero bits prints as 00047ee9e8b6e6db, as one row below does, and not as a shorter
  // string that would never match.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// The start of each scene's command. Frames 0-4 make five files a scene, ten with --compare and
// one more with a sheet, which is why the first scene has eleven rows in FINGERPRINTS. Changing
// the range changes the set of files, and the comparison fails until the table is replaced.
const std::vector<std::string> COMMON = {"render", "--frames", "0-4"};

// Moving, partly transparent sources of each kind a sequence may hold.
void WriteSources(const fs::path& work) {
  // These sizes and the formulas below feed the kept fingerprints: changing one of them changes
  // the pixels of the sequence scenes and makes their rows stale. The function returns void
  // because ASSERT_TRUE can only be used in a function that does.
  constexpr int W = 48, H = 28, FRAMES = 12;
  for (const char* d : {"s8", "s16", "sf"}) fs::create_directories(work / d);
  for (int f = 0; f < FRAMES; ++f) {
    std::vector<uint8_t> p8(W * H * 4);
    std::vector<uint16_t> p16(W * H * 4);
    std::vector<float> pf(W * H * 4);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        // Index of the pixel's first sample in an interleaved four-channel buffer. For x = 1, y =
        // 2 it is (2 * 48 + 1) * 4 = 388.
        const size_t i = (static_cast<size_t>(y) * W + x) * 4;
        // The pattern slides left by three pixels a frame and wraps at the width: in frame 1 the
        // pixel at x = 0 shows what x = 3 showed in frame 0. Twelve frames shift it by at most 33
        // of 48 columns, so no two frames are alike and showing the wrong source frame changes the
        // fingerprint.
        const int u = (x + 3 * f) % W;
        // The largest values are 47 * 5 = 235, 27 * 9 = 243, 255 and 8 * 30 = 240, so each fits a
        // byte. Alpha falls to 0 where u + y is a multiple of 9 while colour may remain: at x = 9,
        // y = 0 in frame 0, red is 45 under an alpha of 0. It never reaches 255, so no pixel is
        // fully opaque.
        const unsigned v[4] = {static_cast<unsigned>(u * 5), static_cast<unsigned>(y * 9),
                               static_cast<unsigned>((u * y + f * 31) % 256),
                               static_cast<unsigned>(((u + y) % 9) * 30)};
        for (int c = 0; c < 4; ++c) {
          p8[i + c] = static_cast<uint8_t>(v[c] % 256);
          // Multiplying by 257 repeats the byte in both halves of the 16-bit sample, so 255
          // becomes 65535. The added 0 to 199 breaks that pattern, giving the samples detail that
          // a pass through 8 bits would lose. A sum past 65535 keeps its low 16 bits, the same on
          // each run: blue at x = 17, y = 15 in frame 0 is 65535 + 134, stored as 133.
          p16[i + c] = static_cast<uint16_t>((v[c] % 256) * 257 + (x * 7 + y) % 200);
          // Red is scaled past 1.0, up to 235 / 255 * 1.5, about 1.38, so the float sources hold
          // values that integer formats cannot.
          pf[i + c] = static_cast<float>(v[c] % 256) / 255.0f * (c == 0 ? 1.5f : 1.0f);
        }
      }
    }
    char name[32];
    // Four digits with leading zeros, to match the #### in the scenes' --layer-sequence patterns:
    // frame 7 is s8/0007.png.
    std::snprintf(name, sizeof name, "%04d", f);
    ASSERT_TRUE(
        Save(work / "s8" / (std::string(name) + ".png"), W, H, OIIO::TypeDesc::UINT8, p8.data()));
    ASSERT_TRUE(Save(work / "s16" / (std::string(name) + ".png"), W, H, OIIO::TypeDesc::UINT16,
                     p16.data()));
    ASSERT_TRUE(
        Save(work / "sf" / (std::string(name) + ".exr"), W, H, OIIO::TypeDesc::FLOAT, pf.data()));
  }
  // A 20 by 12 RGBA picture of 960 bytes. The values run from 0 to 250 and repeat only after 251
  // bytes, which is no multiple of the 4-byte pixel or the 80-byte row, so shifted or swapped rows
  // and channels show up. Byte 7, for example, is 259 % 251 = 8.
  std::vector<uint8_t> logo(20 * 12 * 4);
  for (size_t i = 0; i < logo.size(); ++i) logo[i] = static_cast<uint8_t>(i * 37 % 251);
  ASSERT_TRUE(Save(work / "logo.png", 20, 12, OIIO::TypeDesc::UINT8, logo.data()));
}

// Layer paths are relative to the test's work folder, where WriteSources puts s8, s16, sf and
// logo.png. The scenes vary one thing or a few at a time: source depth, output depth and format,
// composition size, layer rate and working space. A new scene needs rows in FINGERPRINTS, which
// the test prints when it finds none.
const Scene SCENES[] = {
    {"card 8-bit, host blur, compare, sheet",
     "png",
     {"--working-space", "none", "--samples", "6", "--size", "72x40", "--host-blur", "on",
      "--host-blur-samples", "3", "--compare"},
     true},
    {"card 16-bit TIFF",
     "tif",
     {"--working-space", "none", "--samples", "6", "--size", "72x40", "--depth", "16"},
     false},
    {"card float EXR",
     "exr",
     {"--working-space", "none", "--samples", "6", "--size", "72x40", "--depth", "32", "--compare"},
     false},
    {"image keyframed 16-bit PNG",
     "png",
     {"--working-space", "none", "--samples", "6", "--size", "64x40", "--layer-image", "logo.png",
      "--position", "0:10,10 0.2:50,30", "--rotation", "0:0 0.2:90", "--depth", "16"},
     false},
    {"sequence 8-bit at twice the rate",
     "png",
     {"--working-space", "none", "--samples", "6", "--layer-sequence", "s8/####.png", "--layer-fps",
      "48", "--compare"},
     true},
    {"sequence 16-bit into 16-bit TIFF",
     "tif",
     {"--working-space", "none", "--samples", "6", "--layer-sequence", "s16/####.png", "--depth",
      "16"},
     false},
    {"sequence float EXR",
     "exr",
     {"--working-space", "none", "--samples", "6", "--layer-sequence", "sf/####.exr", "--depth",
      "32", "--compare"},
     false},
    {"sequence 8-bit into float",
     "exr",
     {"--working-space", "none", "--samples", "6", "--layer-sequence", "s8/####.png", "--depth",
      "32"},
     false},
    {"sequence on a larger composition",
     "png",
     {"--working-space", "none", "--layer-sequence", "s8/####.png", "--size", "60x36", "--samples",
      "9"},
     false},
    {"sequence on a smaller composition",
     "tif",
     {"--working-space", "none", "--samples", "6", "--layer-sequence", "sf/####.exr", "--size",
      "40x20", "--depth", "16"},
     false},
    // In the linear working space, at the depth it takes by default.
    {"linear: card, host blur, compare, sheet",
     "png",
     {"--samples", "6", "--size", "72x40", "--host-blur", "on", "--host-blur-samples", "3",
      "--compare"},
     true},
    {"linear: image keyframed into EXR",
     "exr",
     {"--samples", "6", "--size", "64x40", "--layer-image", "logo.png", "--position",
      "0:10,10 0.2:50,30", "--rotation", "0:0 0.2:90"},
     false},
    {"linear: sequence 8-bit, compare, sheet",
     "png",
     {"--samples", "6", "--layer-sequence", "s8/####.png", "--compare"},
     true},
    {"linear: sequence 16-bit into 8-bit worlds",
     "tif",
     {"--samples", "6", "--layer-sequence", "s16/####.png", "--depth", "8", "--quiet"},
     false},
    {"linear: sequence float EXR into PNG",
     "png",
     {"--samples", "6", "--layer-sequence", "sf/####.exr"},
     false},
    {"linear: sequence 8-bit blended into ACEScg",
     "exr",
     {"--samples", "6", "--layer-sequence", "s8/####.png", "--layer-blend", "mix", "--layer-fps",
      "12", "--working-space", "ACEScg"},
     false},
};

// Rows may stand in any order, since the test puts them in maps keyed by scene and then file. The
// set of files is checked as well as the pixels: a missing row or a surplus one fails its scene.
// In "sequence float EXR" each frame and its _without twin carry the same fingerprint, so the two
// are expected to hold identical pixels there.
const Fingerprint FINGERPRINTS[] = {
    {"card 8-bit, host blur, compare, sheet", "f_0000.png", "15fbb2cd4ff13744"},
    {"card 8-bit, host blur, compare, sheet", "f_0000_without.png", "ff628cd1c512d670"},
    {"card 8-bit, host blur, compare, sheet", "f_0001.png", "02ce15df3a665ab1"},
    {"card 8-bit, host blur, compare, sheet", "f_0001_without.png", "435fd5906e38ac14"},
    {"card 8-bit, host blur, compare, sheet", "f_0002.png", "35f478f7cba57785"},
    {"card 8-bit, host blur, compare, sheet", "f_0002_without.png", "87f24b4b9f5cd74e"},
    {"card 8-bit, host blur, compare, sheet", "f_0003.png", "f401c839fe2a9de0"},
    {"card 8-bit, host blur, compare, sheet", "f_0003_without.png", "829def8bf6f85c97"},
    {"card 8-bit, host blur, compare, sheet", "f_0004.png", "5b3cc0def07b215b"},
    {"card 8-bit, host blur, compare, sheet", "f_0004_without.png", "3ca0deba91b18f33"},
    {"card 8-bit, host blur, compare, sheet", "sheet.png", "8790e6db81fa3ca3"},
    {"card 16-bit TIFF", "f_0000.tif", "4f1da0cacc11b49c"},
    {"card 16-bit TIFF", "f_0001.tif", "b84b7256c9cba94d"},
    {"card 16-bit TIFF", "f_0002.tif", "6903c4118b96479b"},
    {"card 16-bit TIFF", "f_0003.tif", "90cffa79ef273358"},
    {"card 16-bit TIFF", "f_0004.tif", "d69232aa97823012"},
    {"card float EXR", "f_0000.exr", "a2552a85b145716d"},
    {"card float EXR", "f_0000_without.exr", "eff706cc941f14a6"},
    {"card float EXR", "f_0001.exr", "70fccebbb770c249"},
    {"card float EXR", "f_0001_without.exr", "8c5b1ead85cbc2c9"},
    {"card float EXR", "f_0002.exr", "2ce8c1788fe1fd0c"},
    {"card float EXR", "f_0002_without.exr", "250f3e9ca400b011"},
    {"card float EXR", "f_0003.exr", "21f9476c7614c17d"},
    {"card float EXR", "f_0003_without.exr", "88d095e387cbd280"},
    {"card float EXR", "f_0004.exr", "be9dcf68af8aa4fa"},
    {"card float EXR", "f_0004_without.exr", "a88a7ea562da4622"},
    {"image keyframed 16-bit PNG", "f_0000.png", "ccc54226fc506c80"},
    {"image keyframed 16-bit PNG", "f_0001.png", "f0c6ef81d4b71aae"},
    {"image keyframed 16-bit PNG", "f_0002.png", "33e07e9eeb0259e4"},
    {"image keyframed 16-bit PNG", "f_0003.png", "0aa2e93e07282361"},
    {"image keyframed 16-bit PNG", "f_0004.png", "f838835258961901"},
    {"sequence 8-bit at twice the rate", "f_0000.png", "9bbc416d1469c156"},
    {"sequence 8-bit at twice the rate", "f_0000_without.png", "4ad8e4c4ea7f15e1"},
    {"sequence 8-bit at twice the rate", "f_0001.png", "c569eeeb771b79ba"},
    {"sequence 8-bit at twice the rate", "f_0001_without.png", "3f379eb04f6a6e45"},
    {"sequence 8-bit at twice the rate", "f_0002.png", "a453d088aedf307d"},
    {"sequence 8-bit at twice the rate", "f_0002_without.png", "59c16be33d164a31"},
    {"sequence 8-bit at twice the rate", "f_0003.png", "2932b1a66d47f043"},
    {"sequence 8-bit at twice the rate", "f_0003_without.png", "dac3a9c2c52c2eed"},
    {"sequence 8-bit at twice the rate", "f_0004.png", "d4fa87985917a33b"},
    {"sequence 8-bit at twice the rate", "f_0004_without.png", "3064ab5efa7c6539"},
    {"sequence 8-bit at twice the rate", "sheet.png", "bc3d7417fa45d5c8"},
    {"sequence 16-bit into 16-bit TIFF", "f_0000.tif", "8501a6dfa8180be9"},
    {"sequence 16-bit into 16-bit TIFF", "f_0001.tif", "9ffd6156cb8943a6"},
    {"sequence 16-bit into 16-bit TIFF", "f_0002.tif", "ccfe19a6adbf86ed"},
    {"sequence 16-bit into 16-bit TIFF", "f_0003.tif", "48d11791b0f14f63"},
    {"sequence 16-bit into 16-bit TIFF", "f_0004.tif", "885fb8e1c96e620f"},
    {"sequence float EXR", "f_0000.exr", "632453d7a3cdabc5"},
    {"sequence float EXR", "f_0000_without.exr", "632453d7a3cdabc5"},
    {"sequence float EXR", "f_0001.exr", "02639f42f00ac834"},
    {"sequence float EXR", "f_0001_without.exr", "02639f42f00ac834"},
    {"sequence float EXR", "f_0002.exr", "674618495a924214"},
    {"sequence float EXR", "f_0002_without.exr", "674618495a924214"},
    {"sequence float EXR", "f_0003.exr", "63cba61be1c08160"},
    {"sequence float EXR", "f_0003_without.exr", "63cba61be1c08160"},
    {"sequence float EXR", "f_0004.exr", "b67f3acb1ceac899"},
    {"sequence float EXR", "f_0004_without.exr", "b67f3acb1ceac899"},
    {"sequence 8-bit into float", "f_0000.exr", "3fbe4e0e91bf074e"},
    {"sequence 8-bit into float", "f_0001.exr", "69703bc43d174be5"},
    {"sequence 8-bit into float", "f_0002.exr", "f9e2f5f6ac928f8c"},
    {"sequence 8-bit into float", "f_0003.exr", "64000e1864dde91a"},
    {"sequence 8-bit into float", "f_0004.exr", "de772d88e9722bb0"},
    {"sequence on a larger composition", "f_0000.png", "678a99bcc41241d3"},
    {"sequence on a larger composition", "f_0001.png", "ac55238748485ee1"},
    {"sequence on a larger composition", "f_0002.png", "2adfabc7655fa85f"},
    {"sequence on a larger composition", "f_0003.png", "55ac52d8052cb430"},
    {"sequence on a larger composition", "f_0004.png", "d66ecdad1b3aff18"},
    {"sequence on a smaller composition", "f_0000.tif", "06c997c71381b0b8"},
    {"sequence on a smaller composition", "f_0001.tif", "8fe61709437aac2c"},
    {"sequence on a smaller composition", "f_0002.tif", "dcd3dd3dd333024a"},
    {"sequence on a smaller composition", "f_0003.tif", "57b2039a7b81547d"},
    {"sequence on a smaller composition", "f_0004.tif", "1a550e039ea33d1e"},
    {"linear: card, host blur, compare, sheet", "f_0000.png", "5033034a3a3f072a"},
    {"linear: card, host blur, compare, sheet", "f_0000_without.png", "00047ee9e8b6e6db"},
    {"linear: card, host blur, compare, sheet", "f_0001.png", "67058c8cc0f07001"},
    {"linear: card, host blur, compare, sheet", "f_0001_without.png", "693b2dc2471cdb73"},
    {"linear: card, host blur, compare, sheet", "f_0002.png", "ad1e6a8b0a3a65ec"},
    {"linear: card, host blur, compare, sheet", "f_0002_without.png", "6e5d1d20ea802061"},
    {"linear: card, host blur, compare, sheet", "f_0003.png", "086298be2df2985e"},
    {"linear: card, host blur, compare, sheet", "f_0003_without.png", "c5391523c947c4e5"},
    {"linear: card, host blur, compare, sheet", "f_0004.png", "f0ba2fb07b3aca79"},
    {"linear: card, host blur, compare, sheet", "f_0004_without.png", "3669a12698c70fd5"},
    {"linear: card, host blur, compare, sheet", "sheet.png", "3f3743d2dd7879a0"},
    {"linear: image keyframed into EXR", "f_0000.exr", "dcfcfbe575cc069e"},
    {"linear: image keyframed into EXR", "f_0001.exr", "a93f48f81ce3e87e"},
    {"linear: image keyframed into EXR", "f_0002.exr", "5e77516ff97de318"},
    {"linear: image keyframed into EXR", "f_0003.exr", "0f41a900920f92fb"},
    {"linear: image keyframed into EXR", "f_0004.exr", "9268c3ca24fe022a"},
    {"linear: sequence 8-bit, compare, sheet", "f_0000.png", "b563ad10012f2c1f"},
    {"linear: sequence 8-bit, compare, sheet", "f_0000_without.png", "494e4b7d49bd9f7c"},
    {"linear: sequence 8-bit, compare, sheet", "f_0001.png", "680f22d2678f9de8"},
    {"linear: sequence 8-bit, compare, sheet", "f_0001_without.png", "ff5b9a09a25750b3"},
    {"linear: sequence 8-bit, compare, sheet", "f_0002.png", "3e17388d26ab1425"},
    {"linear: sequence 8-bit, compare, sheet", "f_0002_without.png", "b35c2368ef8aed49"},
    {"linear: sequence 8-bit, compare, sheet", "f_0003.png", "e7d135f4cf7b9236"},
    {"linear: sequence 8-bit, compare, sheet", "f_0003_without.png", "345b4341df06dc1d"},
    {"linear: sequence 8-bit, compare, sheet", "f_0004.png", "e2222890736b571b"},
    {"linear: sequence 8-bit, compare, sheet", "f_0004_without.png", "51f124c16915ce24"},
    {"linear: sequence 8-bit, compare, sheet", "sheet.png", "4e9982ab23ff8cfc"},
    {"linear: sequence 16-bit into 8-bit worlds", "f_0000.tif", "4ef147bb24cdba2b"},
    {"linear: sequence 16-bit into 8-bit worlds", "f_0001.tif", "a69ad15939077172"},
    {"linear: sequence 16-bit into 8-bit worlds", "f_0002.tif", "450dfde45e774eb6"},
    {"linear: sequence 16-bit into 8-bit worlds", "f_0003.tif", "61a649a95819d580"},
    {"linear: sequence 16-bit into 8-bit worlds", "f_0004.tif", "653693b584d66ab7"},
    {"linear: sequence float EXR into PNG", "f_0000.png", "5365d7dcfced8f4f"},
    {"linear: sequence float EXR into PNG", "f_0001.png", "39f0449e7bd395b2"},
    {"linear: sequence float EXR into PNG", "f_0002.png", "7942f671b31983d1"},
    {"linear: sequence float EXR into PNG", "f_0003.png", "e81c72bb15374ffd"},
    {"linear: sequence float EXR into PNG", "f_0004.png", "55d108568014ff64"},
    {"linear: sequence 8-bit blended into ACEScg", "f_0000.exr", "5b99e36785ffdb18"},
    {"linear: sequence 8-bit blended into ACEScg", "f_0001.exr", "0520e62543a455f6"},
    {"linear: sequence 8-bit blended into ACEScg", "f_0002.exr", "2a0945096d45063e"},
    {"linear: sequence 8-bit blended into ACEScg", "f_0003.exr", "76063a1ef87eb775"},
    {"linear: sequence 8-bit blended into ACEScg", "f_0004.exr", "a9e9ac8504c46a90"},
};

// The file's size, channels, sample type and every sample as stored.
std::string DecodedPixels(const fs::path& path) {
  // Without this hint OpenImageIO multiplies colour by alpha when it reads a format that stores
  // the two apart, such as PNG. Colour under an alpha of 0 would then read as 0, and a change in
  // it would go unnoticed.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);  // the samples as stored
  auto in = OIIO::ImageInput::open(path.string(), &config);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
  // failure is recorded here and the early return below avoids using a null reader.
  EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
  if (!in) return "";
  const OIIO::ImageSpec& spec = in->spec();
  // The buffer is sized for the file's native sample type, and UNKNOWN below asks for the samples
  // in that same type without conversion. The two must stay in step: 48x28 RGBA takes 5376 bytes
  // at 8 bits and 10752 at 16, so asking for another type could write past the end.
  std::string pixels(spec.image_bytes(true), '\0');
  EXPECT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UNKNOWN, pixels.data()))
      << path << ": " << in->geterror();
  // The shape and type are hashed with the samples, as in "72x40x4uint8:" before the data.
  // Otherwise two files with the same bytes but other dimensions or sample types would share a
  // fingerprint.
  return std::to_string(spec.width) + "x" + std::to_string(spec.height) + "x" +
         std::to_string(spec.nchannels) + spec.format.c_str() + ":" + pixels;
}

// Maps each file name in the folder to its fingerprint. Two such maps are equal only if the names
// and the pixels both agree, so the test needs no separate check for missing or extra files.
std::map<std::string, std::string> Fingerprints(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& f : Files(dir)) out[f] = Hex(Fnv(DecodedPixels(dir / f)));
  return out;
}

// Renders each scene twice, first with the default threads and then with --threads 1. The first
// run is compared with the kept table and the second with the first, so a failure tells a change
// in the pixels from a dependence on threading.
TEST_F(Velltrace, PipelineWritesThePixelsOfTheSerialRender) {
  WriteSources(work_);
  std::map<std::string, std::map<std::string, std::string>> kept;
  for (const Fingerprint& f : FINGERPRINTS) kept[f.scene][f.file] = f.fnv;
  std::string table;  // what to keep above when the output changes on purpose
  for (const Scene& scene : SCENES) {
    SCOPED_TRACE(scene.name);
    std::map<std::string, std::string> runs[2];
    for (int i = 0; i < 2; ++i) {
      // Each run gets its own folder, o0 or o1, and COMMON is copied before it is extended. The
      // second scene's first command is thus COMMON, its args and --output o0/f_####.tif.
      const std::string out = "o" + std::to_string(i);
      std::vector<std::string> run = COMMON;
      run.insert(run.end(), scene.args.begin(), scene.args.end());
      run.insert(run.end(), {"--output", out + "/f_####." + scene.ext});
      if (scene.sheet) run.insert(run.end(), {"--contact-sheet", out + "/sheet.png"});
      if (i == 1) run.insert(run.end(), {"--threads", "1"});
      const Result r = Run(run);
      // A failed render ends the whole test here, before the table is printed, so a partial table
      // is never offered for keeping.
      ASSERT_EQ(r.status, 0) << r.err;
      runs[i] = Fingerprints(work_ / out);
      // The next scene writes to the same folder name. Files left here would turn up in its map as
      // extras, such as this scene's PNGs among the TIFFs of the next.
      fs::remove_all(work_ / out);
    }
    // EXPECT lets the remaining scenes run after a mismatch, so the printed table is complete. For
    // a scene without rows, operator[] yields an empty map, which fails the comparison and gets
    // the new rows printed.
    EXPECT_EQ(runs[0], kept[scene.name]);
    EXPECT_EQ(runs[1], runs[0]) << "--threads 1 writes other pixels";
    for (const auto& [file, fnv] : runs[0]) {
      // Each line is a ready initializer for FINGERPRINTS. Rows come out in scene order and,
      // within a scene, in the map's name order: f_0000.png, f_0000_without.png and so on, with
      // sheet.png last.
      table += "    {\"" + std::string(scene.name) + "\", \"" + file + "\", \"" + fnv + "\"},\n";
    }
  }
  if (HasFailure()) std::fprintf(stderr, "fingerprints now:\n%s", table.c_str());
}

// A disk that fills up: past a file size limit every write fails as it would
// on a full disk. The first failure is reported once the writers still
// running are done; every file left is whole, and no temporary stays.
TEST_F(Velltrace, AFullDiskEndsTheRenderWithWholeFilesOnly) {
  // The limit is in bytes and applies to each file, not to their sum. With 1 hardly a write can
  // succeed; with 20000 a frame that compresses well fits and a larger one fails, so good and
  // failed files meet in one run.
  const struct {
    rlim_t limit;
    const char* name;
  } cases[] = {{1, "nothing fits"}, {20000, "some frames fit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = root_ / "logs" / "stdout", err = root_ / "logs" / "stderr";
    // The limit is set in a forked child because it would otherwise bind the test process too.
    // Both the limit and an ignored signal survive exec, so the renderer starts with them in
    // force.
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit{c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      // By default SIGXFSZ kills the process at the first write past the limit. Ignored, it lets
      // the write return an error, which the renderer must handle as it would one from a full
      // disk.
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
      // The child does not change directory, so the output path is built from work_ instead of
      // being relative. The closing null is cast because a variadic call does not turn a bare null
      // constant into a pointer.
      execl(VELLTRACE_CLI, VELLTRACE_CLI, "render", "--size", "320x180", "--frames", "0-11",
            "--samples", "4", "--output", (work_ / "o/f_####.png").c_str(), "--quiet",
            static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit skips the exit handlers and stream buffers copied from
      // the test process, and 127 differs from the status 1 expected below, so a renderer that
      // cannot start does not pass for one that failed as it should.
      _exit(127);
    }
    (void)out;
    (void)err;
    EXPECT_EQ(Wait(pid), 1);
    std::set<std::string> files;
    // The folder may not exist when nothing was written, and the set then stays empty, which the
    // checks below accept.
    if (fs::exists(work_ / "o")) files = Files(work_ / "o");
    EXPECT_EQ(files.count("f_0001.png"), 0u);  // larger than the limit
    // Twelve frames were asked for, so at least one must be missing: proof that the limit was
    // really met.
    EXPECT_LT(files.size(), 12u);
    for (const std::string& f : files) {
      // A leading dot marks a temporary file, one not yet given its final name.
      EXPECT_NE(f[0], '.') << f;
      const Picture p = Load(work_ / "o" / f);
      // Four samples for each pixel, 230400 in all: a file cut short would not give a full
      // picture.
      EXPECT_EQ(p.f.size(), 320u * 180u * 4u) << f;
    }
    fs::remove_all(work_ / "o");
  }
}

// Only headers are read before the render: a file broken past its header is
// found when the frame that shows it renders, decoded once like every other.
// The render stops there with the file named; the frames written before it
// are whole.
TEST_F(Velltrace, AFileBrokenPastItsHeaderFailsTheFrameThatShowsIt) {
  // With no --size in the command below, the output is expected at the sequence's own 32x32, as
  // the sample count at the end checks.
  fs::create_directories(work_ / "b");
  std::vector<float> ramp(32 * 32 * 4);
  // Values from 0 to 96/97. The period of 97 does not divide the 128 samples of a row, so
  // neighbouring rows differ.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 97) / 97.0f;
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE(Save(work_ / ("b/b_000" + std::to_string(k) + ".exr"), 32, 32,
                     OIIO::TypeDesc::FLOAT, ramp.data()));
  }
  // Frame 5 of 0 to 7 leaves good sources on both sides of the broken one, so the run has frames
  // to write before it fails.
  const fs::path cut = work_ / "b/b_0005.exr";
  // An EXR file has its header at the front, so taking 100 bytes off the end leaves the header
  // readable and damages only pixel data.
  fs::resize_file(cut, fs::file_size(cut) - 100);
  // The same outcome is required for both thread settings. Which frames besides 5 exist is not
  // fixed here, only that there are some and that each is whole, since frames in flight when the
  // error comes may differ between runs.
  for (const char* threads : {"1", "0"}) {
    SCOPED_TRACE(threads);
    const Result r =
        Run({"render", "--layer-sequence", "b/b_####.exr", "--depth", "32", "--frames", "0-7",
             "--samples", "3", "--threads", threads, "--output", "o/f_####.exr"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The message has to name the source file that is broken, not the output frame that needed it.
    EXPECT_NE(r.err.find("cannot read the pixels of b/b_0005.exr"), std::string::npos) << r.err;
    const std::set<std::string> files = Files(work_ / "o");
    EXPECT_FALSE(files.empty());
    EXPECT_EQ(files.count("f_0005.exr"), 0u);
    for (const std::string& f : files) {
      EXPECT_NE(f[0], '.') << f;
      EXPECT_EQ(Load(work_ / "o" / f).f.size(), 32u * 32u * 4u) << f;
    }
    // Clears the folder so that the second pass cannot pass on frames left by the first.
    fs::remove_all(work_ / "o");
  }
}

}  // namespace
