#include "cli/render/footage_stage.h"

#include <algorithm>
#include <filesystem>

#include "cli/failure.h"
#include "media/image_read.h"
#include "media/pattern.h"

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

}  // namespace

int64_t SourceFramesReachedBy(const Scene& scene) {
  // In frames from the frame's instant; the composition's angle and phase are
  // kept as fractions of a frame, the control's angle in degrees.
  double first = 0.0, last = scene.shutter_angle / 65536.0 / 360.0;
  if (!scene.override_shutter) {
    const double phase = scene.comp_shutter_phase / 65536.0;
    first = std::min(0.0, phase);
    last = std::max(0.0, phase + scene.comp_shutter_angle / 65536.0);
  }
  const double frame =
      static_cast<double>(scene.rate.frame_duration) / static_cast<double>(scene.rate.time_scale);
  return SourceFramesReached((last - first) * frame, frame, scene.layer_rate);
}

std::unique_ptr<FootageLayer> OpenMovieLayer(const std::string& origin, Scene* scene, int threads) {
  std::string error;
  std::shared_ptr<MovieReader> movie = MovieReader::Open(scene->layer_path, &error);
  if (!movie) throw Failure(EXIT_BAD_INPUT, origin + ": " + error);
  const MovieInfo info = movie->info();
  // As for image files: a picture larger than the limit is refused before
  // any frame of it is decoded.
  if (static_cast<int64_t>(info.width) * info.height > scene->max_layer_pixels) {
    throw Failure(EXIT_BAD_INPUT,
                  origin + ": " + scene->layer_path + " is " + std::to_string(info.width) + "x" +
                      std::to_string(info.height) + ", more than " +
                      std::to_string(scene->max_layer_pixels) + " pixels (--max-layer-pixels)");
  }
  if (!scene->layer_rate_given) {
    if (info.rate.num <= 0) {
      throw Failure(EXIT_BAD_INPUT, origin + ": " + scene->layer_path +
                                        " states no frame rate up to 1000 a second; give "
                                        "--layer-fps");
    }
    scene->layer_rate = info.rate;
  }
  if (!scene->size_given) {
    scene->width = info.width;
    scene->height = info.height;
  }
  SequencePlacement place;
  place.width = scene->width;
  place.height = scene->height;
  place.start_frame = scene->layer_start;
  place.frame_duration = scene->rate.frame_duration;
  place.files_reached = SourceFramesReachedBy(*scene);
  if (!scene->frames_given) {
    // Frame k shows from k / rate s after the start: the last composition
    // frame that shows one starts before frames / rate s.
    const int64_t num = info.frames * scene->layer_rate.den * scene->rate.time_scale;
    const int64_t den = scene->layer_rate.num * place.frame_duration;
    const int64_t last = place.start_frame + (num + den - 1) / den - 1;
    if (last < 0 || last > MaxFrame(scene->rate)) {
      throw Failure(EXIT_BAD_INPUT, origin + ": the movie plays at composition frames " +
                                        std::to_string(place.start_frame) + "-" +
                                        std::to_string(last) + "; give --frames or --layer-start");
    }
    scene->first_frame = std::max<int64_t>(0, place.start_frame);
    scene->last_frame = last;
  }
  auto blender = std::make_unique<FootageBlender>(
      scene->layer_blend, info.frames, info.width, info.height, scene->layer_rate,
      [movie](int64_t index, Image* image, std::string* why) {
        return movie->Read(index, image, why);
      },
      threads);
  return std::make_unique<FootageLayer>(std::move(blender), info.width, info.height, place);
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
        if (!ReadImagePixels(paths[i], headers[i], &frame, &stored, why)) return false;
        *image = OnFrame(stored, width, height);
        return true;
      },
      threads);
  return std::make_unique<FootageLayer>(std::move(blender), width, height, placement);
}

std::string CompareMoviePath(const std::string& movie) {
  const fs::path p(movie);
  return (p.parent_path() / (p.stem().string() + "_without" + p.extension().string())).string();
}

MovieOutput::MovieOutput(const Scene& scene)
    : width_(scene.width),
      height_(scene.height),
      depth_(scene.depth),
      rate_(scene.rate),
      no_clobber_(scene.no_clobber) {
  const std::string problem = MovieOutputProblem(scene.output_ext, scene.width, scene.height);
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
    *w = MovieWriter::Create(path, width_, height_, depth_, rate_.time_scale, rate_.frame_duration,
                             &error);
    if (!*w) throw Failure(EXIT_FAILED, error);
  }
  if (with_ && !with_->Add(with, &error)) throw Failure(EXIT_FAILED, error);
  if (without_ && without && !without_->Add(*without, &error)) throw Failure(EXIT_FAILED, error);
}

void MovieOutput::Finish() {
  std::string error;
  for (MovieWriter* w : {with_.get(), without_.get()}) {
    if (w && !w->Finish(!no_clobber_, &error)) throw Failure(EXIT_FAILED, error);
  }
}

}  // namespace vcli
