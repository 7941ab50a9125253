// Writing image files through OpenImageIO, from straight RGBA: EXR is
// premultiplied by convention, so it is multiplied by alpha on writing; PNG and
// TIFF keep straight alpha. Nothing is lost: every byte goes through our own
// checked writes into a temporary file created exclusively beside the target,
// which is flushed to disk, measured and read back as an image of the right
// size before it is renamed onto the target. On any failure the temporary is
// removed and what was at the target stays as it was.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "host/world.h"
#include "media/pixels.h"

namespace vcli {

// The extensions we write: png, tif, tiff, exr.
bool IsWritableExtension(const std::string& ext);
// What a file of this extension stores for a world of this depth: PNG 8 or 16
// bits, TIFF as deep as the world, EXR float.
SampleType FileSampleType(const std::string& ext, vhost::Depth depth);

// Writes `image` to `path` whole or not at all; creates missing folders. With
// `existed` given, a file already at `path` is never replaced, even one that
// appears while this one is written: *existed says whether that happened.
// False with a message naming `path` and the system's error.
bool WriteImageAtomic(const Image& image, const std::string& path, std::string* error,
                      bool* existed = nullptr);

// Whether a file can be created where `path` would be written: its folder, or
// the nearest one of its parents that exists when it is still to be made.
// False with a message naming that folder and the system's error.
bool CheckWritableFolder(const std::string& path, std::string* error);

// Tests stand in for the system's positional write, to make writes short or
// fail as on a full disk; nullptr restores it.
using FileWriteFn = ssize_t (*)(int fd, const void* data, size_t size, off_t offset);
void SetFileWriteForTesting(FileWriteFn write);

}  // namespace vcli
