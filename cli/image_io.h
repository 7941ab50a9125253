// Image files through OpenImageIO. The effect works on straight colour, so
// files are read into straight RGBA and written from it: EXR (premultiplied by
// convention) is divided by alpha on reading and multiplied on writing; PNG
// and TIFF are taken as straight alpha. Writes go to a temporary name in the
// target folder and are renamed into place, so a file is whole or absent.
#pragma once

#include <string>

#include "cli/pixels.h"
#include "host/world.h"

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

// The extensions we write: png, tif, tiff, exr.
bool IsWritableExtension(const std::string& ext);
// What a file of this extension stores for a world of this depth: PNG 8 or 16
// bits, TIFF as deep as the world, EXR float.
SampleType FileSampleType(const std::string& ext, vhost::Depth depth);

// Writes `image` to `path` whole or not at all; creates missing folders.
bool WriteImageAtomic(const Image& image, const std::string& path, std::string* error);

}  // namespace vcli
