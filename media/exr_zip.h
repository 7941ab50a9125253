// EXR's ZIP compression by our own chunk encoder over libdeflate. OpenEXR
// lays out the file (header, attributes, channels, half or float samples) as
// an uncompressed file, and we compress its lines in chunks, as its ZIP
// compressor would: each chunk's bytes split into their even and odd halves,
// each byte stored as its difference from the one before, deflated into a
// zlib stream. OpenEXR 3.1 deflates through zlib on its own pool; libdeflate
// does the same on our threads in about a third of zlib's time, for files a
// few percent larger (a 1080p float frame blurred over 8 samples: 250 ms and
// 18.08 MB a frame against zlib's 685 ms and 17.73 MB at OpenEXR's level 4).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/pixels.h"

namespace vcli {

// libdeflate's level for EXR's chunks: its fastest, whose files are within
// about 2% of zlib's at any level on blurred float frames.
constexpr int EXR_ZIP_LEVEL = 1;

// Lines a chunk holds under `compression` as OpenImageIO names it ("zip" 16,
// "zips" 1, a level after a colon ignored); 0 for any other compression.
int ZipChunkLines(const std::string& compression);

// `file`, a single-part scanline EXR file without compression and of
// increasing lines, as OpenEXR writes one, into *out as the same file with
// ZIP compression of `lines` (1 or 16) lines a chunk; the chunks compressed
// on up to `threads` threads of the shared pool. False with a message where
// `file` is not such a file.
bool ZipExrFile(const std::vector<uint8_t>& file, int lines, int threads, std::vector<uint8_t>* out,
                std::string* error);

// The same for `image` (float, straight RGBA) from `header`, the file
// OpenEXR writes for it without compression when no line is written (its
// header and an offset table of zeros): the lines built from the image
// itself, colour multiplied by alpha as the file stores it. False where
// `header` is not of float R, G, B and A of the image's size (nothing is
// written then).
bool ZipExrRgba(const std::vector<uint8_t>& header, const Image& image, int lines, int threads,
                std::vector<uint8_t>* out);

}  // namespace vcli
