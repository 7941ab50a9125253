#include "cli/render/footage_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "cli/failure.h"
#include "cli/render/progress.h"
#include "media/frame_list.h"
#include "media/image_read.h"
#include "media/pattern.h"
#include "media/text.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The image's pixels where its left and top put them on a transparent frame
// of this size.
Image OnFrame(const Image& image, int width, int height) {
  if (image.left == 0 && image.top == 0 && image.width == width && image.height == height) {
    return image;
  }
  Image out;
  out.Allocate(width, height, image.type);
  for (int y = 0; y < image.height; ++y) {
    const int64_t fy = image.top + y;
    if (fy < 0 || fy >= height) continue;
    for (int x = 0; x < image.width; ++x) {
      const int64_t fx = image.left + x;
      if (fx < 0 || fx >= width) continue;
      const size_t from = (static_cast<size_t>(y) * image.width + x) * 4;
      const size_t to = (static_cast<size_t>(fy) * width + fx) * 4;
      for (int c = 0; c < 4; ++c) {
        switch (image.type) {
          case SampleType::kU8:
            out.u8[to + c] = image.u8[from + c];
            break;
          case SampleType::kU16:
            out.u16[to + c] = image.u16[from + c];
            break;
          case SampleType::kF32:
            out.f32[to + c] = image.f32[from + c];
            break;
        }
      }
    }
  }
  return out;
}

// Seconds of `units` of time_base, to the millisecond.
std::string Seconds(int64_t units, const Rational& time_base) {
  const double s = static_cast<double>(units) * static_cast<double>(time_base.num) /
                   static_cast<double>(time_base.den);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// As for image files, a picture larger than the limit is refused before any
// frame of it is decoded; a file that ends before the length it states is
// cut short, and fails as a broken file does.
void CheckMovie(const std::string& origin, const Scene& scene, const MovieInfo& info) {
  if (static_cast<int64_t>(info.width) * info.height > scene.max_layer_pixels) {
    throw Failure(EXIT_BAD_INPUT,
                  origin + ": " + scene.layer_path + " is " + std::to_string(info.width) + "x" +
                      std::to_string(info.height) + ", more than " +
                      std::to_string(scene.max_layer_pixels) + " pixels (--max-layer-pixels)");
  }
  // Short by more than a frame's length, with rounding.
  const int64_t frame_length = info.end / std::max<int64_t>(1, info.frames) + 1;
  if (info.stated_end > 0 && info.stated_end - info.end > frame_length) {
    throw Failure(EXIT_FAILED, origin + ": " + scene.layer_path + " is cut short: it ends after " +
                                   Count(info.frames, "frame", "frames") + ", at " +
                                   Seconds(info.end, info.time_base) + ", of the " +
                                   Seconds(info.stated_end, info.time_base) + " it states");
  }
}

// Without --fps the composition runs at the footage's rate, as a composition
// made from a movie does; its frames must still be 32-bit host times.
void RateFromMovie(const std::string& origin, Scene* scene) {
  const Rational& r = scene->layer_rate;
  std::string name =
      r.den == 1 ? std::to_string(r.num) : std::to_string(r.num) + "/" + std::to_string(r.den);
  for (const CompRate& known : CompRates()) {
    const Rational k = RateOf(known);
    if (k.num * r.den == r.num * k.den) name = known.name;
  }
  scene->rate = CompRateOf(r, name);
  const int64_t max_frame = MaxFrame(scene->rate);
  if (scene->frames_given && (scene->last_frame > max_frame || scene->first_frame < -max_frame)) {
    throw Failure(EXIT_BAD_INPUT, origin + ": at the movie's " + name + " fps, frames run from " +
                                      std::to_string(-max_frame) + " to " +
                                      std::to_string(max_frame) + "; give --fps");
  }
}

void SayVariableRate(const std::string& path, const MovieInfo& info) {
  int64_t shortest = info.end, longest = 0;
  for (size_t i = 0; i < info.starts.size(); ++i) {
    const int64_t next = i + 1 < info.starts.size() ? info.starts[i + 1] : info.end;
    shortest = std::min(shortest, next - info.starts[i]);
    longest = std::max(longest, next - info.starts[i]);
  }
  Warn(path + " is variable-rate (frames " + Seconds(shortest, info.time_base) + " to " +
       Seconds(longest, info.time_base) + " apart); each frame is shown at its own time");
}

// A movie played at its own rate shows each frame at its own time, which for
// an evenly spaced one is frame k at k / rate: null then, the blender's rate
// saying as much. Says what is uneven or interlaced.
std::shared_ptr<const FootageTimes> MovieTimes(const Scene& scene, const MovieInfo& info) {
  if (info.interlaced) {
    Warn(scene.layer_path + " is interlaced; its frames are shown whole, as progressive frames");
  }
  if (scene.layer_rate_given || info.even) return nullptr;
  SayVariableRate(scene.layer_path, info);
  return std::make_shared<const FootageTimes>(FootageTimes{info.time_base, info.starts, info.end});
}

// The last composition frame whose instant shows a frame of the movie.
int64_t LastFrameShown(const Scene& scene, const SequencePlacement& place, const MovieInfo& info,
                       const FootageTimes* times) {
  const uint32_t scale = scene.rate.time_scale;
  const int64_t fd = place.frame_duration;
  if (!times) {
    // Frame k shows from k / rate s after the start: the last composition
    // frame that shows one starts before frames / rate s.
    const int64_t num = info.frames * scene.layer_rate.den * scale;
    const int64_t den = scene.layer_rate.num * fd;
    return place.start_frame + (num + den - 1) / den - 1;
  }
  const auto shows = [&](int64_t k) {
    const FootagePosition p = TimedPositionAt(k * fd, scale, *times);
    return p.index >= 0 && p.index < info.frames;
  };
  const double seconds = static_cast<double>(times->end) *
                         static_cast<double>(times->time_base.num) /
                         static_cast<double>(times->time_base.den);
  int64_t k = static_cast<int64_t>(seconds * scale / static_cast<double>(fd));
  while (k > 0 && !shows(k)) --k;
  while (shows(k + 1)) ++k;
  return place.start_frame + k;
}

}  // namespace

void ShutterSpan(const Scene& scene, double* first, double* last) {
  // The composition's angle and phase are kept as fractions of a frame, the
  // control's angle in degrees.
  *first = 0.0;
  *last = scene.shutter_angle / 65536.0 / 360.0;
  if (!scene.override_shutter) {
    *first = scene.comp_shutter_phase / 65536.0;
    *last = *first + scene.comp_shutter_angle / 65536.0;
  }
}

int64_t SourceFramesReachedBy(const Scene& scene) {
  double first = 0.0, last = 0.0;
  ShutterSpan(scene, &first, &last);
  first = std::min(0.0, first);
  last = std::max(0.0, last);
  const double frame =
      static_cast<double>(scene.rate.frame_duration) / static_cast<double>(scene.rate.time_scale);
  return SourceFramesReached((last - first) * frame, frame, scene.layer_rate);
}

int64_t LastTimeAskedBy(const Scene& scene) {
  double first = 0.0, last = 0.0;
  ShutterSpan(scene, &first, &last);
  const int64_t step = scene.rate.frame_duration;
  const int64_t frame = scene.frame_list.empty()
                            ? scene.last_frame
                            : *std::max_element(scene.frame_list.begin(), scene.frame_list.end());
  // The frame's own instant, and the shutter's last one strictly inside it.
  return frame * step + std::max<int64_t>(0, std::llround(last * static_cast<double>(step)) - 1);
}

std::string ShutterEndsWarning(const Scene& scene, int64_t covered_first, int64_t covered_last,
                               const std::function<bool(int64_t)>& shows) {
  double first = 0.0, last = 0.0;
  ShutterSpan(scene, &first, &last);
  const int64_t step = scene.rate.frame_duration;
  // The shutter's first instant and its last one strictly inside it.
  const int64_t from = std::llround(first * static_cast<double>(step));
  const int64_t to = std::llround(last * static_cast<double>(step)) - 1;
  if (scene.layer_hold || to < from) return "";
  const auto rendered = [&](int64_t f) {
    return scene.frame_list.empty() ? f >= scene.first_frame && f <= scene.last_frame
                                    : std::find(scene.frame_list.begin(), scene.frame_list.end(),
                                                f) != scene.frame_list.end();
  };
  // The footage shows over one stretch of time: only frames from each end of
  // it on can reach past it, and each further in reaches less.
  std::vector<int64_t> frames;
  for (int64_t f = covered_first; f <= covered_last && !shows(f * step + from); ++f) {
    if (rendered(f)) frames.push_back(f);
  }
  for (int64_t f = covered_last; f >= covered_first && !shows(f * step + to); --f) {
    if (rendered(f) && std::find(frames.begin(), frames.end(), f) == frames.end()) {
      frames.push_back(f);
    }
  }
  if (frames.empty()) return "";
  std::sort(frames.begin(), frames.end());
  const bool one = frames.size() == 1;
  return (one ? "frame " : "frames ") + FrameListText(frames) + (one ? " shows" : " show") +
         " the footage with a shutter reaching past its first or last frame: that part of the "
         "blur is transparent, as outside a layer's in and out points (--layer-hold on holds "
         "those frames)";
}

std::unique_ptr<FootageLayer> OpenMovieLayer(const std::string& origin, Scene* scene, int threads,
                                             bool fps_given) {
  std::string error;
  std::shared_ptr<MovieReader> movie = MovieReader::Open(scene->layer_path, &error);
  if (!movie) throw Failure(EXIT_BAD_INPUT, origin + ": " + error);
  const MovieInfo& info = movie->info();
  CheckMovie(origin, *scene, info);
  if (!scene->layer_rate_given) {
    if (info.rate.num <= 0) {
      throw Failure(EXIT_BAD_INPUT, origin + ": " + scene->layer_path +
                                        " states no frame rate up to 1000 a second; give "
                                        "--layer-fps");
    }
    scene->layer_rate = info.rate;
  }
  if (!fps_given) RateFromMovie(origin, scene);
  // The composition takes the movie's pixels and their aspect, or square
  // ones covering the same picture.
  if (scene->square_pixels) movie->ShowSquarePixels();
  scene->pixel_aspect = info.pixel_aspect;
  if (!scene->size_given) {
    scene->width = info.width;
    scene->height = info.height;
  }
  SequencePlacement place;
  place.width = scene->width;
  place.height = scene->height;
  place.start_frame = scene->layer_start;
  place.frame_duration = scene->rate.frame_duration;
  const std::shared_ptr<const FootageTimes> times = MovieTimes(*scene, info);
  const int64_t last = LastFrameShown(*scene, place, info, times.get());
  place.files_reached = SourceFramesReachedBy(*scene);
  if (!scene->frames_given) {
    if (last < 0 || last > MaxFrame(scene->rate)) {
      throw Failure(EXIT_BAD_INPUT, origin + ": the movie plays at composition frames " +
                                        std::to_string(place.start_frame) + "-" +
                                        std::to_string(last) + "; give --frames or --layer-start");
    }
    scene->first_frame = std::max<int64_t>(0, place.start_frame);
    scene->last_frame = last;
  }
  const std::string what = "frame of " + scene->layer_path;
  const std::string detail = Count(info.frames, "frame", "frames");
  const std::string warning =
      scene->frame_list.empty()
          ? UncoveredFramesWarning(scene->first_frame, scene->last_frame, place.start_frame, last,
                                   what, detail)
          : UncoveredFramesWarning(scene->frame_list, place.start_frame, last, what, detail);
  if (!warning.empty() && !scene->layer_hold) {
    Warn(warning);
  }
  auto blender = std::make_unique<FootageBlender>(
      scene->layer_blend, info.frames, info.width, info.height,
      times ? Rational{1, 1} : scene->layer_rate,
      [movie](int64_t index, Image* image, std::string* why) {
        return movie->Read(index, image, why);
      },
      threads);
  blender->SetHoldEnds(scene->layer_hold);
  auto layer =
      std::make_unique<FootageLayer>(std::move(blender), info.width, info.height, place, times);
  layer->AskedUntil(LastTimeAskedBy(*scene), scene->rate.time_scale);
  const std::string ends = ShutterEndsWarning(*scene, place.start_frame, last, [&](int64_t t) {
    return layer->Shows(t, scene->rate.time_scale);
  });
  if (!ends.empty()) Warn(ends);
  return layer;
}

std::unique_ptr<FootageLayer> BlendedSequenceLayer(const Sequence& sequence,
                                                   const SequencePlacement& placement,
                                                   const Scene& scene, int threads) {
  const int width = sequence.width, height = sequence.height;
  const int64_t count = static_cast<int64_t>(sequence.paths.size());
  auto blender = std::make_unique<FootageBlender>(
      scene.layer_blend, count, width, height, scene.layer_rate,
      [paths = sequence.paths, headers = sequence.headers, width, height](
          int64_t index, Image* image, std::string* why) {
        // The stored pixels inside the frame, on a frame of their own.
        const size_t i = static_cast<size_t>(index);
        const PixelRect frame{0, 0, width, height};
        Image stored;
        stored.type = headers[i].type;  // a gap left transparent stores nothing
        if (!paths[i].empty() && !ReadImagePixels(paths[i], headers[i], &frame, &stored, why)) {
          return false;
        }
        *image = OnFrame(stored, width, height);
        return true;
      },
      threads);
  blender->SetHoldEnds(scene.layer_hold);
  auto layer = std::make_unique<FootageLayer>(std::move(blender), width, height, placement);
  layer->AskedUntil(LastTimeAskedBy(scene), scene.rate.time_scale);
  return layer;
}

std::string CompareMoviePath(const std::string& movie) {
  const fs::path p(movie);
  return (p.parent_path() / (p.stem().string() + "_without" + p.extension().string())).string();
}

MovieOutput::MovieOutput(const Scene& scene, std::shared_ptr<OutputFolder> folder)
    : no_clobber_(scene.no_clobber), folder_(std::move(folder)) {
  settings_.width = scene.width;
  settings_.height = scene.height;
  settings_.depth = scene.depth;
  settings_.time_scale = scene.rate.time_scale;
  settings_.frame_duration = scene.rate.frame_duration;
  settings_.pixel_aspect = scene.pixel_aspect;
  settings_.srgb = scene.output_colorspace.empty();  // the default for movies
  const std::string problem = MovieOutputProblem(scene.output_ext, settings_);
  if (!problem.empty()) {
    throw Failure(EXIT_BAD_INPUT, "--output " + scene.output_movie + ": " + problem);
  }
  if (!(scene.no_clobber && Exists(scene.output_movie))) with_path_ = scene.output_movie;
  const std::string without = CompareMoviePath(scene.output_movie);
  if (scene.compare && !(scene.no_clobber && Exists(without))) without_path_ = without;
}

void MovieOutput::Write(const vhost::World& with, const vhost::World* without) {
  std::string error;
  for (auto* w : {&with_, &without_}) {
    const std::string& path = w == &with_ ? with_path_ : without_path_;
    if (path.empty() || *w) continue;
    *w = MovieWriter::Create(path, settings_, &error, folder_);
    if (!*w) throw Failure(EXIT_FAILED, error);
  }
  if (with_ && !with_->Add(with, &error)) throw Failure(EXIT_FAILED, error);
  if (without_ && without && !without_->Add(*without, &error)) throw Failure(EXIT_FAILED, error);
}

int64_t MovieOutput::written() const {
  if (!placed_) return 0;
  return with_ ? with_->frames() : without_->frames();
}

bool MovieOutput::Finish(const StopFn& stop) {
  std::string error;
  for (const auto* w : {&with_, &without_}) {
    if (*w && !(*w)->End(stop, &error)) {
      if (!error.empty()) throw Failure(EXIT_FAILED, error);
      with_.reset();  // stopped: neither is placed, and their temporaries go
      without_.reset();
      return false;
    }
  }
  Placing placing;
  placing.replace = !no_clobber_;
  placing.stop = stop;
  for (const auto* w : {&with_, &without_}) {
    // Once the first is placed, the second follows it: the pair stays whole.
    const Placed placed = *w ? (*w)->Place(placing, &error) : Placed::kPlaced;
    if (placed == Placed::kFailed) throw Failure(EXIT_FAILED, error);
    if (placed == Placed::kStopped) {
      with_.reset();
      without_.reset();
      return false;
    }
    if (*w) placing.stop = nullptr;
  }
  placed_ = with_ || without_;
  return true;
}

}  // namespace vcli
