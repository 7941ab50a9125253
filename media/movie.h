// Movie files through FFmpeg's libraries: a movie read as footage (its frames
// in presentation order, at the stream's frame rate) and the render written
// as a movie, whole or not at all.
//
// A movie path is outside input. It is opened by us as a plain file and
// handed to FFmpeg as an open stream, so that no name is taken for a protocol
// ("concat:", "http:", "pipe:") and no demuxer opens other files it names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/world.h"
#include "media/fps.h"
#include "media/output_file.h"
#include "media/pixels.h"

namespace vcli {

// Extensions read as movies: mov, mp4, m4v, mkv, webm, avi, mxf.
bool IsMovieExtension(const std::string& ext);
// Extensions written as movies: mkv (FFV1 with alpha), mov (PNG with alpha),
// mp4 (H.264 without alpha, flattened over black).
bool IsMovieOutputExtension(const std::string& ext);

struct MovieInfo {
  int width = 0;  // as shown: turned as the stream's display matrix says
  int height = 0;
  Rational rate;       // frames a second as the stream states it; 0 when it states none
  int64_t frames = 0;  // in presentation order
  int bits = 8;        // 8, or 16 for deeper streams
  bool alpha = false;
  std::string codec;  // FFmpeg's name: "ffv1", "h264"
  // When each frame is presented, as libavformat gives it (edit lists and
  // the stream's start applied): starts[n] of frame n, from frame 0's, in
  // units of time_base seconds; the last frame lasts until `end`.
  Rational time_base;
  std::vector<int64_t> starts;
  int64_t end = 0;
  // Whether frame n starts at n / rate, to within a unit of time_base (the
  // rounding of the container's timestamps).
  bool even = true;
  // The stream's length as the file states it, in time_base units from
  // frame 0; -1 when it states none.
  int64_t stated_end = -1;
  int rotation = 0;  // degrees clockwise the pictures are turned to be shown
  // A shown pixel's width over its height (1440x1080 HDV at 4/3 is shown
  // 1920 wide), as the stream or its container says; 1/1 when neither does.
  Rational pixel_aspect{1, 1};
  bool interlaced = false;
};

// Reads a movie's video stream frame by frame: frame n is the n-th in order
// of presentation time; info().starts says when each is shown.
class MovieReader {
 public:
  // Opens `path`, checks its video stream and counts and times its frames:
  // from the demuxer's index where it lists every frame (QuickTime/MP4,
  // AVI), from Matroska's block headers, else by reading every packet once.
  // Null with a message. Only the containers of IsMovieExtension are
  // opened, whatever the file's name.
  static std::unique_ptr<MovieReader> Open(const std::string& path, std::string* error);
  ~MovieReader();
  MovieReader(const MovieReader&) = delete;
  MovieReader& operator=(const MovieReader&) = delete;

  const MovieInfo& info() const;
  // From now on frames are resampled across to square pixels covering the
  // same picture, and info() says so: its width and a pixel aspect of 1.
  void ShowSquarePixels();
  // Frame `index` as straight RGBA, 8-bit or 16-bit as info().bits says,
  // turned upright, of info()'s size. A frame the decoder finds damaged fails. Reading forward
  // decodes on; going back or far ahead seeks. Not for several threads at
  // once.
  bool Read(int64_t index, Image* image, std::string* error);

  struct State;

 private:
  explicit MovieReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What a movie is written as.
struct MovieSettings {
  int width = 0;
  int height = 0;
  // 8-bit worlds are stored in 8 bits, deeper ones in 16; H.264 takes 8
  // bits and even sizes.
  vhost::Depth depth = vhost::Depth::k8;
  // Frames last frame_duration / time_scale seconds each, exactly.
  uint32_t time_scale = 24;
  int32_t frame_duration = 1;
  Rational pixel_aspect{1, 1};  // a pixel's width over its height, said in the header
  // The colours are the sRGB display encoding's, which the header then says;
  // else it names no primaries or transfer.
  bool srgb = true;
};

// Writes frames into an OutputFile, placed by Finish (or End, then Place); a
// writer destroyed before that removes its file.
class MovieWriter {
 public:
  // `path`'s extension chooses the codec (IsMovieOutputExtension).
  // `folder` is the folder of `path` as the run opened it (null: its own).
  static std::unique_ptr<MovieWriter> Create(const std::string& path, const MovieSettings& settings,
                                             std::string* error,
                                             std::shared_ptr<OutputFolder> folder = nullptr);
  static std::unique_ptr<MovieWriter> Create(const std::string& path, int width, int height,
                                             vhost::Depth depth, uint32_t time_scale,
                                             int32_t frame_duration, std::string* error,
                                             std::shared_ptr<OutputFolder> folder = nullptr);
  ~MovieWriter();
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  // Appends a frame of the movie's size.
  bool Add(const vhost::World& frame, std::string* error);
  // Ends the stream, syncs the file to the disk and renames it into place;
  // without `replace`, a file already there is kept and this one dropped.
  bool Finish(bool replace, std::string* error);
  // Finish in two steps, so that several movies are placed together: ends
  // the stream and seals the file (false with a message, or with none once
  // `stop`, asked as it goes, says so), then places it.
  bool End(const StopFn& stop, std::string* error);
  Placed Place(const Placing& placing, std::string* error);
  int64_t frames() const;

  struct State;

 private:
  explicit MovieWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Why a movie of this extension and these settings cannot be written, or
// empty: its encoder is opened with them, so that what it refuses is known
// before any frame is rendered.
std::string MovieOutputProblem(const std::string& ext, const MovieSettings& settings);

}  // namespace vcli
