// Writing image files through OpenImageIO, from straight RGBA: EXR is
// premultiplied by convention, so it is multiplied by alpha on writing; PNG and
// TIFF keep straight alpha. Writes go to a temporary name in the target folder
// and are renamed into place, so a file is whole or absent.
#pragma once

#include <string>

#include "cli/pixels.h"
#include "host/world.h"

namespace vcli {

// The extensions we write: png, tif, tiff, exr.
bool IsWritableExtension(const std::string& ext);
// What a file of this extension stores for a world of this depth: PNG 8 or 16
// bits, TIFF as deep as the world, EXR float.
SampleType FileSampleType(const std::string& ext, vhost::Depth depth);

// Writes `image` to `path` whole or not at all; creates missing folders. With
// `existed` given, a file already at `path` is never replaced, even one that
// appears while this one is written: *existed says whether that happened.
bool WriteImageAtomic(const Image& image, const std::string& path, std::string* error,
                      bool* existed = nullptr);

}  // namespace vcli
