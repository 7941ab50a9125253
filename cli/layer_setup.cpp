#include "cli/layer_setup.h"

#include <algorithm>
#include <cmath>

#include "cli/failure.h"
#include "cli/image_read.h"

namespace vcli {
namespace {

HostBlur HostBlurOf(const Scene& scene) {
  HostBlur blur;
  blur.on = scene.host_blur;
  blur.samples = scene.host_blur_samples;
  blur.shutter_fraction = scene.comp_shutter_angle / 65536.0;
  blur.phase_fraction = scene.comp_shutter_phase / 65536.0;
  return blur;
}

LayerSetup ImageLayer(const RawOptions& raw, Scene* scene, int draw_threads) {
  Image image;
  std::string error;
  if (!ReadImage(scene->layer_path, &image, &error)) {
    throw Failure(EXIT_BAD_INPUT, raw.at("layer-image").origin + ": " + error);
  }
  if (!scene->size_given) {
    scene->width = image.width;
    scene->height = image.height;
  }
  LayerSetup out;
  ImageTransform transform{scene->position, scene->rotation, scene->scale};
  out.source = std::make_unique<AnimatedLayer>(scene->width, scene->height, std::move(image),
                                               transform, HostBlurOf(*scene), draw_threads);
  out.files.push_back(scene->layer_path);
  return out;
}

// Host times from t0 to t1 that frames first..last of `scene` can check the
// layer out at: a checkout of frame f lies within the phase plus the longer
// shutter of f's start; a frame more on either side covers the rounding.
void CheckoutSpan(const Scene& scene, int64_t* t0, int64_t* t1) {
  const int64_t duration = scene.rate->frame_duration;
  const double shutter = std::max(scene.shutter_angle / 65536.0 / 360.0,
                                  std::fabs(scene.comp_shutter_angle / 65536.0));
  const int64_t reach =
      duration * (2 + static_cast<int64_t>(
                          std::ceil(shutter + std::fabs(scene.comp_shutter_phase / 65536.0))));
  *t0 = scene.first_frame * duration - reach;
  *t1 = scene.last_frame * duration + reach;
}

LayerSetup SequenceLayerOf(const RawOptions& raw, Scene* scene) {
  const std::string& origin = raw.at("layer-sequence").origin;
  FramePattern pattern;
  std::string error;
  FramePattern::Parse(scene->layer_path, &pattern, &error);
  Sequence sequence;
  if (!ScanSequence(pattern, &sequence, &error))
    throw Failure(EXIT_BAD_INPUT, origin + ": " + error);
  // Every file these frames can show is read once now, so that one broken
  // past its header is bad input, not a failure after frames were written.
  int64_t t0 = 0, t1 = 0;
  CheckoutSpan(*scene, &t0, &t1);
  if (!CheckSequenceFiles(sequence, scene->layer_rate, scene->rate->time_scale, t0, t1, &error)) {
    throw Failure(EXIT_BAD_INPUT, origin + ": " + error);
  }
  if (!scene->size_given) {
    scene->width = sequence.width;
    scene->height = sequence.height;
  }
  LayerSetup out;
  out.files = sequence.paths;
  auto layer = std::make_unique<SequenceLayer>(std::move(sequence), scene->layer_rate);
  out.sequence = layer.get();
  out.source = std::move(layer);
  return out;
}

}  // namespace

LayerSetup SetUpLayer(const RawOptions& raw, Scene* scene, int draw_threads) {
  switch (scene->layer) {
    case LayerKind::kImage:
      return ImageLayer(raw, scene, draw_threads);
    case LayerKind::kSequence:
      return SequenceLayerOf(raw, scene);
    case LayerKind::kTestCard:
      break;
  }
  LayerSetup out;
  out.source = std::make_unique<AnimatedLayer>(scene->width, scene->height, HostBlurOf(*scene),
                                               draw_threads);
  return out;
}

}  // namespace vcli
