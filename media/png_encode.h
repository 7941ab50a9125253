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

// A picture of at least this many bytes is compressed in bands on up to
// `threads` threads, where there are at least PARALLEL_DEFLATE_THREADS: zlib
// is slower than libdeflate by about 2.3x on one thread, and 1.6x faster than
// it on four, 2.6x on eight, for a 3840x2160 16-bit frame 0.4% larger.
constexpr size_t PARALLEL_DEFLATE_BYTES = size_t{24} << 20;
constexpr int PARALLEL_DEFLATE_THREADS = 4;

// The whole file of `image` (kU8 or kU16, straight RGBA) in *file. False with
// a message for another sample type, a size PNG cannot hold or no memory.
// `scratch`, when given, holds the filtered rows, kept from frame to frame.
bool EncodePng(const Image& image, std::vector<uint8_t>* file, std::string* error,
               int level = PNG_COMPRESSION_LEVEL, int threads = 1,
               std::vector<uint8_t>* scratch = nullptr);

// One zlib stream of `size` bytes at `data`, compressed in bands of
// `band_bytes` on up to `threads` threads of the shared pool, as parallel gzip
// does: each band ends on a byte with an empty stored block and starts with
// no history, and the checksum is the whole data's. False for no memory.
bool ZlibInBands(const uint8_t* data, size_t size, int level, int threads, size_t band_bytes,
                 std::vector<uint8_t>* out);

}  // namespace vcli
