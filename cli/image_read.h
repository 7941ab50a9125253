// Reading image files through OpenImageIO. The effect works on straight
// colour, so files are read into straight RGBA: EXR (premultiplied by
// convention) is divided by alpha; PNG and TIFF are taken as straight alpha.
#pragma once

#include <string>

#include "cli/pixels.h"

namespace vcli {

struct ImageInfo {
  int width = 0;
  int height = 0;
  std::string format;  // OpenImageIO's format name: "png", "tiff", "openexr"
};

// Opens the file and reads its header only.
bool ReadImageInfo(const std::string& path, ImageInfo* info, std::string* error);
// The whole first subimage as straight RGBA of the file's own kind of sample
// (8-bit, 16-bit or float). Grey becomes red = green = blue; no alpha is opaque.
bool ReadImage(const std::string& path, Image* image, std::string* error);

// OpenImageIO's last error message without trailing blanks, or `fallback`.
std::string OiioError(const std::string& fallback);

}  // namespace vcli
