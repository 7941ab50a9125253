// The render command's footage: a movie or a blended image sequence as the
// layer, and a movie as the output, for the layer and output stages.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/scene.h"
#include "layers/footage_layer.h"
#include "layers/sequence_layer.h"
#include "media/movie.h"

namespace vcli {

// The source frames of footage at the scene's layer rate that a composition
// frame's requests and the next frame's show: the effect's samples across its
// shutter (the control's angle from the frame's instant, or with the override
// off the composition's angle from its phase) and the frame's own instant.
int64_t SourceFramesReachedBy(const Scene& scene);
// The latest instant any sample of the scene's frames shows, in host time
// units from the composition's start.
int64_t LastTimeAskedBy(const Scene& scene);

// The warning for the frames of `scene` that show footage (covered_first to
// covered_last) but whose shutter reaches past its first or last frame, as
// `shows` (whether a composition time shows a source frame) says; empty
// without any, or when the ends are held.
std::string ShutterEndsWarning(const Scene& scene, int64_t covered_first, int64_t covered_last,
                               const std::function<bool(int64_t)>& shows);

// Opens the movie of `scene` (named by `origin` in messages), placed as a
// sequence is: its rate is the layer's unless --layer-fps gave one, and the
// composition's unless `fps_given`; its size the composition's unless
// --size gave one, and without --frames the frames it plays at are
// rendered. Played at its own rate, each frame shows at its own timestamp.
// Warns of frames it does not cover. Throws Failure: bad input for a movie
// that cannot be read, a failure for one cut short.
std::unique_ptr<FootageLayer> OpenMovieLayer(const std::string& origin, Scene* scene, int threads,
                                             bool fps_given = true);
// A checked image sequence, placed by `placement`, shown through the blender
// of `scene`.
std::unique_ptr<FootageLayer> BlendedSequenceLayer(const Sequence& sequence,
                                                   const SequencePlacement& placement,
                                                   const Scene& scene, int threads);

// The movies of a render: the frames with the effect and, for --compare,
// without it (name_without.ext). Each is written whole when Finish is called
// or not at all; with --no-clobber an existing one is left as it is.
class MovieOutput {
 public:
  // Throws Failure: bad input for a size the codec cannot take. The movies
  // go into `folder`, the folder of the output as the run opened it.
  MovieOutput(const Scene& scene, std::shared_ptr<OutputFolder> folder);

  // Whether no movie is to be written (all exist, with --no-clobber).
  bool writes_nothing() const { return with_path_.empty() && without_path_.empty(); }
  bool wants_without() const { return !without_path_.empty(); }
  // Throws Failure. The first call makes the temporary files, inside the
  // frame loop, where Ctrl-C ends the run cleanly.
  void Write(const vhost::World& with, const vhost::World* without);
  // Ends both movies, then places them together. False, with neither
  // placed, once `stop` says so. Throws Failure.
  bool Finish(const StopFn& stop);
  // Whether Finish placed the movies.
  bool placed() const { return placed_; }
  // The frames the placed movies hold.
  int64_t written() const;

 private:
  MovieSettings settings_;
  bool no_clobber_;
  bool placed_ = false;
  std::shared_ptr<OutputFolder> folder_;
  std::string with_path_, without_path_;  // empty: not written
  std::unique_ptr<MovieWriter> with_, without_;
};

// The movie beside `movie` that holds the frames without the effect.
std::string CompareMoviePath(const std::string& movie);

}  // namespace vcli
