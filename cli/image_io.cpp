/*
 * Writes an image through a hidden temporary file beside the target, which is renamed onto the
 * target name once it is complete. The extension chooses the writer and also the alpha convention:
 * EXR gets a premultiplied copy of the pixels, the others are handed over as they are. When
 * writing or renaming fails, the temporary file is removed and the error names the target path.
 */
#include "cli/image_io.h"

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "cli/image_read.h"
#include "cli/pattern.h"

namespace vcli {

namespace fs = std::filesystem;
OIIO_NAMESPACE_USING

bool IsWritableExtension(const std::string& ext) {
  return ext == "png" || ext == "tif" || ext == "tiff" || ext == "exr";
}

SampleType FileSampleType(const std::string& ext, vhost::Depth depth) {
  if (ext == "exr") return SampleType::kF32;
  if (depth == vhost::Depth::k8) return SampleType::kU8;
  // PNG has no float samples, so a float world goes into it as 16 bits; only a float TIFF reaches
  // the last line.
  if (depth == vhost::Depth::k16 || ext == "png") return SampleType::kU16;
  return SampleType::kF32;
}

bool WriteImageAtomic(const Image& image, const std::string& path, std::string* error) {
  // The process id keeps processes apart, and this counter keeps concurrent calls within one
  // process apart.
  static std::atomic<int> serial{0};
  const fs::path target(path);
  const std::string ext = ExtensionOf(path);
  std::error_code ec;
  // A bare file name has no folder to make.
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      *error = "cannot make the folder " + target.parent_path().string() + ": " + ec.message();
      return false;
    }
  }
  // Same folder (so the rename stays on one file system), same extension (so
  // the writer is chosen by it), a dot in front (so it is hidden meanwhile).
  const fs::path temp = target.parent_path() /
                        ("." + target.filename().string() + ".part" + std::to_string(getpid()) +
                         "-" + std::to_string(serial++) + "." + ext);
  auto out = ImageOutput::create(temp.string());
  if (!out) {
    *error = "cannot write " + path + ": " + OiioError("no writer for ." + ext);
    return false;
  }
  // type and data must change together, since the writer reads the buffer according to type.
  TypeDesc type = TypeDesc::UINT8;
  const void* data = image.u8.data();
  std::vector<float> premultiplied;
  if (image.type == SampleType::kU16) {
    type = TypeDesc::UINT16;
    data = image.u16.data();
  } else if (image.type == SampleType::kF32) {
    type = TypeDesc::FLOAT;
    data = image.f32.data();
  }
  ImageSpec spec(image.width, image.height, 4, type);
  spec.alpha_channel = 3;
  if (ext == "exr") {
    // The loop below reads f32, so other sample types must stop here.
    if (image.type != SampleType::kF32) {
      *error = "internal: EXR is written from float pixels only";
      return false;
    }
    // A copy, because the caller's image must stay straight.
    premultiplied = image.f32;
    for (size_t i = 0; i < premultiplied.size(); i += 4) {
      // Colour 0.8 at alpha 0.5 is stored as 0.4; alpha itself is unchanged.
      const float a = premultiplied[i + 3];
      premultiplied[i + 0] *= a;
      premultiplied[i + 1] *= a;
      premultiplied[i + 2] *= a;
    }
    data = premultiplied.data();
    spec.attribute("compression", "zip");
  } else {
    // The pixels are straight: the writer must not divide them by alpha.
    spec.attribute("oiio:UnassociatedAlpha", 1);
  }
  bool ok = out->open(temp.string(), spec) && out->write_image(type, data);
  // close comes first in the expression so that it also runs after a failed write, and its own
  // failure counts too.
  ok = out->close() && ok;
  if (!ok) {
    *error = "cannot write " + path + ": " + OiioError(out->geterror());
    fs::remove(temp, ec);
    return false;
  }
  // The rename replaces a file already at the target.
  fs::rename(temp, target, ec);
  if (ec) {
    *error = "cannot write " + path + ": " + ec.message();
    // The message is already built, so ec can be reused.
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace vcli
