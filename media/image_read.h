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

// Layers larger than this many pixels are refused unless the user raises the
// limit: 16384 x 16384.
constexpr int64_t DEFAULT_MAX_LAYER_PIXELS = int64_t{1} << 28;

// Header, size check and every stored pixel, in one call.
bool ReadImage(const std::string& path, Image* image, std::string* error,
               int64_t max_pixels = DEFAULT_MAX_LAYER_PIXELS);

// OpenImageIO's last error message without trailing blanks, or `fallback`.
std::string OiioError(const std::string& fallback);

}  // namespace vcli
