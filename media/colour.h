// Colour management through OpenColorIO (by way of OpenImageIO's
// ColorConfig): layers are converted from their own colour space into the
// working space once, as each source frame is decoded, so that the effect
// averages light rather than encoded numbers; finished frames are converted
// from the working space into their file's space as they are encoded. The
// working space "none" turns all of it off: pixels go through as stored.
#pragma once

#include <OpenImageIO/color.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/world.h"
#include "media/pixels.h"

namespace vcli {

// The working space that turns colour management off.
constexpr const char* NO_WORKING_SPACE = "none";
// The defaults, by name in our own config (and, where a config lacks them,
// by role).
constexpr const char* DEFAULT_WORKING_SPACE = "lin_rec709";
constexpr const char* DISPLAY_SPACE = "sRGB";

// A conversion between two colour spaces of straight (not premultiplied)
// RGBA; alpha is left as it is.
class ColourConversion {
 public:
  ColourConversion(std::shared_ptr<const OIIO::ColorProcessor> processor, std::string from,
                   std::string to);
  const std::string& from() const { return from_; }
  const std::string& to() const { return to_; }

  // `pixels` straight RGBA floats, in place.
  void Apply(float* rgba, int64_t pixels) const;
  // The image's samples, whatever their type, into float samples of the
  // target space, on up to `threads` threads.
  void Apply(Image* image, int threads) const;
  // The world's pixels in place, at the world's depth (integer depths are
  // rounded to nearest), on up to `threads` threads.
  void Apply(vhost::World& world, int threads) const;

 private:
  // For a conversion that treats each channel on its own: what every one of
  // `levels` integer samples (0 to levels - 1, over levels - 1) becomes, red's
  // then green's then blue's; made at first use. Null for one that mixes
  // channels.
  const std::vector<float>* Table(int levels) const;
  template <typename P>
  void ConvertRow(vhost::World& world, int y, int levels, std::vector<float>* row) const;

  std::shared_ptr<const OIIO::ColorProcessor> processor_;
  std::string from_, to_;
  bool per_channel_;
  mutable std::mutex tables_mutex_;
  mutable std::map<int, std::vector<float>> tables_;  // by levels
};

// An OpenColorIO config and the spaces it defines.
class ColourConfig {
 public:
  // `path` given: that config. Empty: the one $OCIO names, else our own
  // (share/velltrace/colour/config.ocio beside the executable, or the source
  // tree's). Null with a message when it cannot be read.
  static std::shared_ptr<const ColourConfig> Load(const std::string& path, std::string* error);
  ~ColourConfig();

  const std::string& path() const { return path_; }
  std::vector<std::string> Spaces() const;
  // The space `name` means: a space's name (any case), one of its aliases,
  // or a role ("scene_linear"). Empty when the config has none.
  std::string Find(const std::string& name) const;
  // Whether the space holds linear light (its family or encoding say so, or
  // it is the scene_linear role's).
  bool IsLinear(const std::string& space) const;
  // What a space is, for listings: its family and description.
  std::string Describe(const std::string& space) const;

  // From one space to another, by the names Find takes. Null without a
  // message when both are the same space; null with one for a name the
  // config lacks or a conversion OpenColorIO cannot make.
  std::shared_ptr<const ColourConversion> Conversion(const std::string& from, const std::string& to,
                                                     std::string* error) const;

 private:
  ColourConfig(std::unique_ptr<OIIO::ColorConfig> config, std::string path);
  std::unique_ptr<OIIO::ColorConfig> config_;
  std::string path_;
};

// Where our own config is found: beside the executable as installed, else
// the source tree's. Empty when neither is there.
std::string BuiltInColourConfigPath();

// The space a layer file is in when none is given: the one its header names
// (OpenImageIO's oiio:ColorSpace), when the config knows it; else scene
// linear for float samples and sRGB for integer ones.
std::string DefaultLayerSpace(const ColourConfig& config, const std::string& file_space,
                              SampleType stored);
// The space an output file of this extension is written in when none is
// given: scene linear for EXR, the sRGB display encoding for the rest (PNG,
// TIFF, movies).
std::string DefaultOutputSpace(const ColourConfig& config, const std::string& ext);

// Conversions on both sides of a render with a working space.
struct ColourPipeline {
  std::shared_ptr<const ColourConfig> config;
  std::string working;                                   // empty: no colour management
  std::shared_ptr<const ColourConversion> into_working;  // the layer's; null: as stored
  std::shared_ptr<const ColourConversion> to_output;     // the frames' files
  std::shared_ptr<const ColourConversion> to_display;    // the contact sheet
  bool on() const { return !working.empty(); }
};

// What a render asks for, by name; empty names take the defaults.
struct ColourChoice {
  std::string config;   // the config file; empty: $OCIO, else our own
  std::string layer;    // the layer's space; empty: DefaultLayerSpace
  std::string working;  // NO_WORKING_SPACE: no colour management
  std::string output;   // the output files'; empty: DefaultOutputSpace
};

// The conversions of a render whose layer file names `file_space` in its
// header and stores `stored` samples, written to files of `output_ext`.
// False with a message for a config that cannot be read or a space it lacks,
// and in *culprit the option at fault ("working-space"; empty for $OCIO).
bool MakeColourPipeline(const ColourChoice& choice, const std::string& file_space,
                        SampleType stored, const std::string& output_ext, ColourPipeline* out,
                        std::string* culprit, std::string* error);

// The depth a render needs to hold the working space when none is given:
// float for a float layer, 16 bits otherwise.
vhost::Depth WorkingDepth(SampleType stored);

}  // namespace vcli
