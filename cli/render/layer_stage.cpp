/*
 * Builds the layer a render draws from, be it a still image, a file sequence, a movie or the test
 * card, and settles the scene fields that depend on it. SetUpLayer is the way in: LayerOf picks a
 * builder by the scene's layer kind, and NoteSetup then reports the outcome. The builders write
 * size, frame range and depth back into the Scene where the options left them open, so later steps
 * read what earlier ones decided and their order matters. The LayerSetup returned owns the layer
 * through `source`; `sequence` and `footage` are plain pointers into that same object. Bad input
 * ends in a Failure that names the option it came from.
 */
#include "cli/render/layer_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "cli/failure.h"
#include "cli/render/footage_stage.h"
#include "cli/render/progress.h"
#include "layers/animated_layer.h"
#include "media/colour.h"
#include "media/frame_list.h"
#include "media/text.h"

namespace vcli {
namespace {

HostBlur HostBlurOf(const Scene& scene) {
  HostBlur blur;
  blur.on = scene.host_blur;
  blur.samples = scene.host_blur_samples;
  // Dividing by a floating value keeps the fraction: an angle of 32768 gives 0.5.
  blur.shutter_fraction = scene.comp_shutter_angle / 65536.0;
  blur.phase_fraction = scene.comp_shutter_phase / 65536.0;
  return blur;
}

// The conversions of the layer, whose file names `file_space` and stores
// `stored` samples. Without --depth, one that holds the working space.
ColourPipeline ColourOf(const Options& raw, Scene* scene, const std::string& file_space,
                        SampleType stored) {
  // The initialisers go by position, so they must stay in the order of ColourChoice's members.
  const ColourChoice choice{scene->ocio_config, scene->layer_colorspace, scene->working_space,
                            scene->output_colorspace};
  ColourPipeline colour;
  std::string culprit, error;
  if (!MakeColourPipeline(choice, file_space, stored, scene->output_ext, &colour, &culprit,
                          &error)) {
    // `culprit` is the name of the option to blame. One the user gave is reported by its origin,
    // one that only has its default as "--name", and with no culprit the error stands alone.
    const auto given = raw.find(culprit);
    const std::string origin = given != raw.end() ? given->second.origin
                               : culprit.empty()  ? std::string()
                                                  : "--" + culprit;
    throw Failure(EXIT_BAD_INPUT, origin.empty() ? error : origin + ": " + error);
  }
  // Without conversions the scene's depth stays as it was; only a pipeline that is on may choose
  // one.
  if (!colour.on()) return colour;
  // This comes before the 8-bit check so that the check also sees a depth chosen here.
  if (!scene->depth_given) scene->depth = WorkingDepth(stored);
  // Linear values leave few of the 256 codes of 8 bits for the darks, so neighbouring dark tones
  // fall together.
  if (scene->depth == vhost::Depth::k8 && colour.config->IsLinear(colour.working) &&
      !scene->quiet) {
    std::fprintf(stderr,
                 "velltrace: warning: 8-bit worlds in the linear working space %s band in the "
                 "darks; give --depth 16 or 32, or --working-space none\n",
                 colour.working.c_str());
  }
  return colour;
}

// An EXR layer that only shows its picture says so when its other channels
// would have gone into .exr files.
void SayChannelsLeftOut(const Scene& scene, const std::string& path) {
  ImageHeader header;
  ChannelPlan plan;
  std::string error;
  // The tests run left to right and stop at the first that holds: the file is opened only when
  // .exr frames are the output, and `header` is filled before its format is looked at. A header
  // that cannot be read just ends the check, since this is only about a warning.
  if (scene.output_ext != "exr" || !scene.output_movie.empty() ||
      !ReadImageHeader(path, &header, &error) || header.format != "openexr" ||
      !PlanChannels(path, header, {}, &plan, &error) || plan.plain) {
    return;
  }
  Warn("only a sequence played file by file carries the channels of " + path +
       " beside its picture (RGBA); they are left out");
}

// A layer image keeps the composition's size: a logo animated across the
// default composition stays a logo, not a composition of its own size.
LayerSetup ImageLayer(const Options& raw, Scene* scene, int draw_threads) {
  const ImageTransform transform{scene->position, scene->rotation, scene->scale};
  LayerImage image;
  std::string error;
  if (!LoadLayerImage(scene->layer_path, scene->width, scene->height, transform,
                      scene->max_layer_pixels, &image, &error)) {
    throw Failure(EXIT_BAD_INPUT, raw.at("layer-image").origin + ": " + error);
  }
  SayChannelsLeftOut(*scene, scene->layer_path);
  LayerSetup out;
  // The colour space and sample type are read from `image` here, before it is moved into the layer
  // below.
  out.colour = ColourOf(raw, scene, image.colour_space, image.stored);
  auto layer = std::make_unique<AnimatedLayer>(scene->width, scene->height, std::move(image),
                                               transform, HostBlurOf(*scene), draw_threads);
  layer->SetColour(out.colour.into_working);
  out.source = std::move(layer);
  out.files.push_back(scene->layer_path);
  return out;
}

// The composition takes the sequence's frame unless --size is given, and
// with it what EXR files store outside it, for .exr frames to keep; a frame
// larger than a composition may be is refused like such a --size.
void SizeFromSequence(const Sequence& sequence, const std::string& origin, Scene* scene) {
  // A given size also leaves the overscan and frame fields alone, and PlacementOf reads a
  // frame_width above 0 as a sequence that has its own place in the composition.
  if (scene->size_given) return;
  // The first file's header speaks for the whole sequence. Pixels outside the frame are kept only
  // from EXR files to .exr frames, with no movie and no blending between files.
  const bool overscan = sequence.headers.front().format == "openexr" &&
                        scene->output_ext == "exr" && scene->output_movie.empty() &&
                        scene->layer_blend == LayerBlend::kNone;
  const PixelRect all =
      overscan ? StoredAndFrame(sequence) : PixelRect{0, 0, sequence.width, sequence.height};
  if (all.right - all.left <= MAX_COMPOSITION_SIZE &&
      all.bottom - all.top <= MAX_COMPOSITION_SIZE) {
    // For a 1920x1080 frame and a rectangle from (-10, -20) to (1930, 1100), the composition
    // becomes 1940x1120 and the overscan 10 and 20, which is where the frame's top left corner
    // then lies in it.
    scene->width = static_cast<int>(all.right - all.left);
    scene->height = static_cast<int>(all.bottom - all.top);
    scene->overscan_x = static_cast<int>(-all.left);
    scene->overscan_y = static_cast<int>(-all.top);
    scene->frame_width = sequence.width;
    scene->frame_height = sequence.height;
    return;
  }
  // Reached when the rectangle above is too large. With overscan the frame alone may still fit,
  // and it is then used without what lies outside it; without overscan the rectangle was the
  // frame, so this test refuses it.
  if (sequence.width > MAX_COMPOSITION_SIZE || sequence.height > MAX_COMPOSITION_SIZE) {
    throw Failure(EXIT_BAD_INPUT,
                  origin + ": " + sequence.paths.front() + " is " + std::to_string(sequence.width) +
                      "x" + std::to_string(sequence.height) +
                      ", larger than a composition may be (" +
                      std::to_string(MAX_COMPOSITION_SIZE) + " pixels a side); give --size");
  }
  scene->width = sequence.width;
  scene->height = sequence.height;
}

// Without --frames, the frames the sequence plays at.
void FramesFromSequence(const SequenceLayer& layer, const std::string& origin, Scene* scene) {
  if (scene->frames_given) return;
  int64_t first = 0, last = 0;
  layer.FramesCovered(scene->rate.time_scale, &first, &last);
  // A negative `last` means the sequence is over before frame 0, so nothing of it could be
  // rendered.
  if (last < 0 || last > MaxFrame(scene->rate)) {
    throw Failure(EXIT_BAD_INPUT, origin + ": the sequence plays at composition frames " +
                                      std::to_string(first) + " to " + std::to_string(last) +
                                      ", outside 0 to " + std::to_string(MaxFrame(scene->rate)) +
                                      "; give --frames or --layer-start");
  }
  // Only the start is clamped: a sequence that plays at frames -5 to 20 is rendered from 0 to 20.
  scene->first_frame = std::max<int64_t>(0, first);
  scene->last_frame = last;
}

// The channels of an EXR sequence that .exr output carries beside its
// picture, or null for the picture alone. Only a sequence played file by file
// carries them; otherwise they are said to be left out.
std::shared_ptr<const ChannelPlan> ChannelsOf(const Options& raw, const Scene& scene,
                                              const Sequence& sequence) {
  if (sequence.headers.front().format != "openexr") {
    if (scene.channels.empty()) return nullptr;
    throw Failure(EXIT_BAD_INPUT, raw.at("channels").origin + ": " + sequence.paths.front() +
                                      " is not EXR; only an EXR sequence has channels to choose");
  }
  const bool exr = scene.output_ext == "exr" && scene.output_movie.empty();
  // Channels the user named go on to PlanChannels even when the output cannot carry them, so a
  // wrong name is refused rather than passed over; the test of `exr` after it then gives null.
  if (!exr && scene.channels.empty()) return nullptr;
  auto plan = std::make_shared<ChannelPlan>();
  std::string error;
  if (!PlanChannels(sequence.paths.front(), sequence.headers.front(), scene.channels, plan.get(),
                    &error)) {
    // The channels option is blamed when it was given, otherwise the sequence, whose own channels
    // could not be planned.
    throw Failure(EXIT_BAD_INPUT, (raw.count("channels") ? raw.at("channels").origin
                                                         : raw.at("layer-sequence").origin) +
                                      ": " + error);
  }
  if (plan->plain || !exr) return nullptr;
  if (scene.layer_blend != LayerBlend::kNone) {
    SayChannelsLeftOut(scene, sequence.paths.front());
    return nullptr;
  }
  return plan;
}

// Where a sequence plays in the scene's composition.
SequencePlacement PlacementOf(const Scene& scene) {
  // These are copies of the scene's fields, so the size, the overscan and layer_start must be
  // final before this is called.
  SequencePlacement place;
  place.width = scene.width;
  place.height = scene.height;
  place.placed = scene.frame_width > 0;
  place.left = scene.overscan_x;
  place.top = scene.overscan_y;
  place.start_frame = scene.layer_start;
  place.frame_duration = scene.rate.frame_duration;
  place.files_reached = SourceFramesReachedBy(scene);
  return place;
}

// The order of steps is fixed by what each one needs: the scan gives the size, the size and start
// give the placement, the placement builds the layer, and the layer gives the frame range that the
// warnings are checked against.
LayerSetup SequenceLayerOf(const Options& raw, Scene* scene, int threads) {
  const std::string& origin = raw.at("layer-sequence").origin;
  FramePattern pattern;
  std::string error;
  FramePattern::Parse(scene->layer_path, &pattern, &error);
  Sequence sequence;
  if (!ScanSequence(pattern, scene->max_layer_pixels, &sequence, &error, scene->layer_gap,
                    threads)) {
    throw Failure(EXIT_BAD_INPUT, origin + ": " + error);
  }
  const std::string gaps = SequenceGapWarning(sequence, scene->layer_gap);
  if (!gaps.empty()) Warn(origin + ": " + gaps);
  SizeFromSequence(sequence, origin, scene);
  // With a first file numbered 1001 the sequence starts at composition frame 1001. It must be set
  // before PlacementOf copies it.
  if (scene->layer_start_file) scene->layer_start = sequence.first_number;
  const SequencePlacement place = PlacementOf(*scene);
  LayerSetup out;
  out.files = sequence.paths;
  // The paths and the header are read before `sequence` is moved into the layer; from there on it
  // is reached through layer->sequence().
  out.colour =
      ColourOf(raw, scene, sequence.headers.front().colour_space, sequence.headers.front().type);
  auto layer =
      std::make_unique<SequenceLayer>(std::move(sequence), scene->layer_rate, place, threads);
  layer->SetColour(out.colour.into_working);
  out.channels = ChannelsOf(raw, *scene, layer->sequence());
  // The count includes set 0, the picture itself, which the frame loop renders before the sets
  // from 1 up.
  if (out.channels) scene->frame_worlds = static_cast<int>(out.channels->sets.size());
  layer->CarryChannels(out.channels);
  FramesFromSequence(*layer, origin, scene);
  // This follows FramesFromSequence because that may change the scene's last frame, on which the
  // latest instant depends.
  layer->AskedUntil(LastTimeAskedBy(*scene));
  // Every header was read: a file broken past it fails the frame that shows
  // it, while the files are decoded once, ahead of the render.
  const std::string warning =
      scene->frame_list.empty()
          ? UncoveredFramesWarning(*layer, scene->rate.time_scale, scene->first_frame,
                                   scene->last_frame)
          : UncoveredFramesWarning(*layer, scene->rate.time_scale, scene->frame_list);
  // With the ends held, frames outside the sequence still show a file, so they are not reported.
  if (!warning.empty() && !scene->layer_hold) {
    Warn(warning);
  }
  // The starting values 0 and -1 stand for an empty range.
  int64_t covered_first = 0, covered_last = -1;
  layer->FramesCovered(scene->rate.time_scale, &covered_first, &covered_last);
  const std::string ends = ShutterEndsWarning(*scene, covered_first, covered_last, [&](int64_t t) {
    // An instant outside the sequence can give an index below 0 or past the last file: with 10
    // files only 0 to 9 show one.
    const int64_t index = layer->FileIndexAt(t, scene->rate.time_scale);
    return index >= 0 && index < static_cast<int64_t>(layer->sequence().paths.size());
  });
  if (!ends.empty()) Warn(ends);
  // Held ends are the blender's: a sequence alone is nothing outside itself.
  if (scene->layer_blend != LayerBlend::kNone || scene->layer_hold) {
    auto blended = BlendedSequenceLayer(layer->sequence(), place, *scene, threads);
    blended->blender().SetColour(out.colour.into_working);
    // `sequence` stays null on this path, so ReadError asks the footage, and the frame loop takes
    // the samples of each frame as differing without comparing files.
    out.footage = blended.get();
    out.source = std::move(blended);
    return out;
  }
  // The pointer is taken before ownership moves to `source`; moving a unique_ptr leaves the object
  // where it is, so it stays valid as long as `source` holds the layer.
  out.sequence = layer.get();
  out.source = std::move(layer);
  return out;
}

// A movie can come from either option, and the origin is looked up under the one given because
// raw.at throws for a missing key. OpenMovieLayer fills in the scene's open fields before the
// colour is set up.
LayerSetup MovieLayerOf(const Options& raw, Scene* scene, int draw_threads) {
  const std::string& origin =
      raw.at(raw.count("layer-movie") ? "layer-movie" : "layer-sequence").origin;
  LayerSetup out;
  auto layer = OpenMovieLayer(origin, scene, draw_threads, raw.count("fps") > 0);
  // A movie's frames, of 8 bits or more, are display pictures as players
  // show them: sRGB, into 16-bit worlds.
  out.colour = ColourOf(raw, scene, "", SampleType::kU16);
  layer->blender().SetColour(out.colour.into_working);
  out.footage = layer.get();
  out.source = std::move(layer);
  out.files.push_back(scene->layer_path);
  return out;
}

}  // namespace

// Both pointers are null for an image or the test card, which gives the empty string. The frame
// loop calls this after rendering and fails the frame on any other answer.
std::string LayerSetup::ReadError() const {
  if (sequence && sequence->failed()) return sequence->error();
  if (footage && footage->failed()) return footage->error();
  return "";
}

namespace {

// A whole rate prints as "24", another as its fraction, such as "30000/1001".
std::string RateText(const Rational& r) {
  return r.den == 1 ? std::to_string(r.num) : std::to_string(r.num) + "/" + std::to_string(r.den);
}

// With -v: what the stages decided, once the layer had its say.
void NoteSetup(const Scene& scene, const LayerSetup& setup, int draw_threads) {
  // Indexed by the value of LayerKind, so the entries must keep the order of that enum.
  static const char* const kinds[] = {"the test card", "image", "sequence", "movie"};
  std::string layer = std::string("layer: ") + kinds[static_cast<int>(scene.layer)];
  if (scene.layer != LayerKind::kTestCard) layer += " " + scene.layer_path;
  if (setup.files.size() > 1)
    layer += ", " + Count(static_cast<int64_t>(setup.files.size()), "file", "files");
  if (scene.layer == LayerKind::kSequence || scene.layer == LayerKind::kMovie) {
    layer += ", at " + RateText(scene.layer_rate) + " fps" +
             (scene.layer_rate_given ? " (--layer-fps)" : "") + ", from composition frame " +
             (scene.layer_start_file ? std::string("of its first file's number")
                                     : std::to_string(scene.layer_start)) +
             ", between frames " + LayerBlendName(scene.layer_blend);
  }
  Note(layer);
  const std::string frames = scene.frame_list.empty() ? std::to_string(scene.first_frame) + "-" +
                                                            std::to_string(scene.last_frame)
                                                      : FrameListText(scene.frame_list);
  Note("composition: " + std::to_string(scene.width) + "x" + std::to_string(scene.height) +
       (scene.size_given ? "" : " (not given)") + " at " + scene.rate.name + " fps, " +
       Count(FrameCount(scene), "frame", "frames") + " (" + frames + ")" +
       (scene.frames_given ? "" : ", not given"));
  Note("render: " + std::to_string(static_cast<int>(scene.depth)) + "-bit worlds, " +
       Count(scene.samples, "sample", "samples") + ", " + Count(draw_threads, "thread", "threads") +
       (scene.threads > 0 ? " (--threads)" : " (the CPU budget)"));
  const ColourPipeline& c = setup.colour;
  // Returning here also keeps the lines below from using `config` when there is no pipeline.
  if (!c.on()) {
    Note("colour: none (values averaged as stored)");
    return;
  }
  // Where a conversion is null, the working space's own name is printed for that side.
  Note("colour: " + (c.into_working ? c.into_working->from() : c.working) +
       " to the working space " + c.working + ", then " +
       (c.to_output ? c.to_output->to() : c.working) + " in the output files (config " +
       c.config->path() + ")");
}

// Each file-based kind returns from inside the try, and the test card breaks out to the code after
// it. Only filesystem errors are turned into a Failure here; a Failure thrown by a builder passes
// through unchanged.
LayerSetup LayerOf(const Options& raw, Scene* scene, int draw_threads) {
  try {
    switch (scene->layer) {
      case LayerKind::kImage:
        return ImageLayer(raw, scene, draw_threads);
      case LayerKind::kSequence:
        return SequenceLayerOf(raw, scene, draw_threads);
      case LayerKind::kMovie:
        return MovieLayerOf(raw, scene, draw_threads);
      case LayerKind::kTestCard:
        break;
    }
  } catch (const std::filesystem::filesystem_error& e) {
    // A path the system refuses to look at is bad input like a missing file.
    const char* name = scene->layer == LayerKind::kImage ? "layer-image"
                       : raw.count("layer-movie")        ? "layer-movie"
                                                         : "layer-sequence";
    // The option is chosen in the same order as in MovieLayerOf, so that `at` finds the one that
    // was given.
    throw Failure(EXIT_BAD_INPUT, raw.at(name).origin + ": " + e.code().message() + ": " +
                                      Printable(e.path1().string()));
  }
  // The test card's colours are display colours, as an 8-bit picture's.
  LayerSetup out;
  out.colour = ColourOf(raw, scene, "", SampleType::kU8);
  auto card = std::make_unique<AnimatedLayer>(scene->width, scene->height, HostBlurOf(*scene),
                                              draw_threads);
  card->SetColour(out.colour.into_working);
  out.source = std::move(card);
  return out;
}

}  // namespace

LayerSetup SetUpLayer(const Options& raw, Scene* scene, int draw_threads) {
  // Checked before any file is opened, since the other layer kinds do not look at the chosen
  // channels.
  if (!scene->channels.empty() && scene->layer != LayerKind::kSequence) {
    throw Failure(EXIT_BAD_INPUT, raw.at("channels").origin +
                                      ": only an EXR --layer-sequence has channels to choose");
  }
  // The builders change the scene, so the notes are written only after them.
  LayerSetup setup = LayerOf(raw, scene, draw_threads);
  NoteSetup(*scene, setup, draw_threads);
  return setup;
}

}  // namespace vcli
