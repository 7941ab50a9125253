// PNG files encoded by our own writer over libdeflate, which compresses about
// three times as fast as zlib at the same level for files a few percent
// larger. The pixels are what any PNG reader decodes from OpenImageIO's own
// files of the same image: RGBA, 8 or 16 bits, not interlaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/pixels.h"

namespace vcli {

// zlib's default, which OpenImageIO's writer uses too.
constexpr int PNG_COMPRESSION_LEVEL = 6;

// The whole file of `image` (kU8 or kU16, straight RGBA) in *file. False with
// a message for another sample type, a size PNG cannot hold or no memory.
bool EncodePng(const Image& image, std::vector<uint8_t>* file, std::string* error,
               int level = PNG_COMPRESSION_LEVEL);

}  // namespace vcli
