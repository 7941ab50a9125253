// Reading image files through OpenImageIO. The effect works on straight
// colour, so files are read into straight RGBA: EXR (premultiplied by
// convention) is divided by alpha; PNG, DPX and Cineon are taken as straight
// alpha, TIFF as its header says. A file's header is read and checked first,
// so that no size it declares is allocated before it is found acceptable.
#pragma once

#include <OpenImageIO/paramlist.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/pixels.h"

namespace vcli {

// A rectangle of pixels, left and top inclusive, right and bottom exclusive.
struct PixelRect {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

// What a file declares, from its header alone.
struct ImageHeader {
  std::string format;  // OpenImageIO's format name: "png", "tiff", "openexr", "dpx"
  // The picture's frame: EXR's display window, the stored pixels elsewhere.
  int full_width = 0;
  int full_height = 0;
  int64_t full_x = 0;  // where the frame starts in the file's own coordinates
  int64_t full_y = 0;
  // The stored pixels (EXR's data window) in the frame's coordinates: they
  // may start left of or above the frame and reach past it.
  PixelRect data;
  SampleType type = SampleType::kU8;  // what the pixels decode into
  int bits = 8;                       // bits of a stored sample (10 for most DPX)
  // The file's channels that hold red, green, blue and alpha; grey repeats
  // one channel three times, and alpha is -1 when the picture is opaque.
  int channel[4] = {0, 0, 0, -1};
  bool premultiplied = false;  // colour stored multiplied by alpha
  std::string colour_space;    // the colour space it names (oiio:ColorSpace), if any
  int channels = 0;            // every channel the file has
  bool tiled = false;
  int64_t tile_pixels = 0;  // of one tile, for a tiled file

  int64_t data_pixels() const { return (data.right - data.left) * (data.bottom - data.top); }
};

// Opens the file and reads its header only. False with a message for a file
// that is missing, not an image, deep, a volume, or without colour channels.
bool ReadImageHeader(const std::string& path, ImageHeader* header, std::string* error);

// Whether what the header declares stays within `max_pixels`, for the frame,
// the stored pixels and a tile alike. False with a message giving the sizes.
bool CheckImageSize(const std::string& path, const ImageHeader& header, int64_t max_pixels,
                    std::string* error);

// Decodes the stored pixels of the file whose header is `header`, keeping only
// those inside `keep` (frame coordinates; null keeps them all), into straight
// RGBA of the header's sample type. The image's `left` and `top` say where it
// lies in the frame. False with a message when the file no longer matches its
// header or its pixels cannot be read.
bool ReadImagePixels(const std::string& path, const ImageHeader& header, const PixelRect* keep,
                     Image* image, std::string* error);

// What a file's header says beside its pixels, for files written from it.
struct ImageMetadata {
  bool exr = false;
  std::string compression;  // as the header names it: "piz", "zip", "dwaa"...
  bool half = false;        // its colour channels stored as half floats
  int full_x = 0;           // where its frame (EXR's display window) starts
  int full_y = 0;
  // The header's other attributes, as OpenImageIO names them: frame rate,
  // timecode, chromaticities, colour space and whatever a studio added.
  OIIO::ParamValueList attributes;
};

// Reads the header of `path` only. False with a message, as ReadImageHeader.
bool ReadImageMetadata(const std::string& path, ImageMetadata* metadata, std::string* error);

// Told, from whichever thread decodes, of each file of float samples whose
// colour or alpha reach outside 0 to 1, with the lowest and highest sample:
// for a run whose worlds cannot hold them. Empty: nobody is told, and the
// samples are not looked at.
using RangeNote = std::function<void(const std::string& path, float lo, float hi)>;
void NoteOutOfRange(RangeNote note);

// The channels a layer carries beside its picture, and how. A blurred set is
// up to three channels of one part (EXR's subimage) averaged like colour,
// weighted by that part's alpha; set 0 is the header's own RGBA. Held
// channels must not be averaged (depth Z and ZBack, object and material ids)
// and are taken as one instant shows them.
struct ChannelSet {
  int part = 0;
  int colour[3] = {-1, -1, -1};  // the file's channels; -1: none
  int alpha = -1;                // -1: opaque wherever the part stores pixels
  bool converted = true;         // R, G and B: between colour spaces as the picture is
};
struct HeldChannel {
  int part = 0;
  int index = 0;
  std::string format;         // how it is written: "half" or "float"
  bool unsigned_int = false;  // stored as unsigned integers (ids): written as floats
};
// Where each channel a part writes comes from: a set's slot (3: its
// alpha), or a held channel.
struct CarriedChannel {
  std::string name;
  int set = -1;
  int slot = 0;
  int held = -1;
};
struct PartChannels {
  std::string name;                      // the part's name in a file of several
  std::vector<CarriedChannel> channels;  // in the file's order
};
struct ChannelPlan {
  std::vector<ChannelSet> sets;
  std::vector<HeldChannel> held;  // read four to an image
  std::vector<PartChannels> parts;
  // Only the picture's own channels of one part: written as any picture.
  bool plain = true;
};

// Whether a channel named `name` holds values that must not be averaged.
bool IsHeldChannel(const std::string& name);

// How the channels of the file at `path`, whose first part has `header`, are
// carried: all of them, or those `wanted` names (a channel's name, or a
// layer's prefix such as "diffuse"). False with a message for a file that
// cannot be read or a wanted name it lacks.
bool PlanChannels(const std::string& path, const ImageHeader& header,
                  const std::vector<std::string>& wanted, ChannelPlan* plan, std::string* error);

// The blurred sets of `plan` inside `keep`, decoded once: (*sets)[0] as
// ReadImagePixels gives it, the others as straight colour with their alpha,
// each where its part stores pixels. False with a message.
bool ReadChannelSets(const std::string& path, const ImageHeader& header, const PixelRect* keep,
                     const ChannelPlan& plan, std::vector<Image>* sets, std::string* error);
// The held channels of `plan` inside `keep`, as they are stored, each in
// slot 0 of a float image of its own. False with a message.
bool ReadHeldChannels(const std::string& path, const ImageHeader& header, const PixelRect* keep,
                      const ChannelPlan& plan, std::vector<Image>* held, std::string* error);

// Layers larger than this many pixels are refused unless the user raises the
// limit: 16384 x 16384.
constexpr int64_t DEFAULT_MAX_LAYER_PIXELS = int64_t{1} << 28;

// Header, size check and every stored pixel, in one call.
bool ReadImage(const std::string& path, Image* image, std::string* error,
               int64_t max_pixels = DEFAULT_MAX_LAYER_PIXELS);

// OpenImageIO's last error message without trailing blanks, or `fallback`.
std::string OiioError(const std::string& fallback);

}  // namespace vcli
