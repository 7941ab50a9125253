// Movies written and read back through FFmpeg: lossless codecs exactly,
// H.264 closely, a file whole or absent, and hostile files refused; movies
// made by FFmpeg's own tools read as they play.
#include "media/movie.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "media/matroska_index.h"
#include "media/movie_common.h"
#include "media/parallel.h"
#include "tests/support/ffmpeg_tool.h"

extern "C" {
#include <libavutil/log.h>
}

namespace vcli {
namespace {

namespace fs = std::filesystem;
using vhost::Depth;

class MovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart. A folder of
    // the same name left by an earlier process is cleared first.
    dir_ = fs::temp_directory_path() /
           ("velltrace_movie_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Directory order is unspecified, so comparing this list with a fixed one is sound only while at
  // most one name is expected.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    return names;
  }
  fs::path dir_;
};

// Noise with every kind of alpha, at the world's depth.
vhost::World NoiseWorld(int w, int h, Depth depth, uint32_t seed) {
  // The same seed gives the same frame again, which lets a test make a frame anew to compare with
  // and not keep it.
  std::mt19937 rng(seed);
  Image im;
  im.Allocate(w, h, SampleType::kF32);
  for (size_t i = 0; i < im.f32.size(); ++i) {
    const uint32_t r = rng();
    // Every fourth sample is alpha, and about a third of those are forced to 0; the rest spread
    // over 0..1 with both ends included, as 65535 / 65535 = 1. Colour under zero alpha stays
    // random, so losing it would show.
    im.f32[i] = (i % 4 == 3 && r % 3 == 0) ? 0.0f : (r % 65536) / 65535.0f;
  }
  vhost::World world(w, h, depth);
  ImageToWorld(im, world);
  return world;
}

// A smooth picture H.264 keeps well.
vhost::World SmoothWorld(int w, int h, uint32_t phase) {
  Image im;
  im.Allocate(w, h, SampleType::kF32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float* p = &im.f32[(static_cast<size_t>(y) * w + x) * 4];
      // Both waves stay within 0.1 to 0.9. Only red moves with `phase`; green depends on the row
      // alone.
      p[0] = 0.5f + 0.4f * std::sin((x + phase) * 0.05f);
      p[1] = 0.5f + 0.4f * std::cos(y * 0.07f);
      p[2] = 0.5f;
      p[3] = x < w / 2 ? 1.0f : 0.5f;  // half of it flattened over black
    }
  }
  vhost::World world(w, h, Depth::k8);
  ImageToWorld(im, world);
  return world;
}

// Needs at least one frame, as size and depth come from the first. The rate is scale / duration,
// so 24000 and 1001 mean 23.976 frames a second. If an Add fails the writer is destroyed without
// Finish, and no movie takes the name.
bool Write(const std::string& path, const std::vector<vhost::World>& frames, uint32_t scale,
           int32_t duration, std::string* error) {
  auto writer = MovieWriter::Create(path, frames[0].width(), frames[0].height(), frames[0].depth(),
                                    scale, duration, error);
  if (!writer) return false;
  for (const vhost::World& f : frames) {
    if (!writer->Add(f, error)) return false;
  }
  return writer->Finish(true, error);
}

TEST_F(MovieTest, LosslessMoviesDecodeToExactlyTheFramesOfTheImageRoute) {
  for (const char* ext : {"mkv", "mov"}) {
    for (Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
      std::vector<vhost::World> frames;
      // An odd size, which these two containers must accept although the mp4 writer refuses it.
      for (uint32_t k = 0; k < 5; ++k) frames.push_back(NoiseWorld(33, 17, depth, k));
      const std::string path = Path(std::string("clip.") + ext);
      std::string error;
      ASSERT_TRUE(Write(path, frames, 24000, 1001, &error)) << error;
      auto reader = MovieReader::Open(path, &error);
      ASSERT_TRUE(reader) << error;
      const MovieInfo& info = reader->info();
      EXPECT_EQ(info.width, 33);
      EXPECT_EQ(info.height, 17);
      EXPECT_EQ(info.frames, 5) << ext;
      EXPECT_EQ(info.rate.num, 24000) << ext;
      EXPECT_EQ(info.rate.den, 1001) << ext;
      EXPECT_TRUE(info.alpha);
      // Movies from 32-bit worlds hold 16 bits, so they are compared with the frame converted to
      // 16 bits and not with its floats.
      const SampleType type = depth == Depth::k8 ? SampleType::kU8 : SampleType::kU16;
      EXPECT_EQ(info.bits, depth == Depth::k8 ? 8 : 16);
      // Out of order, so that seeking back is exercised too.
      for (int64_t k : {0, 1, 4, 2, 3, 3, 0}) {
        Image got;
        ASSERT_TRUE(reader->Read(k, &got, &error)) << error;
        // The expected picture comes from the world directly, through the conversion used for
        // still images, so movie and image output of a frame must agree in each bit.
        const Image want = WorldToImage(frames[static_cast<size_t>(k)], type);
        ASSERT_EQ(got.type, want.type);
        EXPECT_TRUE(got.u8 == want.u8 && got.u16 == want.u16)
            << ext << " depth " << static_cast<int>(depth) << " frame " << k;
      }
    }
  }
}

TEST_F(MovieTest, H264PreviewIsFlattenedOverBlackAtTheExactRate) {
  std::vector<vhost::World> frames;
  // Each frame is shifted 3 pixels from the one before, so reading the wrong frame costs more than
  // compression does.
  for (uint32_t k = 0; k < 12; ++k) frames.push_back(SmoothWorld(64, 48, k * 3));
  const std::string path = Path("preview.mp4");
  std::string error;
  ASSERT_TRUE(Write(path, frames, 30000, 1001, &error)) << error;
  auto reader = MovieReader::Open(path, &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->info().frames, 12);
  EXPECT_EQ(reader->info().rate.num, 30000);
  EXPECT_EQ(reader->info().rate.den, 1001);
  EXPECT_FALSE(reader->info().alpha);
  for (int64_t k : {0, 7, 11}) {
    Image got;
    ASSERT_TRUE(reader->Read(k, &got, &error)) << error;
    const Image want = WorldToImage(frames[static_cast<size_t>(k)], SampleType::kF32);
    double sum = 0;
    for (size_t i = 0; i < got.u8.size(); i += 4) {
      EXPECT_EQ(got.u8[i + 3], 255);
      for (int c = 0; c < 3; ++c) {
        // What is expected is colour times alpha, that is, the picture over black: a sample of 0.5
        // under alpha 0.5 should read about 0.25, or 64 of 255.
        const double d = got.u8[i + c] / 255.0 - want.f32[i + c] * want.f32[i + 3];
        sum += d * d;
      }
    }
    // The sum is divided by the number of colour samples, 64 * 48 * 3 = 9216, leaving alpha out.
    // 38 dB is a root mean square error of about 0.0126, some 3 steps of 255.
    const double psnr = -10 * std::log10(sum / (got.u8.size() / 4 * 3));
    EXPECT_GT(psnr, 38) << "frame " << k;
  }
  // A width of 63 is refused in Create, before a frame is made, and the message must say that the
  // size has to be even.
  EXPECT_FALSE(MovieWriter::Create(Path("odd.mp4"), 63, 48, Depth::k8, 24000, 1000, &error));
  EXPECT_NE(error.find("even"), std::string::npos) << error;
}

TEST(MovieSettingsTest, WhatTheEncoderRefusesIsKnownBeforeAnyFrame) {
  MovieSettings big;
  // 16384 is just above the limit of 16255 the message states, and all three containers are
  // expected to give the same limit.
  big.width = big.height = 16384;
  for (const char* ext : {"mkv", "mov", "mp4"}) {
    const std::string problem = MovieOutputProblem(ext, big);
    EXPECT_NE(problem.find("at most 16255x16255"), std::string::npos) << ext << ": " << problem;
    // An empty string means there is nothing against these settings.
    EXPECT_EQ(MovieOutputProblem(ext, MovieSettings{64, 48}), "") << ext;
  }
  // FFmpeg's reasons that only its log gives are kept for the message, and
  // only while asked for.
  QuietFfmpegLog();
  // Logged while no LogCapture exists, so it must not turn up in the text collected below.
  av_log(nullptr, AV_LOG_ERROR, "unheard\n");
  {
    // Collects for as long as the object lives. Errors are kept formatted, without their newline
    // and joined by "; ", while the warning between them is left out.
    const LogCapture log;
    av_log(nullptr, AV_LOG_ERROR, "level %d too high\n", 7);
    av_log(nullptr, AV_LOG_WARNING, "a warning\n");
    av_log(nullptr, AV_LOG_ERROR, "second\n");
    EXPECT_EQ(log.text(), "level 7 too high; second");
  }
}

// Where `box` first appears in a file, or npos.
size_t BoxAt(const std::string& path, const char* box) {
  // Reads the whole file and searches its bytes for the box's four letters, without parsing the
  // boxes.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(box);
}

TEST_F(MovieTest, MoviesSayTheirColoursAndQuickTimeIndexesComeFirst) {
  const struct {
    const char* name;
    bool srgb;
    const char* colours;  // range, matrix, transfer, primaries as ffprobe names them
  } cases[] = {
      {"rgb.mkv", true, "pc,gbr,iec61966-2-1,bt709"},
      {"rgb.mov", true, "pc,gbr,iec61966-2-1,bt709"},
      {"yuv.mp4", true, "tv,bt709,bt709,bt709"},
      // Another output space: no primaries or transfer are claimed.
      {"other.mkv", false, "pc,gbr,unknown,unknown"},
  };
  for (const auto& c : cases) {
    // Only width and height are named; the other settings keep their defaults.
    MovieSettings settings{64, 48};
    settings.srgb = c.srgb;
    std::string error;
    auto writer = MovieWriter::Create(Path(c.name), settings, &error);
    ASSERT_TRUE(writer) << error;
    for (uint32_t k = 0; k < 12; ++k) ASSERT_TRUE(writer->Add(SmoothWorld(64, 48, k), &error));
    ASSERT_TRUE(writer->Finish(true, &error)) << error;
    std::string probed;
    // ffprobe is run in dir_ and prints the four values as one line, separated by commas and ended
    // by a newline, which is why "\n" is added in the comparison.
    ASSERT_TRUE(vcli_test::Shell(dir_,
                                 std::string("ffprobe -v error -show_entries stream=color_range,"
                                             "color_space,color_transfer,color_primaries "
                                             "-of csv=p=0 ") +
                                     c.name,
                                 &probed));
    EXPECT_EQ(probed, std::string(c.colours) + "\n") << c.name;
    if (fs::path(c.name).extension() != ".mkv") {
      // With moov in front a player knows the frames before it has the data. A missing moov would
      // give npos, the largest size_t, and fail the comparison.
      EXPECT_LT(BoxAt(Path(c.name), "moov"), BoxAt(Path(c.name), "mdat")) << c.name;
    }
    auto reader = MovieReader::Open(Path(c.name), &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->info().frames, 12) << c.name;
    Image got;
    // The last frame is read too, so the index is shown to point at the right data and not only to
    // give the right count.
    EXPECT_TRUE(reader->Read(11, &got, &error)) << error;
  }
}

TEST_F(MovieTest, AMovieIsWholeOrAbsent) {
  const vhost::World frame = NoiseWorld(16, 16, Depth::k8, 1);
  std::string error;
  const std::vector<std::string> kOnlyOld = {std::string("old.mkv")};
  // Left unfinished: nothing stays behind, and what was there is untouched.
  std::ofstream(Path("old.mkv")) << "before";
  {
    // The writer goes out of scope without Finish. Its destructor has to remove what was written
    // so far, and the old file must not be touched before Finish.
    auto writer = MovieWriter::Create(Path("old.mkv"), 16, 16, Depth::k8, 24000, 1000, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->Add(frame, &error)) << error;
  }
  EXPECT_EQ(Files(), kOnlyOld);
  // Six bytes, the length of "before".
  EXPECT_EQ(fs::file_size(Path("old.mkv")), 6u);
  // A disk that fills up: the write fails with the system's reason and
  // leaves nothing, not a movie cut short.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
  // fails with EFBIG, and its text is the "File too large" looked for below.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. Eight raw frames
  // are 64 * 64 * 4 * 2 * 8 = 262144 bytes of noise, which hardly compresses, so 20000 is reached
  // well before the end.
  small.rlim_cur = 20000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Results are gathered in a flag and not with ASSERT, which could leave the test while the limit
  // still holds for the whole process.
  bool ok = true;
  {
    auto writer = MovieWriter::Create(Path("full.mov"), 64, 64, Depth::k16, 24000, 1000, &error);
    ok = writer != nullptr;
    for (uint32_t k = 0; ok && k < 8; ++k)
      ok = writer->Add(NoiseWorld(64, 64, Depth::k16, k), &error);
    if (ok) ok = writer->Finish(true, &error);
  }
  // Put back before the expectations and before any other file is written.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  EXPECT_EQ(Files(), kOnlyOld);
}

TEST_F(MovieTest, HostileFilesAreRefusedWithAReason) {
  std::string error;
  std::ofstream(Path("text.mov")) << "not a movie at all";
  std::ofstream(Path("empty.mkv"));
  fs::create_directories(Path("folder.mov"));
  // Opening a pipe for reading waits for a writer, so the reader has to see what kind of file it
  // is before it opens it in the ordinary way.
  ASSERT_EQ(mkfifo(Path("pipe.mov").c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {Path("text.mov"), "cannot read"},
      {Path("empty.mkv"), "cannot read"},
      {Path("folder.mov"), "not a file"},
      {Path("pipe.mov"), "not a file"},  // refused, not waited on
      {Path("missing.mov"), "No such file"},
      // A name is a file name, never one of FFmpeg's protocols.
      {"concat:" + Path("text.mov"), "No such file"},
      {"pipe:0", "No such file"},
  };
  for (const auto& c : cases) {
    // Cleared so that a refusal without a message cannot pass on the text of the case before.
    error.clear();
    EXPECT_FALSE(MovieReader::Open(c.path, &error)) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
  }
}

TEST_F(MovieTest, ACutMovieFailsCleanly) {
  std::vector<vhost::World> frames;
  for (uint32_t k = 0; k < 6; ++k) frames.push_back(NoiseWorld(40, 30, Depth::k8, k));
  for (const char* ext : {"mkv", "mov"}) {
    const std::string path = Path(std::string("cut.") + ext);
    std::string error;
    ASSERT_TRUE(Write(path, frames, 24000, 1000, &error)) << error;
    // Half the file, then the same with its second half overwritten by noise.
    const uintmax_t size = fs::file_size(path);
    // The first round drops the second half; the second keeps the length and fills that half with
    // noise. A QuickTime file has its index in front, so it may still open and list frames whose
    // data is gone or ruined.
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<char> bytes(size);
      std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
      if (kind == 0) bytes.resize(size / 2);
      // A fixed seed, so a failure comes back with the same bytes on the next run.
      std::mt19937 rng(7);
      if (kind == 1)
        for (size_t i = size / 2; i < size; ++i) bytes[i] = static_cast<char>(rng());
      const std::string broken = Path(std::string("broken.") + ext);
      std::ofstream(broken, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      auto reader = MovieReader::Open(broken, &error);
      if (!reader) continue;  // refused at the start: fine
      // Whatever it claims to hold reads or fails with a message, never crashes.
      for (int64_t k = 0; k < reader->info().frames; ++k) {
        Image im;
        // A frame that cannot be read ends the loop, but it must come with a reason.
        if (!reader->Read(k, &im, &error)) {
          EXPECT_FALSE(error.empty());
          break;
        }
        // A frame that does decode must still have the width the movie was written with.
        EXPECT_EQ(im.width, 40);
      }
    }
  }
}

// The gray level of a frame read as RGBA (the ramps are gray: R is the luma).
int Level(const Image& image) {
  // Dividing by 257 maps 16 bits onto 8 exactly at both ends, since 65535 / 257 = 255. One sample
  // is enough, as a frame of the ramp has the same gray all over.
  return image.type == SampleType::kU8 ? image.u8[0] : image.u16[0] / 257;
}

using vcli_test::Ffmpeg;
using vcli_test::FfmpegGrayFrames;
using vcli_test::FfprobeTimes;
using vcli_test::GrayRamp;

TEST_F(MovieTest, ACopyTrimmedByStreamCopyStartsAtItsFirstShownFrame) {
  // Cut at 1.1 s without re-encoding: the file keeps the frames from the key
  // frame at 1 s and an edit list hides the three before 1.125 s.
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "24", 4) + " -c:v libx264 -g 24 in.mp4"));
  for (const char* name : {"cut.mp4", "cut.mov"}) {
    ASSERT_TRUE(Ffmpeg(dir_, std::string("-ss 1.1 -i in.mp4 -c copy ") + name));
    // What FFmpeg itself shows is the reference, so the edit list is judged by how a player
    // applies it.
    const std::vector<int> shown = FfmpegGrayFrames(dir_, name, 32, 16);
    // The source has 4 * 24 = 96 frames. 1.1 s is 26.4 frames, so the first one shown is 27, at
    // 1.125 s, and 96 - 27 = 69 remain.
    ASSERT_EQ(shown.size(), 69u) << name;
    std::string error;
    auto reader = MovieReader::Open(Path(name), &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->info().frames, 69) << name;
    EXPECT_TRUE(reader->info().even) << name;
    // Times count from the first frame shown, not from the hidden key frame.
    EXPECT_EQ(reader->info().starts.front(), 0);
    // Includes the last frame and jumps back to early ones. After such a jump the hidden frames
    // have to be decoded again but not counted.
    for (int64_t k : {0, 1, 40, 68, 2, 0}) {
      Image got;
      ASSERT_TRUE(reader->Read(k, &got, &error)) << error;
      EXPECT_NEAR(Level(got), shown[static_cast<size_t>(k)], 1) << name << " frame " << k;
    }
  }
}

TEST_F(MovieTest, EachFrameKeepsItsOwnPresentationTime) {
  // 48 frames at 1/48 s, then 48 at 1/24 s; and a steady 24 fps file whose
  // container rounds times to the millisecond.
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "48", 1) + " " + GrayRamp("32x16", "24", 2, 112) +
                               " -filter_complex '[0][1]concat=n=2:v=1' -fps_mode passthrough"
                               " -c:v libx264 -bf 0 -g 12 uneven.mp4"));
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "24", 2) + " -c:v ffv1 even.mkv"));
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "30000/1001", 2) + " -c:v ffv1 ntsc.mkv"));
  // At 30000/1001 a frame lasts 33.37 ms, so stored times run 0, 33, 67, 100 with steps of 33, 34
  // and 33. The movie must still count as even, while the real change of rate in uneven.mp4 must
  // not be taken for rounding.
  const struct {
    const char* name;
    bool even;
  } cases[] = {{"uneven.mp4", false}, {"even.mkv", true}, {"ntsc.mkv", true}};
  for (const auto& c : cases) {
    std::string error;
    auto reader = MovieReader::Open(Path(c.name), &error);
    ASSERT_TRUE(reader) << error;
    const MovieInfo& info = reader->info();
    EXPECT_EQ(info.even, c.even) << c.name;
    const std::vector<double> times = FfprobeTimes(dir_, c.name);
    // ASSERT, because the loop indexes `starts` by the length of `times`.
    ASSERT_EQ(info.starts.size(), times.size()) << c.name;
    for (size_t k = 0; k < times.size(); ++k) {
      // Ticks times num / den give seconds: at a time base of 1/1000, a start of 42 is 0.042 s.
      // ffprobe's times are taken relative to its first, as `starts` begins at 0.
      const double at =
          static_cast<double>(info.starts[k]) * info.time_base.num / info.time_base.den;
      ASSERT_NEAR(at, times[k] - times[0], 1e-9) << c.name << " frame " << k;
    }
    // The end lies beyond the last start, because the last frame is shown for some time as well.
    EXPECT_GT(info.end, info.starts.back());
  }
}

TEST_F(MovieTest, OnlyMovieContainersAreOpenedWhateverTheName) {
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "24", 1) + " -c:v ffv1 real.mkv"));
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "24", 0.1) + " -frames:v 1 still.png"));
  // FFmpeg recognises files by their content, so it opens this one as a picture in spite of its
  // name.
  fs::copy_file(Path("still.png"), Path("still.mov"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // Concat scripts open the files they name: another movie, or a pipe that
  // would be waited on for ever.
  std::ofstream(Path("other.mov")) << "ffconcat version 1.0\nfile real.mkv\n";
  std::ofstream(Path("waits.mkv")) << "ffconcat version 1.0\nfile fifo\n";
  const struct {
    const char* name;
    const char* says;
  } cases[] = {
      {"other.mov", "(concat), not a movie"},
      {"waits.mkv", "(concat), not a movie"},
      {"still.mov", "not a movie"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(MovieReader::Open(Path(c.name), &error)) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.name), std::string::npos) << error;
  }
  std::string error;
  // The file named by the script opens by itself, which shows that the refusals above are not of
  // everything.
  EXPECT_TRUE(MovieReader::Open(Path("real.mkv"), &error)) << error;
}

// Flips `bits` in the middle of frame `k`'s packet, found with ffprobe.
void DamageFrame(const fs::path& dir, const std::string& name, int k, int bytes = 1,
                 int bits = 0x10) {
  std::string text;
  // ASSERT in a helper returns from the helper only, so the calling test goes on after a failure
  // here.
  ASSERT_TRUE(vcli_test::Shell(
      dir, "ffprobe -v error -show_entries packet=pos,size -of csv=p=0:nk=1 " + name, &text));
  std::istringstream lines(text);
  std::string line;
  // Packets are listed in the order they are stored, so packet k is frame k only when the encoder
  // did not reorder frames.
  for (int i = 0; i <= k; ++i) ASSERT_TRUE(std::getline(lines, line));
  const size_t comma = line.find(',');
  // ffprobe prints the fields in its own order, size before pos, whatever order they were asked
  // in: "1200,5000" is 1200 bytes at offset 5000, and the damage then begins at 5000 + 600 = 5600.
  const long size = std::stol(line.substr(0, comma)), pos = std::stol(line.substr(comma + 1));
  std::fstream file(dir / name, std::ios::in | std::ios::out | std::ios::binary);
  for (long at = pos + size / 2; at < pos + size / 2 + bytes; ++at) {
    // A file stream needs a seek between reading and writing, and get() has moved the position on
    // by one, so the place is set again before put().
    file.seekg(at);
    // XOR with a mask other than zero changes the byte whatever it was, so the damage is certain.
    const char c = static_cast<char>(file.get() ^ bits);
    file.seekp(at);
    file.put(c);
  }
}

TEST_F(MovieTest, ADamagedFrameFailsWhereItIsShown) {
  std::vector<vhost::World> frames;
  for (uint32_t k = 0; k < 6; ++k) frames.push_back(NoiseWorld(64, 48, Depth::k8, k));
  std::string error;
  ASSERT_TRUE(Write(Path("clip.mkv"), frames, 24000, 1000, &error)) << error;
  // A single bit in the middle of the packet, small enough that a decoder could pass it over in
  // silence.
  DamageFrame(dir_, "clip.mkv", 3);
  auto reader = MovieReader::Open(Path("clip.mkv"), &error);
  ASSERT_TRUE(reader) << error;
  // The frames around it read whole, in either direction.
  for (int64_t k : {0, 1, 2, 3, 4, 5, 3, 2}) {
    Image got;
    error.clear();
    const bool ok = reader->Read(k, &got, &error);
    // Only frame 3 may fail, and it must do so on both visits. Frames 4 and 5 after it must read,
    // so one bad frame does not put the reader out of use.
    EXPECT_EQ(ok, k != 3) << "frame " << k << ": " << error;
    if (k == 3) {
      EXPECT_NE(error.find("frame 3 of " + Path("clip.mkv") + " is damaged"), std::string::npos)
          << error;
    } else if (ok) {
      // The neighbours are compared exactly, since the codec is lossless and the damage must not
      // spread into them.
      EXPECT_TRUE(got.u8 == WorldToImage(frames[static_cast<size_t>(k)], SampleType::kU8).u8);
    }
  }
}

TEST_F(MovieTest, AFrameTheDecoderConcealsFails) {
  // H.264 without reordering, so that packet 5 is frame 5.
  ASSERT_TRUE(Ffmpeg(dir_, "-f lavfi -i testsrc2=s=320x240:r=24:d=1 -c:v libx264 -bf 0 clip.mp4"));
  // Twenty bytes are inverted, enough for the decoder to notice. H.264 decoders may then patch the
  // picture from others and still hand it out, which the reader must report as a failure.
  DamageFrame(dir_, "clip.mp4", 5, 20, 0xff);
  std::string error;
  auto reader = MovieReader::Open(Path("clip.mp4"), &error);
  ASSERT_TRUE(reader) << error;
  Image got;
  // Frame 4 comes before the damage and does not depend on it.
  EXPECT_TRUE(reader->Read(4, &got, &error)) << error;
  EXPECT_FALSE(reader->Read(5, &got, &error));
  EXPECT_NE(error.find("frame 5 of " + Path("clip.mp4") + " is damaged"), std::string::npos)
      << error;
}

TEST_F(MovieTest, APictureTooLargeToDecodeIsNamedByItsSize) {
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("16x16", "24", 0.5) + " -c:v rawvideo -pix_fmt rgb24 raw.mov"));
  // The same header claiming 16384 x 16384 pixels, in its sample description.
  std::ifstream in(Path("raw.mov"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "stsd" is followed by 4 bytes of version and flags and 4 of entry count. With the name's own 4
  // that makes 12 to the first entry, which starts with its size; the codec's name comes 4 bytes
  // later and is checked next.
  const size_t entry = bytes.find("stsd") + 12;  // the first sample entry
  ASSERT_EQ(bytes.substr(entry + 4, 4), "raw ");
  // Width and height are 16-bit big-endian numbers at 32 and 34 from the start of the entry. The
  // bytes 0x40 0x00 make 0x4000 = 16384.
  for (size_t at : {entry + 32, entry + 34}) {
    bytes[at] = 0x40;
    bytes[at + 1] = 0x00;
  }
  std::ofstream(Path("huge.mov"), std::ios::binary) << bytes;
  std::string error;
  // Must fail in Open, from the size alone, before memory for such a picture is asked for.
  EXPECT_FALSE(MovieReader::Open(Path("huge.mov"), &error));
  EXPECT_NE(error.find("huge.mov is 16384x16384"), std::string::npos) << error;
}

TEST_F(MovieTest, TurnedMoviesAreShownUprightAsPlayersShowThem) {
  ASSERT_TRUE(Ffmpeg(dir_,
                     "-f lavfi -i testsrc=s=64x48:r=24:d=0.5 -c:v libx264 -qp 0 "
                     "-pix_fmt yuv444p plain.mp4"));
  for (int rotate : {0, 90, 180, 270}) {
    const std::string name = "turned" + std::to_string(rotate) + ".mp4";
    // Stream copy leaves the coded pictures as they are and only records the turn, so turning them
    // is up to whoever shows the movie.
    ASSERT_TRUE(Ffmpeg(
        dir_, "-i plain.mp4 -c copy -metadata:s:v rotate=" + std::to_string(rotate) + " " + name));
    std::string shown;
    // The ffmpeg tool applies the recorded turn by default, which makes its raw RGBA output the
    // upright picture to compare with.
    ASSERT_TRUE(vcli_test::Shell(
        dir_, "ffmpeg -nostdin -v error -i " + name + " -frames:v 1 -f rawvideo -pix_fmt rgba -",
        &shown));
    std::string error;
    auto reader = MovieReader::Open(Path(name), &error);
    ASSERT_TRUE(reader) << error;
    // True for 90 and 270, where width and height change places; 0 and 180 keep 64 x 48.
    const bool sideways = rotate % 180 != 0;
    EXPECT_EQ(reader->info().width, sideways ? 48 : 64) << rotate;
    EXPECT_EQ(reader->info().height, sideways ? 64 : 48) << rotate;
    Image got;
    ASSERT_TRUE(reader->Read(0, &got, &error)) << error;
    ASSERT_EQ(got.u8.size(), shown.size()) << rotate;
    int worst = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
      // The text holds plain chars, which may be signed: without the cast a byte of 200 could
      // count as -56. Only the largest difference is kept, to give one message and not thousands.
      worst = std::max(worst, std::abs(got.u8[i] - static_cast<unsigned char>(shown[i])));
    }
    EXPECT_LE(worst, 2) << "turned " << rotate;
  }
  // Pixels 4/3 wide are 3/4 wide once turned on their side; shown square,
  // the turned picture is 48 x 4/3 = 64 tall by 36 x 3/4 = 27 wide.
  ASSERT_TRUE(Ffmpeg(dir_,
                     "-f lavfi -i testsrc=s=48x36:r=24:d=0.25 -vf setsar=4/3 -c:v libx264 "
                     "flat.mp4"));
  ASSERT_TRUE(Ffmpeg(dir_, "-i flat.mp4 -c copy -metadata:s:v rotate=90 wide.mp4"));
  std::string error;
  auto wide = MovieReader::Open(Path("wide.mp4"), &error);
  ASSERT_TRUE(wide) << error;
  EXPECT_EQ(wide->info().pixel_aspect.num, 3);
  EXPECT_EQ(wide->info().pixel_aspect.den, 4);
  // Changes the size the reader reports and the size of the pictures it returns, so it comes
  // before Read.
  wide->ShowSquarePixels();
  // Turned, the picture is 36 x 48 with pixels 3/4 as wide as they are high. The width becomes 36
  // * 3/4 = 27 and the height stays 48.
  EXPECT_EQ(wide->info().width, 27);
  EXPECT_EQ(wide->info().height, 48);
  Image got;
  ASSERT_TRUE(wide->Read(1, &got, &error)) << error;
  EXPECT_EQ(got.width, 27);
  EXPECT_EQ(got.height, 48);
  // Interlaced footage is said to be so.
  ASSERT_TRUE(Ffmpeg(dir_,
                     "-f lavfi -i testsrc=s=64x48:r=24:d=0.5 -c:v libx264 "
                     "-flags +ildct+ilme -x264opts tff=1 fields.mp4"));
  // plain.mp4 has the same source and rate but is encoded without the interlacing flags, so the
  // two together show that the answer depends on the footage.
  auto fields = MovieReader::Open(Path("fields.mp4"), &error);
  auto plain = MovieReader::Open(Path("plain.mp4"), &error);
  ASSERT_TRUE(fields && plain) << error;
  EXPECT_TRUE(fields->info().interlaced);
  EXPECT_FALSE(plain->info().interlaced);
}

TEST_F(MovieTest, Vp9AlphaInWebmIsRead) {
  std::string encoders;
  ASSERT_TRUE(vcli_test::Shell(dir_, "ffmpeg -hide_banner -encoders", &encoders));
  // libvpx is an optional part of FFmpeg, so a build without it skips the test and does not fail
  // it.
  if (encoders.find("libvpx-vp9") == std::string::npos) {
    GTEST_SKIP() << "this FFmpeg has no libvpx-vp9 encoder to make the movie";
  }
  // Half at alpha 128, half clear, in the side stream WebM keeps beside VP9.
  ASSERT_TRUE(Ffmpeg(dir_,
                     "-f lavfi -i \"color=gray:s=64x48:r=24:d=0.5,format=yuva420p,"
                     "geq=lum=100:cb=128:cr=128:a='if(lt(X,32),128,0)'\" -c:v libvpx-vp9 "
                     "-pix_fmt yuva420p alpha.webm"));
  std::string shown;
  // The decoder is named before the input because FFmpeg's own VP9 decoder, its default choice,
  // leaves the alpha stream out.
  ASSERT_TRUE(vcli_test::Shell(dir_,
                               "ffmpeg -nostdin -v error -c:v libvpx-vp9 -i alpha.webm "
                               "-frames:v 1 -f rawvideo -pix_fmt rgba -",
                               &shown));
  std::string error;
  auto reader = MovieReader::Open(Path("alpha.webm"), &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_TRUE(reader->info().alpha);
  // Half a second at 24 frames a second.
  EXPECT_EQ(reader->info().frames, 12);
  Image got;
  ASSERT_TRUE(reader->Read(0, &got, &error)) << error;
  ASSERT_EQ(got.u8.size(), shown.size());
  EXPECT_NEAR(got.u8[3], 128, 2);
  // The pixel at row 20, column 48 lies in the clear half, as 48 is not below 32. The first pixel,
  // checked before it, lies in the half with alpha 128.
  EXPECT_EQ(got.u8[(20 * 64 + 48) * 4 + 3], 0);
  int worst = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    worst = std::max(worst, std::abs(got.u8[i] - static_cast<unsigned char>(shown[i])));
  }
  EXPECT_LE(worst, 2);
}

TEST_F(MovieTest, AFileCutShortStatesMoreThanItHolds) {
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "24", 4) + " -c:v ffv1 whole.mkv"));
  const uintmax_t size = fs::file_size(Path("whole.mkv"));
  fs::copy_file(Path("whole.mkv"), Path("cut.mkv"));
  // Keeps 55 / 96 of the bytes of a movie of 96 frames, so roughly 55 frames or 2.3 s remain. The
  // limits of 60 frames and 2500 ms below leave room for headers and for frames of unequal size.
  fs::resize_file(Path("cut.mkv"), size * 55 / 96);
  std::string error;
  auto whole = MovieReader::Open(Path("whole.mkv"), &error);
  auto cut = MovieReader::Open(Path("cut.mkv"), &error);
  ASSERT_TRUE(whole && cut) << error;
  // To the millisecond the container rounds times to.
  EXPECT_NEAR(whole->info().stated_end, whole->info().end, 1);
  EXPECT_EQ(whole->info().frames, 96);
  EXPECT_LT(cut->info().frames, 60);
  // The stated end is read from the header, which the cut does not reach, while `end` follows the
  // frames found. A difference between the two is how a caller can tell that the file is
  // incomplete.
  EXPECT_EQ(cut->info().stated_end, whole->info().stated_end);
  EXPECT_LT(cut->info().end, 2500);
}

// Bytes this process has read so far, by /proc/self/io.
long long BytesRead() {
  // rchar counts the bytes that read calls returned, including those served from the page cache,
  // so the result does not depend on whether the file was cached.
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  // Given when the counter cannot be read, as on a system without this file. The tests can tell it
  // from a real count because that is not negative.
  return -1;
}

TEST_F(MovieTest, OpeningAndReadingAFrameReadsTheIndexAndThatFrameOnly) {
  // QuickTime lists every frame in its sample tables, and Matroska's block
  // headers time each frame: nothing else need be read to count, time and
  // find them. On one thread, so that no decoder thread reads ahead and what
  // the process reads is this file's (a sanitizer's runtime reads files of
  // its own as threads start).
  UseThreads(1);
  for (const char* name : {"long.mov", "long.mkv"}) {
    const std::string path = Path(name);
    {
      std::string error;
      auto writer = MovieWriter::Create(path, 96, 96, Depth::k8, 24000, 1000, &error);
      ASSERT_TRUE(writer) << error;
      for (uint32_t k = 0; k < 400; ++k) {
        // Frame k is made from seed k % 7, so frame 200 can be made again from seed 200 % 7 = 4
        // and compared without keeping any frame.
        ASSERT_TRUE(writer->Add(NoiseWorld(96, 96, Depth::k8, k % 7), &error)) << error;
      }
      ASSERT_TRUE(writer->Finish(true, &error)) << error;
    }
    const long long size = static_cast<long long>(fs::file_size(path));
    // Taken once the movie is finished and its size known, so the bytes read meanwhile do not
    // count.
    const long long before = BytesRead();
    ASSERT_GE(before, 0);
    std::string error;
    auto reader = MovieReader::Open(path, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->info().frames, 400);
    Image got;
    ASSERT_TRUE(reader->Read(200, &got, &error)) << error;
    EXPECT_TRUE(got.u8 == WorldToImage(NoiseWorld(96, 96, Depth::k8, 200 % 7), SampleType::kU8).u8);
    // A frame is about 1/400 of the file.
    EXPECT_LT(BytesRead() - before, size / 4) << name << " of " << size;
  }
}

TEST_F(MovieTest, AMatroskaFilePaddedToGigabytesReadsOnlyItsSegment) {
  // Zeros after the segment its header sizes: a demuxer scanning them for an
  // element would read all 20 GB (a sparse file, which takes no disk).
  UseThreads(1);
  ASSERT_TRUE(Ffmpeg(dir_, "-f lavfi -i testsrc=s=64x48:r=24:d=0.5 -c:v ffv1 padded.mkv"));
  // Measured before the padding, as the limit at the end is set by the size of the real movie.
  const long long size = static_cast<long long>(fs::file_size(Path("padded.mkv")));
  fs::resize_file(Path("padded.mkv"), 20ull << 30);
  const long long before = BytesRead();
  std::string error;
  auto reader = MovieReader::Open(Path("padded.mkv"), &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->info().frames, 12);
  // The last frame lies closest to the padding, so a reader that looked past the end of the
  // segment for more would run into the zeros here.
  Image got;
  EXPECT_TRUE(reader->Read(11, &got, &error)) << error;
  // Four times the movie and 1 MiB allow for probing and repeated reads, and are still tiny beside
  // 20 GiB.
  EXPECT_LT(BytesRead() - before, 4 * size + (1 << 20));
}

// The video packets FFmpeg's demuxer gives: presentation time and duration.
std::vector<std::pair<int64_t, int64_t>> FfprobePackets(const fs::path& dir,
                                                        const std::string& name) {
  std::string text;
  // EXPECT and not ASSERT, because ASSERT can be used only in functions that return nothing. If
  // ffprobe fails the list comes back empty or short, and the caller's comparison of sizes fails.
  EXPECT_TRUE(vcli_test::Shell(dir,
                               "ffprobe -v error -select_streams v:0 -show_entries "
                               "packet=pts,duration -of csv=p=0 " +
                                   name,
                               &text));
  std::vector<std::pair<int64_t, int64_t>> packets;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || comma == 0) continue;  // side data's lines
    // A line "42,41" becomes time 42 and duration 41, in ticks of the stream's time base.
    packets.emplace_back(std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1)));
  }
  return packets;
}

TEST_F(MovieTest, MatroskaBlocksAreTimedFromTheirHeadersAsTheDemuxerTimesThem) {
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "24", 1) + " -c:v ffv1 ffv1.mkv"));
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "30000/1001", 1) + " -c:v libx264 -g 12 in.mp4"));
  ASSERT_TRUE(Ffmpeg(dir_, "-ss 0.5 -i in.mp4 -c copy reordered.mkv"));  // B-frames, cut
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "24", 1) +
                               " -c:v ffv1 -f matroska - | "
                               "ffmpeg -v error -f matroska -i - -c copy -f matroska pipe:1 > "
                               "streamed.mkv"));
  std::string encoders;
  ASSERT_TRUE(vcli_test::Shell(dir_, "ffmpeg -hide_banner -encoders", &encoders));
  const bool vp9 = encoders.find("libvpx-vp9") != std::string::npos;
  if (vp9) {
    // Block groups, for the alpha beside each block.
    ASSERT_TRUE(Ffmpeg(dir_,
                       "-f lavfi -i testsrc=s=32x16:r=24:d=0.5,format=yuva420p -c:v libvpx-vp9 "
                       "-pix_fmt yuva420p alpha.webm"));
  }
  ASSERT_TRUE(Ffmpeg(dir_, GrayRamp("32x16", "24", 2) + " -c:v ffv1 whole.mkv"));
  fs::copy_file(Path("whole.mkv"), Path("cut.mkv"));
  // A cut at two thirds of the bytes will most likely fall inside a block. The headers before it
  // must still be used, and the same blocks listed as the demuxer gives.
  fs::resize_file(Path("cut.mkv"), fs::file_size(Path("whole.mkv")) * 2 / 3);
  const struct {
    const char* name;
    bool read;  // from the headers, else left to the demuxer
  } cases[] = {{"ffv1.mkv", true},
               {"reordered.mkv", true},
               {"cut.mkv", true},
               {"alpha.webm", true},      // when made
               {"streamed.mkv", false}};  // of unknown size, written to a pipe
  for (const auto& c : cases) {
    // Passes over alpha.webm where there is no VP9 encoder; the other files were made under ASSERT
    // and exist.
    if (!fs::exists(Path(c.name))) continue;
    const int fd = ::open(Path(c.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<MatroskaBlock> blocks;
    // The result tells whether the headers could be used at all. False is a proper answer, after
    // which the times have to come from the demuxer, so it is compared with `read` and not simply
    // expected to be true.
    const bool read =
        MatroskaBlocks(fd, static_cast<int64_t>(fs::file_size(Path(c.name))), &blocks);
    ::close(fd);
    EXPECT_EQ(read, c.read) << c.name;
    if (!read) continue;
    const std::vector<std::pair<int64_t, int64_t>> packets = FfprobePackets(dir_, c.name);
    ASSERT_EQ(blocks.size(), packets.size()) << c.name;
    for (size_t k = 0; k < blocks.size(); ++k) {
      // Both lists are in the order of the file, not of display, so the times in reordered.mkv may
      // go down from one entry to the next and still have to agree place by place.
      EXPECT_EQ(blocks[k].time, packets[k].first) << c.name << " block " << k;
      EXPECT_EQ(blocks[k].duration, packets[k].second) << c.name << " block " << k;
    }
  }
}

}  // namespace
}  // namespace vcli
