// Movies written and read back through FFmpeg: lossless codecs exactly,
// H.264 closely, a file whole or absent, and hostile files refused.
#include "media/movie.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace vcli {
namespace {

namespace fs = std::filesystem;
using vhost::Depth;

class MovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velltrace_movie_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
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
  std::mt19937 rng(seed);
  Image im;
  im.Allocate(w, h, SampleType::kF32);
  for (size_t i = 0; i < im.f32.size(); ++i) {
    const uint32_t r = rng();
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
      const SampleType type = depth == Depth::k8 ? SampleType::kU8 : SampleType::kU16;
      EXPECT_EQ(info.bits, depth == Depth::k8 ? 8 : 16);
      // Out of order, so that seeking back is exercised too.
      for (int64_t k : {0, 1, 4, 2, 3, 3, 0}) {
        Image got;
        ASSERT_TRUE(reader->Read(k, &got, &error)) << error;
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
        const double d = got.u8[i + c] / 255.0 - want.f32[i + c] * want.f32[i + 3];
        sum += d * d;
      }
    }
    const double psnr = -10 * std::log10(sum / (got.u8.size() / 4 * 3));
    EXPECT_GT(psnr, 38) << "frame " << k;
  }
  EXPECT_FALSE(MovieWriter::Create(Path("odd.mp4"), 63, 48, Depth::k8, 24000, 1000, &error));
  EXPECT_NE(error.find("even"), std::string::npos) << error;
}

TEST_F(MovieTest, AMovieIsWholeOrAbsent) {
  const vhost::World frame = NoiseWorld(16, 16, Depth::k8, 1);
  std::string error;
  const std::vector<std::string> kOnlyOld = {std::string("old.mkv")};
  // Left unfinished: nothing stays behind, and what was there is untouched.
  std::ofstream(Path("old.mkv")) << "before";
  {
    auto writer = MovieWriter::Create(Path("old.mkv"), 16, 16, Depth::k8, 24000, 1000, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->Add(frame, &error)) << error;
  }
  EXPECT_EQ(Files(), kOnlyOld);
  EXPECT_EQ(fs::file_size(Path("old.mkv")), 6u);
  // A disk that fills up: the write fails with the system's reason and
  // leaves nothing, not a movie cut short.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 20000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok = true;
  {
    auto writer = MovieWriter::Create(Path("full.mov"), 64, 64, Depth::k16, 24000, 1000, &error);
    ok = writer != nullptr;
    for (uint32_t k = 0; ok && k < 8; ++k)
      ok = writer->Add(NoiseWorld(64, 64, Depth::k16, k), &error);
    if (ok) ok = writer->Finish(true, &error);
  }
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
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<char> bytes(size);
      std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
      if (kind == 0) bytes.resize(size / 2);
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
        if (!reader->Read(k, &im, &error)) {
          EXPECT_FALSE(error.empty());
          break;
        }
        EXPECT_EQ(im.width, 40);
      }
    }
  }
}

}  // namespace
}  // namespace vcli
