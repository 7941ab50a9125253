// Writing image files through OpenImageIO, from straight RGBA: EXR is
// premultiplied by convention, so it is multiplied by alpha on writing; PNG and
// TIFF keep straight alpha. Nothing is lost: the file is encoded in memory and
// written as an OutputFile in one go, its bytes read back through its
// descriptor against their CRC (with WriteCheck::kFull decoded too, as an image
// of the right size) before it takes its name. On any failure what was at the
// target stays as it was.
#pragma once

#include <OpenImageIO/paramlist.h>

#include <memory>
#include <string>
#include <vector>

#include "host/world.h"
#include "media/image_read.h"
#include "media/output_file.h"
#include "media/pixels.h"

namespace vcli {

// The extensions we write: png, tif, tiff, exr.
bool IsWritableExtension(const std::string& ext);
// What a file of this extension stores for a world of this depth: PNG 8 or 16
// bits, TIFF as deep as the world, EXR float (stored as
// ExrOptions say).
SampleType FileSampleType(const std::string& ext, vhost::Depth depth);

// EXR's compression where nothing else decides it. Of PIZ and ZIP on one
// thread, a photo-like 1080p float frame blurred over 8 samples and
// premultiplied, as the file stores it: ZIP through zlib 572 ms and 21.7 MB,
// PIZ 588 ms and 21.3 MB, and ZIP decodes faster; our own ZIP encoder
// (media/exr_zip.h) takes about a third of zlib's time. PIZ is three times as
// fast as zlib only on frames no blur has averaged, and 8% larger there.
constexpr const char* DEFAULT_EXR_COMPRESSION = "zip";

// How an EXR file is laid out and what its header says beside the pixels.
struct ExrOptions {
  // The display window; 0: the image's own size. The image's left and top
  // place its pixels, the data window, in it.
  int full_x = 0;
  int full_y = 0;
  int full_width = 0;
  int full_height = 0;
  std::string compression = DEFAULT_EXR_COMPRESSION;
  bool half = false;  // colour stored as half floats, else as floats
  // Written into the header as given; layout attributes (compression, the
  // windows) are the fields above, and OpenImageIO's own are left out.
  OIIO::ParamValueList attributes;
};

// OpenEXR's compressions, as --compression names them.
constexpr const char* EXR_COMPRESSIONS = "none|rle|zips|zip|piz|pxr24|b44|b44a|dwaa|dwab";

// One part of an EXR file of any channels: interleaved floats as the file
// stores them (colour multiplied by alpha), its data window placed in the
// frame by left and top.
struct ExrPart {
  std::string name;  // a part's name, when the file has several
  int width = 0;
  int height = 0;
  int64_t left = 0;
  int64_t top = 0;
  std::vector<std::string> channels;
  // Each channel's stored type ("half", "float", "uint"); empty: as
  // ExrOptions::half says.
  std::vector<std::string> formats;
  std::vector<float> samples;
};

// Writes `parts` as one EXR file at `path`, as WriteImage writes a picture,
// each part with the header of `exr`.
Placed WriteExrParts(const std::vector<ExrPart>& parts, const std::string& path,
                     const Placing& placing, std::string* error,
                     std::shared_ptr<OutputFolder> folder, const ExrOptions& exr);

// The rectangle of `image` outside which every sample is zero, in the
// image's own pixels; of one pixel when all are.
PixelRect PictureRect(const Image& image);

// The part of `image` outside which every sample is zero, as an image placed
// where it lies (left, top); an image of nothing but zeros keeps one pixel.
Image PictureBounds(const Image& image);
// The same into *bounds, whose memory is reused.
void PictureBounds(const Image& image, Image* bounds);
// The same of `r`, the image's PictureRect.
void PictureBounds(const Image& image, const PixelRect& r, Image* bounds);

// What a writer keeps from one file to the next, so that the files after the
// first find their memory mapped already: a frame's pages cost about a tenth
// of an EXR file's time, faulted in and cleared.
struct WriteBuffers {
  std::vector<float> premultiplied;     // a band of EXR's samples
  std::vector<unsigned char> plain;     // an EXR file, or its header, before its chunks are made
  std::vector<unsigned char> bytes;     // the encoded file
  std::vector<unsigned char> filtered;  // PNG's filtered rows
};

// Writes `image` to `path` whole or not at all, in `folder`, the folder of
// `path` opened once for a run (null: a folder of its own, made where
// missing). A file kept (without placing.replace) is not encoded at all.
// A large PNG, and an EXR file's ZIP chunks, are compressed on up to
// `threads` threads of the shared pool, as many as are free. kFailed with a message naming `path`
// and the system's error.
Placed WriteImage(const Image& image, const std::string& path, const Placing& placing,
                  std::string* error, std::shared_ptr<OutputFolder> folder = nullptr,
                  const ExrOptions* exr = nullptr, WriteBuffers* buffers = nullptr,
                  int threads = 1);

// The same in a folder of its own. With `existed` given, a file already at
// `path` is never replaced, even one that appears while this one is written:
// *existed says whether that happened. False with the message.
bool WriteImageAtomic(const Image& image, const std::string& path, std::string* error,
                      bool* existed = nullptr);

}  // namespace vcli
