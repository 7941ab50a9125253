// Source frames decoded once and ahead: each file once however many samples
// show it, a bounded window of frames in memory, errors kept with the frame
// they belong to, and frames lent to the effect that it never writes (the
// strict host checksums every sample world at check-in).
#include "layers/decode_ahead.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/thread_pool.h"
#include "layers/footage_layer.h"
#include "layers/sequence_layer.h"
#include "params/params.h"
#include "shell/main_entry.h"
#include "tests/support/effect_host.h"

namespace {

using vcli::DecodeAhead;
namespace fs = std::filesystem;

bool SavePng(const fs::path& path, int w, int h, const uint8_t* data) {
  auto out = OIIO::ImageOutput::create(path.string());
  OIIO::ImageSpec spec(w, h, 4, OIIO::TypeDesc::UINT8);
  spec.attribute("oiio:UnassociatedAlpha", 1);
  const bool ok =
      out && out->open(path.string(), spec) && out->write_image(OIIO::TypeDesc::UINT8, data);
  return out && out->close() && ok;
}

struct Counting {
  std::mutex mutex;
  std::map<int64_t, int> decoded;  // index -> times
  std::set<std::thread::id> threads;
};

DecodeAhead::Decode CountingDecode(Counting& c, int64_t failing = -1) {
  return [&c, failing](int64_t index, vhost::World* world, std::string* error) {
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      ++c.decoded[index];
      c.threads.insert(std::this_thread::get_id());
    }
    if (index == failing) {
      *error = "cannot read the pixels of f_" + std::to_string(index) + ".exr";
      return false;
    }
    *world = vhost::World(4, 2, vhost::Depth::k8);
    world->at<PF_Pixel>(0, 0).red = static_cast<uint8_t>(index);
    return true;
  };
}

TEST(DecodeAhead, EachFrameOnceWithItsOwnError) {
  for (int decoders : {0, 1, 3}) {
    SCOPED_TRACE(decoders);
    Counting c;
    {
      DecodeAhead frames(20, CountingDecode(c, 7), decoders, 4, 2);
      // Samples of a frame ask for the same files over and over, in time order.
      for (int64_t i = 0; i < 20; ++i) {
        for (int sample = 0; sample < 5; ++sample) {
          const auto frame = frames.Get(std::max<int64_t>(0, i - sample % 2));
          const int64_t asked = std::max<int64_t>(0, i - sample % 2);
          if (asked == 7) {
            EXPECT_EQ(frame->error, "cannot read the pixels of f_7.exr");
            EXPECT_TRUE(frame->world.empty());
          } else {
            ASSERT_TRUE(frame->ok()) << frame->error;
            EXPECT_EQ(frame->world.at<PF_Pixel>(0, 0).red, asked);
          }
        }
      }
    }
    EXPECT_EQ(c.decoded.size(), 20u);
    for (const auto& [index, times] : c.decoded) EXPECT_EQ(times, 1) << index;
    if (decoders == 0) {
      EXPECT_EQ(c.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// Decoders are tasks on the process's pool: sequence after sequence starts no
// thread, and no more frames decode at once than there are decoders (the
// caller's own decode of a frame it waits for besides).
TEST(DecodeAhead, DecodersAreThePoolsAndNoMoreRunAtOnce) {
  vhost::SetThreadBudget(4);
  size_t before = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++before;
  std::mutex lock;
  std::set<std::thread::id> seen;
  for (const int decoders : {1, 2, 3}) {
    std::atomic<int> now{0}, peak{0};
    for (int round = 0; round < 5; ++round) {
      DecodeAhead frames(
          30,
          [&](int64_t, vhost::World* world, std::string*) {
            const int n = ++now;
            for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
            }
            {
              const std::lock_guard<std::mutex> hold(lock);
              seen.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            *world = vhost::World(2, 2, vhost::Depth::k8);
            --now;
            return true;
          },
          decoders, 6, 1);
      for (int64_t i = 0; i < 30; ++i) ASSERT_TRUE(frames.Get(i)->ok());
    }
    EXPECT_LE(peak.load(), decoders + 1) << decoders;
  }
  size_t after = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++after;
  EXPECT_EQ(after, before);
  EXPECT_LE(seen.size(), static_cast<size_t>(vhost::SharedPool().workers() + 1));
}

TEST(DecodeAhead, HoldsAWindowOfFramesAndWhatIsHandedOut) {
  Counting c;
  const int64_t before = vhost::World::Alive();
  DecodeAhead frames(200, CountingDecode(c), 2, 6, 2);
  std::vector<std::shared_ptr<const DecodeAhead::Frame>> kept;
  for (int64_t i = 0; i < 200; ++i) {
    const auto frame = frames.Get(i);
    if (i % 50 == 0) kept.push_back(frame);
    // The window and the frames kept; a decoder may be one frame further.
    EXPECT_LE(vhost::World::Alive() - before, 2 + 1 + 6 + 1 + static_cast<int64_t>(kept.size()));
  }
  // A frame far behind is decoded again; one kept stays valid meanwhile.
  EXPECT_EQ(frames.Get(0)->world.at<PF_Pixel>(0, 0).red, 0);
  EXPECT_EQ(c.decoded[0], 2);
  EXPECT_EQ(kept[1]->world.at<PF_Pixel>(0, 0).red, 50);
}

TEST(DecodeAhead, WindowHoldsWhatTheShutterReaches) {
  const double frame = 1.0 / 24;
  // An interval of x source frames meets ceil(x) + 1 of them.
  EXPECT_EQ(vcli::SourceFramesReached(0.5 * frame, frame, {24, 1}), 3);   // 180 degrees
  EXPECT_EQ(vcli::SourceFramesReached(8 * frame, frame, {24, 1}), 11);    // 2880 degrees
  EXPECT_EQ(vcli::SourceFramesReached(10 * frame, frame, {24, 1}), 13);   // 3600 degrees
  EXPECT_EQ(vcli::SourceFramesReached(0.5 * frame, frame, {48, 1}), 5);   // footage twice as fast
  EXPECT_EQ(vcli::SourceFramesReached(std::nan(""), frame, {24, 1}), 3);  // none: the frame alone

  const uint64_t hd = 1920 * 1080 * 4, uhd_float = 3840 * 2160 * 16;
  const struct {
    int64_t reached;
    int decoders;
    uint64_t frame_bytes;
    int ahead, behind;
  } cases[] = {
      {3, 4, hd, 6, 2},                   // the default shutter: the window as it always was
      {11, 4, hd, 6, 10},                 // every file the samples reach stays
      {0, 4, hd, 6, 2},                   // reach unknown: the fewest
      {11, 0, hd, 0, 10},                 // one thread: nothing ahead, the reach kept all the same
      {11, 4, uhd_float, 6, 2},           // beyond WINDOW_BYTES: the fewest, never none
      {11, 1, uint64_t{64} << 20, 3, 4},  // as many behind as the bytes leave room for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reached << " reached, " << c.decoders << " decoders, "
                                    << c.frame_bytes << " bytes");
    const vcli::DecodeWindow w = vcli::WindowFor(c.reached, c.decoders, c.frame_bytes);
    EXPECT_EQ(w.ahead, c.ahead);
    EXPECT_EQ(w.behind, c.behind);
  }
}

// The effect's controls for a shutter of `degrees` with the override on.
void SetShutter(vhost::Host& host, int samples, int degrees) {
  host.SetParamValue(veffect::PARAM_SAMPLES, samples);
  host.SetParamValue(veffect::PARAM_OVERRIDE_SHUTTER, 1);
  host.SetParamValue(veffect::PARAM_SHUTTER_ANGLE, degrees << 16);
}

// Source frames a render of frames at 24 fps reaches with footage of `rate`.
int64_t Reached(int degrees, vcli::Rational rate) {
  return vcli::SourceFramesReached(degrees / 360.0 / 24, 1.0 / 24, rate);
}

// Files 0 to count - 1 in the temporary folder `dir`, each a picture of its own.
vcli::Sequence WriteSequence(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::vector<uint8_t> px(24 * 16 * 4);
  for (int f = 0; f < count; ++f) {
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + f * 40);
    char name[32];
    std::snprintf(name, sizeof name, "s_%04d.png", f);
    EXPECT_TRUE(SavePng(dir / name, 24, 16, px.data()));
  }
  vcli::FramePattern pattern;
  std::string error;
  EXPECT_TRUE(vcli::FramePattern::Parse((dir / "s_####.png").string(), &pattern, &error)) << error;
  vcli::Sequence sequence;
  EXPECT_TRUE(vcli::ScanSequence(pattern, int64_t{1} << 30, &sequence, &error)) << error;
  return sequence;
}

// A render of frames 0 to frames - 1 of a 24 x 16 composition.
void RenderFrames(vhost::Host& host, vhost::LayerSource& layer, int frames) {
  for (int32_t f = 0; f < frames; ++f) {
    vhost::FrameSpec spec;
    spec.current_time = f * 1000;
    spec.request_rect = PF_LRect{0, 0, 24, 16};
    vhost::World out;
    vhost::FrameReport report;
    ASSERT_EQ(host.RenderFrame(spec, layer, &out, &report), PF_Err_NONE) << "frame " << f;
  }
}

// However far the shutter reaches, every file of a sequence is decoded once:
// the window keeps each until no later frame's samples show it.
TEST(DecodeAhead, EachFileOnceWhateverTheShutter) {
  const fs::path dir = fs::temp_directory_path() / ("velltrace-reach-" + std::to_string(getpid()));
  const int files = 20;
  const vcli::Sequence sequence = WriteSequence(dir, files);
  const struct {
    int samples, degrees;
    bool sized;  // the window sized from the reach
    bool once;
  } cases[] = {
      {8, 180, true, true},  {8, 2880, true, true},   {10, 3600, true, true},
      {8, 180, false, true}, {8, 2880, false, false},  // the fewest: a long shutter decodes again
  };
  for (const auto& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.degrees << " degrees, " << c.samples << " samples, "
                                      << threads << " threads" << (c.sized ? "" : ", unsized"));
      vcli::SequencePlacement place;
      place.width = 24;
      place.height = 16;
      place.files_reached = c.sized ? Reached(c.degrees, {24, 1}) : 0;
      vcli::SequenceLayer layer(sequence, vcli::Rational{24, 1}, place, threads);
      vhost::Host host(&MainEntry, veffect::testing_support::StrictHostOptions());
      host.SetRecording(false);
      ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
      ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
      SetShutter(host, c.samples, c.degrees);
      RenderFrames(host, layer, files);
      EXPECT_FALSE(layer.failed()) << layer.error();
      EXPECT_TRUE(host.Violations().empty()) << veffect::testing_support::ViolationText(host);
      if (c.once) {
        EXPECT_EQ(layer.decodes(), files);
      } else {
        EXPECT_GT(layer.decodes(), files);
      }
    }
  }
  fs::remove_all(dir);
}

// Footage through the blender (movies, and sequences with frame blending):
// each source frame read once and in order, so that a movie's reader only
// ever decodes on and never seeks back.
TEST(DecodeAhead, FootageReadOnceForwardWhateverTheShutter) {
  const struct {
    vcli::LayerBlend mode;
    vcli::Rational rate;
    int samples, degrees;
  } cases[] = {
      {vcli::LayerBlend::kNone, {24, 1}, 8, 180},   {vcli::LayerBlend::kNone, {24, 1}, 8, 2880},
      {vcli::LayerBlend::kNone, {24, 1}, 10, 3600}, {vcli::LayerBlend::kMix, {36, 1}, 8, 2880},
      {vcli::LayerBlend::kMix, {36, 1}, 10, 3600},
  };
  const int count = 30, frames = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << vcli::LayerBlendName(c.mode) << ", " << c.rate.num
                                    << " fps, " << c.degrees << " degrees");
    std::vector<int64_t> read;
    auto blender = std::make_unique<vcli::FootageBlender>(
        c.mode, count, 24, 16, c.rate,
        [&read](int64_t index, vcli::Image* image, std::string*) {
          read.push_back(index);
          image->Allocate(24, 16, vcli::SampleType::kU8);
          std::fill(image->u8.begin(), image->u8.end(), static_cast<uint8_t>(index * 8));
          return true;
        },
        4);
    vcli::SequencePlacement place;
    place.width = 24;
    place.height = 16;
    place.files_reached = Reached(c.degrees, c.rate);
    vcli::FootageLayer layer(std::move(blender), 24, 16, place);
    vhost::Host host(&MainEntry, veffect::testing_support::StrictHostOptions());
    host.SetRecording(false);
    ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
    SetShutter(host, c.samples, c.degrees);
    RenderFrames(host, layer, frames);
    EXPECT_FALSE(layer.failed()) << layer.error();
    ASSERT_FALSE(read.empty());
    std::string order;
    for (int64_t index : read) order += " " + std::to_string(index);
    EXPECT_EQ(std::adjacent_find(read.begin(), read.end(), std::greater_equal<>()), read.end())
        << "read in turn:" << order;
    EXPECT_EQ(layer.blender().frames_read(), static_cast<int64_t>(read.size()));
  }
}

// Frames of a sequence through the effect on the strict host: every sample
// is lent the file's one decoded world, which no sample may write.
TEST(DecodeAhead, SamplesShareOneWorldTheEffectOnlyReads) {
  const fs::path dir = fs::temp_directory_path() / ("velltrace-decode-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<uint8_t> px(24 * 16 * 4);
  for (int f = 0; f < 4; ++f) {
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + f * 40);
    ASSERT_TRUE(SavePng(dir / ("s_000" + std::to_string(f) + ".png"), 24, 16, px.data()));
  }
  vcli::FramePattern pattern;
  std::string error;
  ASSERT_TRUE(vcli::FramePattern::Parse((dir / "s_####.png").string(), &pattern, &error)) << error;
  vcli::Sequence sequence;
  ASSERT_TRUE(vcli::ScanSequence(pattern, int64_t{1} << 30, &sequence, &error)) << error;
  vcli::SequencePlacement place;
  place.width = 24;
  place.height = 16;

  for (vhost::Depth depth : {vhost::Depth::k8, vhost::Depth::k16, vhost::Depth::k32}) {
    SCOPED_TRACE(static_cast<int>(depth));
    vcli::SequenceLayer layer(sequence, vcli::Rational{24, 1}, place, 4);
    vhost::Host host(&MainEntry, veffect::testing_support::StrictHostOptions());
    host.SetRecording(false);
    ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
    host.SetParamValue(veffect::PARAM_SAMPLES, 8);
    for (int32_t f = 0; f < 4; ++f) {
      vhost::FrameSpec spec;
      spec.current_time = f * 1000;
      spec.depth = depth;
      spec.request_rect = PF_LRect{0, 0, 24, 16};
      vhost::World out;
      vhost::FrameReport report;
      ASSERT_EQ(host.RenderFrame(spec, layer, &out, &report), PF_Err_NONE);
      EXPECT_TRUE(report.guards_intact);
      EXPECT_FALSE(layer.failed()) << layer.error();
    }
    EXPECT_TRUE(host.Violations().empty()) << veffect::testing_support::ViolationText(host);
    // Frames 1 to 3 show a file at every sample.
    EXPECT_GE(layer.lent(), 3 * 8);
  }
  fs::remove_all(dir);
}

}  // namespace
