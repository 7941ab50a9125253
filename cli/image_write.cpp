#include "cli/image_write.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
  if (depth == vhost::Depth::k16 || ext == "png") return SampleType::kU16;
  return SampleType::kF32;
}

namespace {

// What the writer is handed: the file's layout and the samples in the file's
// convention (EXR premultiplied, the rest straight).
struct Encoded {
  ImageSpec spec;
  TypeDesc type = TypeDesc::UINT8;
  const void* data = nullptr;
  std::vector<float> premultiplied;  // EXR's samples, when that is what data points to
};

bool Encode(const Image& image, const std::string& ext, Encoded* e, std::string* error) {
  e->data = image.u8.data();
  if (image.type == SampleType::kU16) {
    e->type = TypeDesc::UINT16;
    e->data = image.u16.data();
  } else if (image.type == SampleType::kF32) {
    e->type = TypeDesc::FLOAT;
    e->data = image.f32.data();
  }
  e->spec = ImageSpec(image.width, image.height, 4, e->type);
  e->spec.alpha_channel = 3;
  if (ext != "exr") {
    // The pixels are straight: the writer must not divide them by alpha.
    e->spec.attribute("oiio:UnassociatedAlpha", 1);
    return true;
  }
  if (image.type != SampleType::kF32) {
    *error = "internal: EXR is written from float pixels only";
    return false;
  }
  e->premultiplied = image.f32;
  for (size_t i = 0; i < e->premultiplied.size(); i += 4) {
    const float a = e->premultiplied[i + 3];
    e->premultiplied[i + 0] *= a;
    e->premultiplied[i + 1] *= a;
    e->premultiplied[i + 2] *= a;
  }
  e->data = e->premultiplied.data();
  e->spec.attribute("compression", "zip");
  return true;
}

// Renames the finished file onto its name; with `existed` given, only where
// nothing is yet (renameat2's no-replace, or a hard link where the file
// system lacks it).
bool Place(const fs::path& temp, const fs::path& target, bool* existed, std::string* error) {
  if (!existed) {
    if (std::rename(temp.c_str(), target.c_str()) == 0) return true;
    *error = std::strerror(errno);
    return false;
  }
  int rc = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    rc = link(temp.c_str(), target.c_str());
    if (rc == 0) unlink(temp.c_str());
  }
  if (rc == 0) return true;
  if (errno == EEXIST) {
    *existed = true;
    unlink(temp.c_str());
    return true;
  }
  *error = std::strerror(errno);
  return false;
}

}  // namespace

bool WriteImageAtomic(const Image& image, const std::string& path, std::string* error,
                      bool* existed) {
  if (existed) {
    *existed = false;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
      *existed = true;
      return true;
    }
  }
  static std::atomic<int> serial{0};
  const fs::path target(path);
  const std::string ext = ExtensionOf(path);
  std::error_code ec;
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
  Encoded e;
  if (!Encode(image, ext, &e, error)) return false;
  bool ok = out->open(temp.string(), e.spec) && out->write_image(e.type, e.data);
  ok = out->close() && ok;
  if (!ok) {
    *error = "cannot write " + path + ": " + OiioError(out->geterror());
    fs::remove(temp, ec);
    return false;
  }
  if (!Place(temp, target, existed, error)) {
    *error = "cannot write " + path + ": " + *error;
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace vcli
