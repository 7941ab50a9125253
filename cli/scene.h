// What `render` is asked to do: every option once, given as a flag or as a key
// of a JSON scene file, checked in one place before anything is rendered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/render/controls.h"
#include "cli/render/progress.h"
#include "host/world.h"
#include "layers/blend.h"
#include "layers/keyframes.h"
#include "layers/sequence_layer.h"
#include "media/fps.h"
#include "media/image_read.h"
#include "media/output_file.h"
#include "media/pattern.h"

namespace vcli {

// The largest composition side, given by --size or taken from a file.
constexpr int MAX_COMPOSITION_SIZE = 16384;

enum class LayerKind { kTestCard, kImage, kSequence, kMovie };

// The values come from ParseScene: the given options, else the option
// table's defaults and the effect's.
struct Scene {
  // The composition.
  int width = 0;
  int height = 0;
  bool size_given = false;
  // Where the layer's frame starts right of and below the composition's
  // corner: for an EXR layer whose pixels reach past its frame (overscan),
  // the composition holds them all around the frame.
  int overscan_x = 0;
  int overscan_y = 0;
  int frame_width = 0;  // the layer's frame; 0: the composition is the frame
  int frame_height = 0;
  // A pixel's width over its height: a movie layer's, unless resampled to
  // square pixels (square_pixels).
  Rational pixel_aspect{1, 1};
  bool square_pixels = false;
  CompRate rate;
  int64_t first_frame = 0;  // the lowest frame rendered
  int64_t last_frame = 0;   // the highest
  // The frames in the order they render when --frames lists more than one
  // ascending run; empty: every frame from first_frame to last_frame.
  std::vector<int64_t> frame_list;
  bool frames_given = false;
  PF_Fixed comp_shutter_angle = 0;  // of a frame, 16.16
  PF_Fixed comp_shutter_phase = 0;
  // The effect's controls, as the host stores them.
  int32_t samples = 0;
  int32_t override_shutter = 0;
  PF_Fixed shutter_angle = 0;
  int32_t native_blur = 0;  // the popup's choice number
  bool native_blur_on = false;
  vhost::Depth depth = vhost::Depth::k8;
  bool depth_given = false;
  // The layer.
  LayerKind layer = LayerKind::kTestCard;
  std::string layer_path;
  Rational layer_rate;
  bool layer_rate_given = false;
  int64_t layer_start = 0;        // the composition frame of the sequence's first file
  bool layer_start_file = false;  // or the first file's own number
  int64_t max_layer_pixels = 0;
  LayerBlend layer_blend = LayerBlend::kNone;   // footage between its source frames
  SequenceGap layer_gap = SequenceGap::kError;  // a sequence's missing numbers
  bool layer_hold = false;                      // footage's end frames held before and after it
  Track position, rotation, scale;
  bool host_blur = false;
  int host_blur_samples = 0;
  // Output.
  FramePattern output;
  std::string output_ext;
  std::string output_movie;           // one movie file in place of frame files
  std::string exr_compression;        // empty: the layer file's, else the default
  int exr_half = -1;                  // 1 half, 0 float, -1 as the layer's files
  std::vector<std::string> channels;  // carried from EXR layers; empty: all
  int frame_worlds = 1;               // worlds each frame renders: its picture and its channel sets
  bool compare = false;
  bool no_clobber = false;                    // existing output files are kept, not replaced
  WriteCheck write_check = WriteCheck::kCrc;  // what is read back of each file written
  std::string contact_sheet;
  int threads = 0;
  bool quiet = false;
  bool verbose = false;
  ProgressStyle progress = ProgressStyle::kAuto;
  // Colour: the names as given; empty for the defaults (see media/colour.h).
  std::string ocio_config;
  std::string layer_colorspace;
  std::string working_space;  // "none": no colour management
  std::string output_colorspace;
  std::string plugin;
};

// Checks every value and fills *scene; the controls' defaults and ranges are
// those the effect registered. False with a message that names the flag or
// key. Files are not opened here.
bool ParseScene(const Options& given, const EffectControls& controls, Scene* scene,
                std::string* error);

// The last frame whose start is a 32-bit host time at this rate; frames down
// to -MaxFrame are host times too.
int64_t MaxFrame(const CompRate& rate);

// How many frames the scene renders, and the one rendered `index`th.
int64_t FrameCount(const Scene& scene);
int64_t FrameAt(const Scene& scene, int64_t index);
// Whether `frame` is one the scene renders.
bool RendersFrame(const Scene& scene, int64_t frame);

// What the run says besides its files.
Reporting ReportingOf(const Scene& scene);

// The default output pattern for a depth: the table's, as EXR for float.
std::string DefaultOutput(vhost::Depth depth);

}  // namespace vcli
