// Footage through the real command: movies written and read back against the
// image route, movies as layers showing the frames a player shows, frame
// blending, and a movie that is whole or absent whatever happens to the run.
#include <OpenImageIO/imageio.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "media/image_read.h"
#include "media/movie.h"
#include "tests/support/cli_run.h"
#include "tests/support/ffmpeg_tool.h"

namespace vcli_test {
namespace {

// Reads the movie in index order, so element k is frame k. Failures are recorded without stopping:
// a movie that does not open gives an empty vector, and a frame that does not read still takes its
// place in the list. Callers therefore check the size before indexing.
std::vector<vcli::Image> MovieFrames(const fs::path& path) {
  std::string error;
  auto reader = vcli::MovieReader::Open(path.string(), &error);
  EXPECT_TRUE(reader) << error;
  std::vector<vcli::Image> frames;
  for (int64_t k = 0; reader && k < reader->info().frames; ++k) {
    vcli::Image im;
    EXPECT_TRUE(reader->Read(k, &im, &error)) << error;
    frames.push_back(std::move(im));
  }
  return frames;
}

// A failed read is recorded against the test, but the image is still returned, so a later
// comparison runs on whatever it then holds.
vcli::Image ImageFile(const fs::path& path) {
  vcli::Image im;
  std::string error;
  EXPECT_TRUE(vcli::ReadImage(path.string(), &im, &error)) << error;
  return im;
}

// Exact equality with no tolerance: one differing sample, or the same picture in another sample
// type, makes it false. Comparing the three sample vectors together saves choosing one by type.
// The offsets left and top are not compared.
bool Same(const vcli::Image& a, const vcli::Image& b) {
  return a.width == b.width && a.height == b.height && a.type == b.type && a.u8 == b.u8 &&
         a.u16 == b.u16 && a.f32 == b.f32;
}

// The PNG route is rendered first at each depth and serves as the reference for both movie
// containers. The frame range starts at 2, which keeps a movie's own index, counted from 0,
// distinct from the composition's frame number.
TEST_F(Velltrace, LosslessMoviesHoldExactlyTheFramesOfThePngRoute) {
  for (const char* depth : {"8", "16", "32"}) {
    const std::vector<std::string> common = {"render", "--size",    "96x54",  "--frames",
                                             "2-5",    "--samples", "8",      "--depth",
                                             depth,    "--fps",     "23.976", "--quiet"};
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = common;
      args.insert(args.end(), extra.begin(), extra.end());
      return Run(args);
    };
    // With --compare a run writes two pictures per frame, the second under the same name with
    // _without before the extension. The loops below look for both.
    ASSERT_EQ(with({"--output", "png/f_####.png", "--compare"}).status, 0);
    for (const char* movie : {"clip.mkv", "clip.mov"}) {
      const Result r = with({"--output", movie, "--compare"});
      ASSERT_EQ(r.status, 0) << r.err;
      // The extension keeps its dot, so stem, tag and extension join straight into
      // clip_without.mkv.
      const std::string stem = fs::path(movie).stem().string(), ext = fs::path(movie).extension();
      for (const char* tag : {"", "_without"}) {
        const std::vector<vcli::Image> frames = MovieFrames(work_ / (stem + tag + ext));
        ASSERT_EQ(frames.size(), 4u) << movie << tag;
        for (int k = 0; k < 4; ++k) {
          // Movie frame 0 is composition frame 2, so k = 3 is compared with f_0005.png. The fixed
          // three zeros work because k + 2 stays a single digit.
          const fs::path png = work_ / ("png/f_000" + std::to_string(k + 2) + tag + ".png");
          EXPECT_TRUE(Same(frames[static_cast<size_t>(k)], ImageFile(png)))
              << movie << tag << " frame " << k << " depth " << depth;
        }
      }
      std::string error;
      const auto reader = vcli::MovieReader::Open((work_ / movie).string(), &error);
      ASSERT_TRUE(reader) << error;
      // The decimal 23.976 on the command line has to come back as the exact ratio 24000/1001, not
      // as 23976/1000.
      EXPECT_EQ(reader->info().rate.num, 24000);
      EXPECT_EQ(reader->info().rate.den, 1001);
    }
  }
}

// The same six source frames are rendered twice, as PNGs and as a lossless movie, and each then
// serves as the layer of an otherwise equal run. Any difference between the results comes from how
// the layer was read or timed.
TEST_F(Velltrace, AMovieIsALayerAtItsOwnRateLikeItsFrames) {
  // 25 fps footage in a 50 fps composition: each source frame lasts two.
  ASSERT_EQ(Run({"render", "--size", "64x48", "--fps", "25", "--frames", "0-5", "--samples", "1",
                 "--compare", "--output", "src/f_####.png", "--quiet"})
                .status,
            0);
  ASSERT_EQ(Run({"render", "--size", "64x48", "--fps", "25", "--frames", "0-5", "--samples", "1",
                 "--compare", "--output", "src.mkv", "--quiet"})
                .status,
            0);
  // Mixing and motion blending combine neighbouring source frames, so they would also show a movie
  // reader that hands over the wrong neighbour, which the mode none could miss.
  for (const char* blend : {"none", "mix", "motion"}) {
    const std::string b = blend;
    // Image files carry no rate here, so the sequence is told 25 fps with --layer-fps. The movie
    // run leaves the option out and has to find the rate in the file.
    const Result seq =
        Run({"render", "--fps", "50", "--frames", "0-11", "--samples", "4", "--layer-sequence",
             "src/f_####_without.png", "--layer-fps", "25", "--layer-blend", blend, "--output",
             "seq_" + b + "/f_####.png", "--quiet"});
    ASSERT_EQ(seq.status, 0) << seq.err;
    const Result mov = Run({"render", "--fps", "50", "--frames", "0-11", "--samples", "4",
                            "--layer-sequence", "src_without.mkv", "--layer-blend", blend,
                            "--output", "mov_" + b + "/f_####.png", "--quiet"});
    ASSERT_EQ(mov.status, 0) << mov.err;
    // Six frames at 25 fps last 0.24 s, which is 12 frames at 50 fps, so 0-11 covers the footage
    // to its end.
    for (int f = 0; f <= 11; ++f) {
      // Pads to four digits by hand: 9 gives f_0009.png and 10 gives f_0010.png.
      const std::string name =
          "/f_" + std::string(f < 10 ? "000" : "00") + std::to_string(f) + ".png";
      EXPECT_TRUE(
          Same(ImageFile(work_ / ("seq_" + b + name)), ImageFile(work_ / ("mov_" + b + name))))
          << blend << " frame " << f;
    }
  }
  // With the movie as the layer, the composition takes its size.
  const Result sized = Run({"render", "--frames", "0", "--layer-movie", "src_without.mkv",
                            "--output", "one/f_####.png", "--quiet"});
  // No --size was given, so the width of 64 checked next can only come from the movie.
  ASSERT_EQ(sized.status, 0) << sized.err;
  EXPECT_EQ(ImageFile(work_ / "one/f_0000.png").width, 64);
}

// Leaving --layer-blend out and asking for none must give identical pictures. The mix run is the
// control: if it matched as well, the option might simply be ignored and the equality would prove
// nothing.
TEST_F(Velltrace, BlendingNoneIsTodaysSequence) {
  ASSERT_EQ(Run({"render", "--size", "64x48", "--frames", "0-3", "--samples", "1", "--compare",
                 "--output", "src/f_####.png", "--quiet"})
                .status,
            0);
  const std::vector<std::string> base = {
      "render", "--frames", "0-3", "--samples", "6", "--layer-sequence", "src/f_####_without.png",
      "--quiet"};
  // Runs differ only in the extra options and the output folder, so their frames can be compared
  // by name.
  auto run = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--output");
    args.push_back(out + "/f_####.png");
    return Run(args).status;
  };
  ASSERT_EQ(run("plain", {}), 0);
  ASSERT_EQ(run("none", {"--layer-blend", "none"}), 0);
  ASSERT_EQ(run("mix", {"--layer-blend", "mix"}), 0);
  // One differing frame is enough, since mixing need not change each of them. The |= operator does
  // not short-circuit, so both files are still read for the remaining frames.
  bool any_differs = false;
  for (int f = 0; f <= 3; ++f) {
    const std::string name = "/f_000" + std::to_string(f) + ".png";
    EXPECT_TRUE(Same(ImageFile(work_ / ("plain" + name)), ImageFile(work_ / ("none" + name))));
    any_differs |= !Same(ImageFile(work_ / ("plain" + name)), ImageFile(work_ / ("mix" + name)));
  }
  EXPECT_TRUE(any_differs) << "mix changed nothing";
}

// Each case must exit with status 2, say what is wrong and leave the set of files as it was. The
// movie made first is 63x48 for two of the cases: its odd width is what the mp4 case is refused
// for, and its 3024 pixels are just over the limit of 3000.
TEST_F(Velltrace, BadFootageAndMoviesAreBadInputWithNothingWritten) {
  std::ofstream(work_ / "junk.mov") << "not a movie";
  ASSERT_EQ(Run({"render", "--size", "63x48", "--frames", "0", "--samples", "1", "--compare",
                 "--output", "ok.mkv", "--quiet"})
                .status,
            0);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--layer-movie", "junk.mov"}, "cannot read"},
      {{"--layer-sequence", "missing.mp4"}, "No such file"},
      {{"--layer-movie", "ok.mkv", "--output", "ok.mkv"}, "overwrite the layer's own source"},
      {{"--layer-movie", "ok.mkv", "--output", "odd.mp4"}, "even sizes"},
      {{"--layer-blend", "mix"}, "--layer-sequence only"},
      {{"--layer-movie", "ok.mkv", "--max-layer-pixels", "3000"}, "--max-layer-pixels"},
      // A size the options allow but the encoders refuse, found before the
      // first frame renders (that alone would take seconds).
      {{"--size", "16384x16384", "--output", "big.mp4"}, "at most 16255x16255"},
      {{"--size", "16384x16384", "--output", "big.mkv"}, "at most 16255x16255"},
      {{"--size", "16384x16384", "--output", "big.mov", "--compare"}, "at most 16255x16255"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"render", "--frames", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cases about the output name their own; the rest get out.mkv, so a missing output cannot be
    // the reason for the refusal.
    if (std::find(args.begin(), args.end(), "--output") == args.end()) {
      args.insert(args.end(), {"--output", "out.mkv"});
    }
    // Taken afresh for each case, after the inputs exist, so a file left by one case is not blamed
    // on the next.
    const std::set<std::string> before = Files(work_);
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Files(work_), before) << r.err;
  }
}

// The run is started in the background and interrupted once movie data is on disk. An earlier
// signal could pass without there being a partial file to remove.
TEST_F(Velltrace, InterruptLeavesNoMovieAndNoTemporary) {
  // The logs go under root_/logs rather than work_, which is expected to hold no files at the end.
  const fs::path out = root_ / "logs" / "stdout", err = root_ / "logs" / "stderr";
  const pid_t pid = Spawn({"render", "--size", "480x270", "--frames", "0-400", "--samples", "64",
                           "--output", "o/clip.mkv"},
                          work_, out, err);
  // Bounds the wait, so a run that never starts writing fails the test instead of hanging it. The
  // steady clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The unfinished movie is recognised as a file whose name starts with a dot and which already
  // has bytes in it. The folder is tested first because iterating over a missing directory throws.
  auto partial = [&] {
    if (!fs::exists(work_ / "o")) return false;
    for (const auto& e : fs::directory_iterator(work_ / "o")) {
      if (e.path().filename().string()[0] == '.' && e.file_size() > 0) return true;
    }
    return false;
  };
  while (!partial() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(partial());
  kill(pid, SIGINT);
  // 130 is the shell's convention for a run ended by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(Wait(pid), 130);
  EXPECT_NE(Slurp(err).find("no movie was written"), std::string::npos) << Slurp(err);
  EXPECT_TRUE(Files(work_).empty());
}

// Builds the path a pattern of f_#### gives for frame k: folder b, frame 3 and the tag _without
// make b/f_0003_without.png. The buffer holds 31 characters, and snprintf cuts off a longer name
// without an error, so tags must stay short.
std::string FrameFile(const std::string& folder, int k, const std::string& tag = "") {
  char name[32];
  std::snprintf(name, sizeof name, "/f_%04d%s.png", k, tag.c_str());
  return folder + name;
}

// Movies as FFmpeg makes them, played in a 24 fps composition: at each
// composition frame the layer shows the frame a player has on screen then.
TEST_F(Velltrace, AMovieLayerShowsTheFrameAPlayerShows) {
  // Four seconds at 24 fps are 96 frames, with a keyframe at least every 24. A cut without
  // re-encoding has to start at a keyframe, so a cut at 1.1 s carries earlier frames that must
  // stay hidden. The first one shown is frame 27, at 1.125 s, which leaves 96 - 27 = 69.
  ASSERT_TRUE(Ffmpeg(work_, GrayRamp("32x16", "24", 4) + " -c:v libx264 -g 24 in.mp4"));
  // The order matters, because uneven.mkv is copied from the uneven.mp4 made by the case before
  // it. That movie runs 1 s and then 2 s, hence 72 composition frames at 24 fps.
  const struct {
    const char* name;
    std::string make;
    int frames;  // composition frames it covers
  } cases[] = {
      // Cut without re-encoding: an edit list hides the frames before 1.125 s.
      {"cut.mp4", "-ss 1.1 -i in.mp4 -c copy cut.mp4", 69},
      {"cut.mov", "-ss 1.1 -i in.mp4 -c copy cut.mov", 69},
      // 48 frames at 1/48 s, then 48 at 1/24 s.
      {"uneven.mp4",
       GrayRamp("32x16", "48", 1) + " " + GrayRamp("32x16", "24", 2, 112) +
           " -filter_complex '[0][1]concat=n=2:v=1' -fps_mode passthrough -c:v libx264 -bf 0 "
           "uneven.mp4",
       72},
      {"uneven.mkv", "-i uneven.mp4 -c copy uneven.mkv", 72},  // rounded to the millisecond
      // Times rounded to the millisecond.
      {"steady.mkv", GrayRamp("32x16", "24", 2) + " -c:v ffv1 steady.mkv", 48},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Ffmpeg(work_, c.make)) << c.name;
    const std::string out = std::string("out_") + c.name;
    // No --frames is given, so the length must come from the movie. The working space none keeps
    // the levels as stored, which lets them be compared with the grey levels FFmpeg decodes.
    const Result r = Run({"render", "--layer-movie", c.name, "--fps", "24", "--samples", "1",
                          "--compare", "--output", out + "/f_####.png", "--working-space", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rendered " + std::to_string(c.frames) + " frames"), std::string::npos)
        << c.name << ": " << r.err;
    // The variable-rate message must appear for the two uneven files and not for the others. In
    // steady.mkv the millisecond rounding makes the intervals differ slightly, and that must not
    // count as a variable rate.
    const bool uneven = std::string(c.name).rfind("uneven", 0) == 0;
    EXPECT_EQ(r.err.find("is variable-rate") != std::string::npos, uneven) << r.err;
    // The reference comes from FFmpeg's own tools rather than from the reader under test. Times
    // and levels are matched by index, so their counts have to agree first.
    const std::vector<double> times = FfprobeTimes(work_, c.name);
    const std::vector<int> levels = FfmpegGrayFrames(work_, c.name, 32, 16);
    ASSERT_EQ(times.size(), levels.size());
    // Takes the start, the end of the first second, a point past the middle and the last frame. In
    // the uneven movies, composition frame 23 falls on source frame 46 and frame 37 on source
    // frame 61, one on each side of the rate change.
    for (int k : {0, 1, 23, c.frames / 2 + 1, c.frames - 1}) {
      const int shown = OnScreen(times, k / 24.0);
      ASSERT_GE(shown, 0);
      const Picture frame = Load(work_ / FrameFile(out, k, "_without"));
      ASSERT_FALSE(frame.f.empty()) << c.name << " frame " << k;
      EXPECT_NEAR(frame.f[0], levels[static_cast<size_t>(shown)], 1)
          << c.name << ": composition frame " << k << " should show frame " << shown;
    }
    // Numbering starts at 0, so a file numbered c.frames would be one frame too many.
    EXPECT_FALSE(fs::exists(work_ / FrameFile(out, c.frames, "_without"))) << c.name;
  }
}

// The pixel aspect a file's header states, 1 when it states none.
float PixelAspect(const fs::path& path) {
  // Movies and images state the aspect in different places, so the extension picks the reader.
  // substr(1) drops the dot and throws on an empty string, so the path must have an extension. A
  // file that does not open returns 0, which matches neither expected aspect.
  if (vcli::IsMovieOutputExtension(path.extension().string().substr(1))) {
    std::string error;
    const auto reader = vcli::MovieReader::Open(path.string(), &error);
    EXPECT_TRUE(reader) << error;
    if (!reader) return 0;
    const vcli::Rational& a = reader->info().pixel_aspect;
    return static_cast<float>(a.num) / static_cast<float>(a.den);
  }
  auto in = OIIO::ImageInput::open(path.string());
  EXPECT_TRUE(in) << path;
  return in ? in->spec().get_float_attribute("PixelAspectRatio", 1.0f) : 0;
}

// Anamorphic footage: 48x36 stored, shown 64 wide. The left 24 stored
// columns are dark, the rest light.
TEST_F(Velltrace, AnamorphicPixelsAreKeptOrResampledToSquare) {
  // The 4/3 sample aspect is what makes 48 stored columns show as 64. The edge is vertical, so any
  // row can be used to find it.
  ASSERT_TRUE(Ffmpeg(work_,
                     "-f lavfi -i \"color=gray:s=48x36:r=24:d=0.25,geq=lum='if(lt(X,24),40,200)'"
                     ":cb=128:cr=128,setsar=4/3\" -c:v ffv1 wide.mkv"));
  for (const char* out : {"kept.exr", "kept.png", "kept.tif", "kept.mkv", "kept.mov", "kept.mp4",
                          "square.png", "square.mkv"}) {
    // The output's name selects the mode: names starting with "square" get --square-pixels, the
    // others must keep the 4/3 aspect.
    const bool square = std::string(out).rfind("square", 0) == 0;
    const bool movie = vcli::IsMovieOutputExtension(fs::path(out).extension().string().substr(1));
    std::vector<std::string> args = {"render",    "--layer-movie",   "wide.mkv", "--samples", "1",
                                     "--compare", "--working-space", "none",     "--output"};
    // An image output needs a frame number in its name, a movie does not. So kept.png is written
    // as f_0000_kept.png, and its comparison picture as f_0000_kept_without.png.
    args.push_back(movie ? std::string(out) : std::string("f_####_") + out);
    if (square) args.push_back("--square-pixels");
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << out << ": " << r.err;
    const std::string stem = fs::path(out).stem().string(), ext = fs::path(out).extension();
    const fs::path file =
        movie ? work_ / (stem + "_without" + ext) : work_ / ("f_0000_" + stem + "_without" + ext);
    EXPECT_FLOAT_EQ(PixelAspect(file), square ? 1.0f : 4.0f / 3.0f) << out;
    EXPECT_FLOAT_EQ(PixelAspect(movie ? work_ / out : work_ / ("f_0000_" + std::string(out))),
                    square ? 1.0f : 4.0f / 3.0f)
        << out;
    // The aspect is checked for each format, the pixels for PNG outputs only.
    if (ext != ".png") continue;
    // Resampled, the edge moves from column 24 of 48 to 32 of 64.
    const Picture p = Load(file);
    ASSERT_EQ(p.width, square ? 64 : 48) << out;
    const int edge = square ? 32 : 24;
    // Red sample of column x in row 10, taking the picture as four interleaved channels.
    const auto at = [&](int x) { return p.f[static_cast<size_t>(10 * p.width + x) * 4]; };
    // The columns tested are 21 and 26 as stored, or 29 and 34 when resampled. Staying off the
    // edge itself, with loose limits, leaves room for the softening that resampling brings.
    EXPECT_LT(at(edge - 3), 60) << out;
    EXPECT_GT(at(edge + 2), 180) << out;
  }
  // Square pixels are asked of a movie only.
  const Result r = Run({"render", "--square-pixels", "--frames", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--layer-movie only"), std::string::npos) << r.err;
}

TEST_F(Velltrace, AMovieGivesTheCompositionItsRateAndNamesFramesPastItsEnd) {
  // 0.48 s at 25 fps is 12 frames, the number the checks below build on.
  ASSERT_TRUE(Ffmpeg(work_, GrayRamp("32x16", "25", 0.48) + " -c:v ffv1 m.mkv"));
  // Without --fps, the movie's 25 fps; a movie output counts its frames.
  Result r = Run({"render", "--layer-movie", "m.mkv", "--samples", "1", "--output", "own.mkv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("rendered 12 frames"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  std::string error;
  auto own = vcli::MovieReader::Open((work_ / "own.mkv").string(), &error);
  ASSERT_TRUE(own) << error;
  EXPECT_EQ(own->info().frames, 12);
  EXPECT_EQ(own->info().rate.num, 25);
  EXPECT_EQ(own->info().rate.den, 1);
  // --fps still rules.
  r = Run({"render", "--layer-movie", "m.mkv", "--fps", "50", "--samples", "1", "--output",
           "fifty.mkv", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto fifty = vcli::MovieReader::Open((work_ / "fifty.mkv").string(), &error);
  ASSERT_TRUE(fifty) << error;
  // The 0.48 s are kept and sampled at 50 fps, so the 12 source frames give 24.
  EXPECT_EQ(fifty->info().frames, 24);
  EXPECT_EQ(fifty->info().rate.num, 50);
  // A rate the footage is conformed to is the composition's too.
  r = Run({"render", "--layer-movie", "m.mkv", "--layer-fps", "12", "--samples", "1", "--output",
           "twelve.mkv", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto twelve = vcli::MovieReader::Open((work_ / "twelve.mkv").string(), &error);
  ASSERT_TRUE(twelve) << error;
  // At 12 fps the same 12 frames play for a full second. Layer and composition share the rate, so
  // the count stays 12; a composition left at 25 fps would have given 25.
  EXPECT_EQ(twelve->info().frames, 12);
  EXPECT_EQ(twelve->info().rate.num, 12);
  // Frames past the movie's end are transparent, and said to be, as a
  // sequence's are.
  r = Run({"render", "--layer-movie", "m.mkv", "--frames", "10-15", "--samples", "1", "--output",
           "past/f_####.png"});
  // Running past the end is a warning and not a failure. Frames 10 and 11 still show the movie,
  // and 12-15 are the ones the message has to name.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: frames 12-15 show no frame of m.mkv, which covers frames 0-11 "
                       "(12 frames); they are transparent"),
            std::string::npos)
      << r.err;
}

TEST_F(Velltrace, AMovieCutShortFailsNamingIt) {
  ASSERT_TRUE(Ffmpeg(work_, GrayRamp("32x16", "24", 4) + " -c:v ffv1 whole.mkv"));
  fs::copy_file(work_ / "whole.mkv", work_ / "cut.mkv");
  // The multiplication comes first on purpose: in integers 55 / 96 alone is 0 and would empty the
  // file. The start of the movie is kept, and with it the stated length of 4 s.
  fs::resize_file(work_ / "cut.mkv", fs::file_size(work_ / "whole.mkv") * 55 / 96);
  const std::set<std::string> before = Files(work_);
  const Result r =
      Run({"render", "--layer-movie", "cut.mkv", "--samples", "1", "--output", "out/f_####.png"});
  // Status 1, unlike the 2 given for input that is refused outright. The file listing below also
  // shows that no output frames stay behind.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cut.mkv is cut short"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("4.000 s it states"), std::string::npos) << r.err;
  EXPECT_EQ(Files(work_), before);
}

TEST_F(Velltrace, ForeignAndDamagedMoviesFailNamingTheFile) {
  ASSERT_TRUE(Ffmpeg(work_, GrayRamp("64x48", "24", 0.25) + " -c:v ffv1 real.mkv"));
  // FFmpeg recognises a concat script by its content, whatever the extension. The movie it lists
  // does exist, so the refusal has to be about the kind of file and not about a missing one.
  std::ofstream(work_ / "script.mov") << "ffconcat version 1.0\nfile real.mkv\n";
  Result r = Run({"render", "--layer-movie", "script.mov", "--output", "a/f_####.png"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("script.mov: it is Virtual concatenation script (concat), not a movie"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ / "a"));
  // A bit flipped in frame 3 of a movie velltrace wrote: the frames before
  // it are written, and the run fails at the frame that shows it.
  ASSERT_EQ(Run({"render", "--size", "64x48", "--frames", "0-5", "--samples", "1", "--output",
                 "made.mkv", "--quiet"})
                .status,
            0);
  std::string packets;
  ASSERT_TRUE(Shell(work_, "ffprobe -v error -show_entries packet=pos,size -of csv=p=0 made.mkv",
                    &packets));
  // ffprobe prints one line per packet, with the size before the position whatever order they were
  // asked for in. After four reads the variable holds the fourth line, which is the packet of
  // frame 3.
  std::istringstream lines(packets);
  std::string line;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::getline(lines, line));
  const long size = std::stol(line), pos = std::stol(line.substr(line.find(',') + 1));
  // Opening for both reading and writing keeps the contents; output mode alone would truncate the
  // movie.
  std::fstream file(work_ / "made.mkv", std::ios::in | std::ios::out | std::ios::binary);
  // The middle of the packet is picture data, away from the container's own structure, so the file
  // still opens and the frames before it still decode.
  file.seekg(pos + size / 2);
  const char flipped = static_cast<char>(file.get() ^ 0x04);
  // Reading the byte moved the position on by one, and a file stream needs a seek between a read
  // and a write in any case.
  file.seekp(pos + size / 2);
  file.put(flipped);
  // Closing flushes the changed byte to disk before the command opens the movie.
  file.close();
  r = Run({"render", "--layer-movie", "made.mkv", "--samples", "1", "--output", "b/f_####.png"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("frame 3: frame 3 of made.mkv is damaged"), std::string::npos) << r.err;
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(fs::exists(work_ / FrameFile("b", k))) << k;
  EXPECT_FALSE(fs::exists(work_ / FrameFile("b", 3)));
}

// A half-float EXR plate as VFX tools write one: the ground and a bright disc
// in a data window inside the display window, nothing stored outside it.
void WritePlate(const fs::path& path, double disc_x) {
  // Right and bottom are exclusive, so the data window is 96x52 inside a 128x72 display window.
  // The test below repeats these four bounds as plain numbers, so the two must change together.
  const int w = 128, h = 72, left = 16, top = 10, right = 112, bottom = 62;
  // In an ImageSpec the width, height, x and y describe the data window; the full_ fields describe
  // the display window.
  OIIO::ImageSpec spec(right - left, bottom - top, 4, OIIO::TypeDesc::HALF);
  spec.x = left;
  spec.y = top;
  spec.full_width = w;
  spec.full_height = h;
  spec.channelnames = {"R", "G", "B", "A"};
  spec.alpha_channel = 3;
  std::vector<float> pixels(static_cast<size_t>(spec.width) * spec.height * 4);
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // Measured from the pixel's centre in display coordinates, so disc_x means the same wherever
      // the data window lies.
      const double d = std::hypot(x + 0.5 - disc_x, y + 0.5 - h / 2.0);
      // Full cover up to 13.5 pixels from the centre, none from 14.5 on, and half at 14, which
      // gives the disc a soft edge one pixel wide.
      const float cover = static_cast<float>(std::clamp(14.5 - d, 0.0, 1.0));
      float* p = &pixels[(static_cast<size_t>(y - top) * spec.width + (x - left)) * 4];
      // At full cover red reaches 3.98 and the other two channels 1.98, both above 1.0, as a
      // highlight in a float plate can be.
      p[0] = 0.18f + cover * 3.8f;
      p[1] = p[2] = 0.18f + cover * 1.8f;
      // Stored pixels are fully opaque, so alpha found outside the window in a render was put
      // there by the render.
      p[3] = 1.0f;
    }
  }
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out && out->open(path.string(), spec)) << OIIO::geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// The disc's centre moves through 40, 50 and 60, so its outer edge stays between columns 25.5 and
// 74.5, well inside the window. Nothing in the plates gives a reason for alpha outside it.
TEST_F(Velltrace, MotionBlendingLeavesNothingOutsideAPlatesDataWindow) {
  for (int k = 0; k < 3; ++k) {
    WritePlate(work_ / ("plate_100" + std::to_string(k) + ".exr"), 40 + 10 * k);
  }
  for (const char* depth : {"8", "16", "32"}) {
    const std::string ext = std::string(depth) == "32" ? ".exr" : ".png";
    const std::string out = std::string("out_") + depth + "/f_####" + ext;
    // A 180-degree shutter with a phase of -90 is open from a quarter frame before each frame to a
    // quarter after. Samples therefore fall between plates, where motion blending has to build the
    // picture.
    const Result r = Run({"render",
                          "--layer-sequence",
                          "plate_####.exr",
                          "--layer-start",
                          "file",
                          "--frames",
                          "1000-1002",
                          "--samples",
                          "16",
                          "--depth",
                          depth,
                          "--override",
                          "off",
                          "--comp-shutter-angle",
                          "180",
                          "--comp-shutter-phase",
                          "-90",
                          "--layer-blend",
                          "motion",
                          "--output",
                          out,
                          "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 0; k < 3; ++k) {
      const vcli::Image im =
          ImageFile(work_ / (std::string("out_") + depth + "/f_100" + std::to_string(k) + ext));
      // An EXR stores only the picture's bounds, placed by its data window.
      ASSERT_GE(im.left, 0);
      ASSERT_GE(im.top, 0);
      ASSERT_LE(im.left + im.width, 128);
      ASSERT_LE(im.top + im.height, 72);
      int outside = 0;
      for (int y = 0; y < im.height; ++y) {
        for (int x = 0; x < im.width; ++x) {
          // Converts to display coordinates before testing against the window: column 0 of a file
          // whose data starts at 16 is column 16 of the picture.
          const int64_t fx = x + im.left, fy = y + im.top;
          if (fx >= 16 && fx < 112 && fy >= 10 && fy < 62) continue;
          const size_t a = (static_cast<size_t>(y) * im.width + x) * 4 + 3;
          // The values keep the scale of their type, since the test is only whether alpha is
          // exactly zero.
          const double alpha = im.type == vcli::SampleType::kU8    ? im.u8[a]
                               : im.type == vcli::SampleType::kU16 ? im.u16[a]
                                                                   : im.f32[a];
          outside += alpha != 0;
        }
      }
      // Stray pixels are counted and reported once per frame, so a failure gives their number
      // instead of a message for each.
      EXPECT_EQ(outside, 0) << "depth " << depth << ", frame " << 1000 + k;
    }
  }
}

}  // namespace
}  // namespace vcli_test
