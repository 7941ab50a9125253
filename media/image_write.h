// Writing image files through OpenImageIO, from straight RGBA: EXR is
// premultiplied by convention, so it is multiplied by alpha on writing; PNG and
// TIFF keep straight alpha. Nothing is lost: the file is an OutputFile, read
// back through its descriptor as an image of the right size before it takes
// its name. On any failure what was at the target stays as it was.
#pragma once

#include <memory>
#include <string>

#include "host/world.h"
#include "media/output_file.h"
#include "media/pixels.h"

namespace vcli {

// The extensions we write: png, tif, tiff, exr.
bool IsWritableExtension(const std::string& ext);
// What a file of this extension stores for a world of this depth: PNG 8 or 16
// bits, TIFF as deep as the world, EXR float.
SampleType FileSampleType(const std::string& ext, vhost::Depth depth);

// Writes `image` to `path` whole or not at all, in `folder`, the folder of
// `path` opened once for a run (null: a folder of its own, made where
// missing). A file kept (without placing.replace) is not encoded at all.
// kFailed with a message naming `path` and the system's error.
Placed WriteImage(const Image& image, const std::string& path, const Placing& placing,
                  std::string* error, std::shared_ptr<OutputFolder> folder = nullptr);

// The same in a folder of its own. With `existed` given, a file already at
// `path` is never replaced, even one that appears while this one is written:
// *existed says whether that happened. False with the message.
bool WriteImageAtomic(const Image& image, const std::string& path, std::string* error,
                      bool* existed = nullptr);

}  // namespace vcli
