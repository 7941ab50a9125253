#include "media/image_write.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/exr_zip.h"
#include "media/image_read.h"
#include "media/pattern.h"
#include "media/png_encode.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;
OIIO_NAMESPACE_USING

// A file is read back in bands of about this many bytes: enough rows that the
// decoder's threads share them, few enough that a large frame is not held twice.
constexpr size_t READ_BACK_BYTES = size_t{16} << 20;

// The file as it is on disk, read back through the descriptor that wrote it.
class FdInput : public Filesystem::IOProxy {
 public:
  FdInput(int fd, const std::string& name, int64_t size)
      : IOProxy(name, Read), fd_(fd), size_(size) {}
  const char* proxytype() const override { return "velltrace-input"; }
  size_t size() const override { return static_cast<size_t>(size_); }
  size_t read(void* buf, size_t size) override {
    const size_t n = pread(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    const ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    return n < 0 ? 0 : static_cast<size_t>(n);
  }

 private:
  int fd_;
  int64_t size_;
};

// Rows of an EXR file premultiplied and handed to the writer at a time: a
// band stays in the cache, and no copy of the frame is made.
constexpr int EXR_BAND_ROWS = 32;

// What the writer is handed: the file's layout and the samples, straight
// (EXR's are multiplied by alpha as they are written).
struct Encoded {
  ImageSpec spec;
  TypeDesc type = TypeDesc::UINT8;
  const void* data = nullptr;
};

// Attributes of one file rather than of its picture: its layout, its date,
// what OpenImageIO says of it. Never copied from another file.
bool IsFileAttribute(const std::string& name) {
  return name == "compression" || name == "openexr:chunkCount" || name == "openexr:lineOrder" ||
         name == "DateTime" || name == "Exif:ImageHistory" ||
         (Strutil::starts_with(name, "oiio:") && name != "oiio:ColorSpace");
}

// The EXR header of `exr` on `spec`: the display window, the storage and the
// attributes, with ours (the software) last.
void ExrHeader(const Image& image, const ExrOptions& exr, ImageSpec* spec) {
  spec->x = static_cast<int>(image.left + exr.full_x);
  spec->y = static_cast<int>(image.top + exr.full_y);
  spec->full_x = exr.full_x;
  spec->full_y = exr.full_y;
  spec->full_width = exr.full_width > 0 ? exr.full_width : image.width;
  spec->full_height = exr.full_height > 0 ? exr.full_height : image.height;
  if (exr.half) spec->set_format(TypeDesc::HALF);
  for (const ParamValue& p : exr.attributes) {
    if (!IsFileAttribute(p.name().string())) spec->extra_attribs.add_or_replace(p);
  }
  spec->attribute("compression", exr.compression);
}

bool Encode(const Image& image, const std::string& ext, const ExrOptions& exr, Encoded* e,
            std::string* error) {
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
  if (image.pixel_aspect.num != image.pixel_aspect.den) {
    e->spec.attribute("PixelAspectRatio", static_cast<float>(image.pixel_aspect.num) /
                                              static_cast<float>(image.pixel_aspect.den));
  }
  if (ext != "exr") {
    // The pixels are straight: the writer must not divide them by alpha.
    e->spec.attribute("oiio:UnassociatedAlpha", 1);
    return true;
  }
  if (image.type != SampleType::kF32) {
    *error = "internal: EXR is written from float pixels only";
    return false;
  }
  ExrHeader(image, exr, &e->spec);
  return true;
}

// The rows of `image` into the open EXR `out`, colour multiplied by alpha
// as the file stores it, a band at a time through `band`.
bool WritePremultiplied(ImageOutput* out, const Image& image, const ImageSpec& spec,
                        std::vector<float>* band) {
  const size_t row = static_cast<size_t>(image.width) * 4;
  for (int y = 0; y < image.height; y += EXR_BAND_ROWS) {
    const int rows = std::min(EXR_BAND_ROWS, image.height - y);
    const float* from = image.f32.data() + static_cast<size_t>(y) * row;
    band->assign(from, from + static_cast<size_t>(rows) * row);
    for (size_t i = 0; i < band->size(); i += 4) {
      float* p = band->data() + i;
      p[0] *= p[3];
      p[1] *= p[3];
      p[2] *= p[3];
    }
    if (!out->write_scanlines(spec.y + y, spec.y + y + rows, 0, TypeDesc::FLOAT, band->data())) {
      return false;
    }
  }
  return true;
}

// The file of `e` into `into`, through OpenImageIO's writer for `ext`: with
// the pixels of `image` (EXR's premultiplied as they go), or with
// `pixels` false only what it writes before them. False with its error.
bool Lay(const Image& image, const std::string& ext, const Encoded& e, bool pixels,
         std::vector<unsigned char>* into, WriteBuffers* buffers, std::string* error) {
  // By the format's name: a writer made for a file name may look at that name.
  auto out = ImageOutput::create(ext);
  if (!out) {
    *error = OiioError("no writer for ." + ext);
    return false;
  }
  // Into memory, so that the file is written once, in order, its CRC kept as
  // it goes (the writers go back to patch their offset tables).
  into->clear();
  Filesystem::IOVecOutput sink(*into);
  bool ok = out->set_ioproxy(&sink) && out->open("." + ext, e.spec);
  if (ok && pixels) {
    ok = ext == "exr" ? WritePremultiplied(out.get(), image, e.spec, &buffers->premultiplied)
                      : out->write_image(e.type, e.data);
  }
  ok = out->close() && ok;
  if (!ok) *error = OiioError(out->geterror());
  return ok;
}

// Encodes `image` as a file of extension `ext` into `bytes`. False with the
// writer's error.
bool EncodeFile(const Image& image, const std::string& ext, const ExrOptions& exr, int threads,
                WriteBuffers* buffers, std::string* error) {
  std::vector<unsigned char>* bytes = &buffers->bytes;
  bytes->clear();
  // PNG by our own writer over libdeflate, three times as fast as libpng's
  // zlib for files of about the same size and the same pixels (a large frame
  // on several threads over zlib in bands).
  if (ext == "png") {
    return EncodePng(image, bytes, error, PNG_COMPRESSION_LEVEL, threads, &buffers->filtered);
  }
  Encoded e;
  if (!Encode(image, ext, exr, &e, error)) return false;
  // ZIP's chunks by our own encoder, on the threads free: OpenEXR lays out
  // the file uncompressed, float RGBA only its header (the lines are made
  // from the image as they are compressed).
  const int zip_lines = ext == "exr" ? ZipChunkLines(exr.compression) : 0;
  if (zip_lines == 0) return Lay(image, ext, e, true, bytes, buffers, error);
  e.spec.attribute("compression", "none");
  if (!exr.half) {
    if (!Lay(image, ext, e, false, &buffers->plain, buffers, error)) return false;
    if (ZipExrRgba(buffers->plain, image, zip_lines, threads, bytes)) return true;
  }
  return Lay(image, ext, e, true, &buffers->plain, buffers, error) &&
         ZipExrFile(buffers->plain, zip_lines, threads, bytes, error);
}

// The temporary, through its descriptor, decodes whole as an image of
// `image`'s size. Never by a name: whatever stands at the target's name (a
// named pipe would wait for ever) is not what was written.
bool ReadsBack(int fd, int64_t size, const Image& image, const std::string& ext,
               std::string* error) {
  FdInput source(fd, "." + ext, size);
  ImageSpec config;
  auto in = ImageInput::create(ext, false, &config, &source);
  ImageSpec spec;
  if (!in || !in->set_ioproxy(&source) || !in->open(source.filename(), spec)) {
    *error = "it does not read back as an image (" + OiioError("unknown format") + ")";
    return false;
  }
  if (spec.width != image.width || spec.height != image.height || spec.nchannels != 4) {
    *error = "it reads back as " + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
             ", not " + std::to_string(image.width) + "x" + std::to_string(image.height);
    return false;
  }
  const size_t row_bytes = std::max<size_t>(1, spec.scanline_bytes());
  const int band = static_cast<int>(
      std::clamp<size_t>(READ_BACK_BYTES / row_bytes, 1, static_cast<size_t>(spec.height)));
  std::vector<unsigned char> rows(row_bytes * static_cast<size_t>(band));
  for (int y = spec.y; y < spec.y + spec.height; y += band) {
    const int end = std::min(y + band, spec.y + spec.height);
    if (!in->read_scanlines(0, 0, y, end, 0, 0, 4, spec.format, rows.data())) {
      *error = "it does not read back whole (" + OiioError(in->geterror()) + ")";
      return false;
    }
  }
  in->close();
  return true;
}

// Whether `path` names anything in `folder` (null: its own, opened here).
bool Exists(const std::string& path, std::shared_ptr<OutputFolder>* folder) {
  const fs::path target(path);
  if (!*folder) *folder = std::make_shared<OutputFolder>(target.parent_path());
  std::string why;
  const int dir = (*folder)->Open(&why);
  struct stat st {};
  return dir >= 0 && ::fstatat(dir, target.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

PixelRect PictureRect(const Image& image) {
  int64_t x0 = image.width, y0 = image.height, x1 = 0, y1 = 0;
  for (int y = 0; y < image.height; ++y) {
    const float* row = image.f32.data() + static_cast<size_t>(y) * image.width * 4;
    for (int x = 0; x < image.width; ++x) {
      const float* p = row + static_cast<size_t>(x) * 4;
      // What the premultiplied file would store there.
      if (p[3] != 0 || !(p[0] * p[3] == 0) || !(p[1] * p[3] == 0) || !(p[2] * p[3] == 0)) {
        x0 = std::min<int64_t>(x0, x);
        x1 = std::max<int64_t>(x1, x + 1);
        y0 = std::min<int64_t>(y0, y);
        y1 = std::max<int64_t>(y1, y + 1);
      }
    }
  }
  if (x1 <= x0) x0 = y0 = 0, x1 = y1 = std::min(1, std::min(image.width, image.height));
  return PixelRect{x0, y0, x1, y1};
}

Image PictureBounds(const Image& image) {
  Image bounds;
  PictureBounds(image, &bounds);
  return bounds;
}

void PictureBounds(const Image& image, Image* bounds) {
  PictureBounds(image, PictureRect(image), bounds);
}

void PictureBounds(const Image& image, const PixelRect& r, Image* bounds) {
  const int64_t x0 = r.left, y0 = r.top, x1 = r.right, y1 = r.bottom;
  Image& out = *bounds;
  out.Allocate(static_cast<int>(x1 - x0), static_cast<int>(y1 - y0), SampleType::kF32);
  out.left = image.left + x0;
  out.top = image.top + y0;
  for (int64_t y = y0; y < y1; ++y) {
    const float* from = image.f32.data() + (static_cast<size_t>(y) * image.width + x0) * 4;
    std::copy(from, from + (x1 - x0) * 4, out.f32.data() + (y - y0) * (x1 - x0) * 4);
  }
}

bool IsWritableExtension(const std::string& ext) {
  return ext == "png" || ext == "tif" || ext == "tiff" || ext == "exr";
}

SampleType FileSampleType(const std::string& ext, vhost::Depth depth) {
  if (ext == "exr") return SampleType::kF32;
  if (depth == vhost::Depth::k8) return SampleType::kU8;
  if (depth == vhost::Depth::k16 || ext == "png") return SampleType::kU16;
  return SampleType::kF32;
}

Placed WriteImage(const Image& image, const std::string& path, const Placing& placing,
                  std::string* error, std::shared_ptr<OutputFolder> folder, const ExrOptions* exr,
                  WriteBuffers* buffers, int threads) {
  // Not encoded at all where it would be dropped.
  if (!placing.replace && Exists(path, &folder)) return Placed::kKept;
  const std::unique_ptr<OutputFile> file = OutputFile::Create(path, error, folder);
  if (!file) return Placed::kFailed;
  const std::string ext = ExtensionOf(path);
  std::string why;
  WriteBuffers own;
  if (!buffers) buffers = &own;
  if (!EncodeFile(image, ext, exr ? *exr : ExrOptions(), threads, buffers, &why)) {
    *error = file->Failure(why);
    return Placed::kFailed;
  }
  // A failure is the file's, told by Seal.
  file->WriteAt(buffers->bytes.data(), buffers->bytes.size(), 0);
  std::function<bool(int, int64_t, std::string*)> decodes;
  if (placing.check == WriteCheck::kFull) {
    decodes = [&](int fd, int64_t size, std::string* e) {
      return ReadsBack(fd, size, image, ext, e);
    };
  }
  const bool sealed = file->Seal(decodes, error);
  return sealed ? file->Place(placing, error) : Placed::kFailed;
}

namespace {

ImageSpec PartSpec(const ExrPart& part, const ExrOptions& exr) {
  Image frame;  // its place and size only
  frame.width = part.width;
  frame.height = part.height;
  frame.left = part.left;
  frame.top = part.top;
  ImageSpec spec(part.width, part.height, static_cast<int>(part.channels.size()), TypeDesc::FLOAT);
  spec.channelnames = part.channels;
  for (size_t c = 0; c < part.channels.size(); ++c) {
    if (part.channels[c] == "A") spec.alpha_channel = static_cast<int>(c);
    if (part.channels[c] == "Z") spec.z_channel = static_cast<int>(c);
  }
  ExrHeader(frame, exr, &spec);
  if (!part.formats.empty()) {
    spec.channelformats.clear();
    for (const std::string& f : part.formats) {
      spec.channelformats.push_back(f.empty() ? (exr.half ? TypeDesc::HALF : TypeDesc::FLOAT)
                                              : TypeDesc(f));
    }
    spec.format = spec.channelformats.front();
  }
  if (!part.name.empty()) spec.attribute("name", part.name);
  return spec;
}

// A file of our own in the system's temporary folder, removed with this.
class ScratchFile {
 public:
  ScratchFile() {
    path_ = (fs::temp_directory_path() / "velltrace-parts-XXXXXX.exr").string();
    const int fd = ::mkstemps(path_.data(), 4);
    if (fd < 0) path_.clear();
    if (fd >= 0) ::close(fd);
  }
  ~ScratchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the file at `path` into `file` through its checked writes.
bool CopyInto(const std::string& path, OutputFile* file, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read back " + path;
    return false;
  }
  std::vector<char> chunk(size_t{1} << 20);
  int64_t at = 0;
  bool ok = true;
  for (ssize_t n; ok && (n = ::read(fd, chunk.data(), chunk.size())) != 0; at += n) {
    ok = n > 0 && file->WriteAt(chunk.data(), static_cast<size_t>(n), at) == static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok && !file->failure()) *error = "cannot copy " + path;
  return ok || file->failure();
}

bool EncodeParts(const std::vector<ExrPart>& parts, const ExrOptions& exr, OutputFile* file,
                 std::string* error) {
  std::vector<ImageSpec> specs;
  for (const ExrPart& part : parts) specs.push_back(PartSpec(part, exr));
  auto out = ImageOutput::create("exr");
  if (!out) {
    *error = OiioError("no writer for .exr");
    return false;
  }
  // OpenImageIO writes a file of several parts by its name only, past any
  // proxy: into a scratch file, then through the output's own writes. One
  // part goes into memory, as any file. Either way written once, in order.
  std::vector<unsigned char> bytes;
  Filesystem::IOVecOutput sink(bytes);
  const ScratchFile scratch;
  const bool several = parts.size() > 1;
  if (several && scratch.path().empty()) {
    *error = "cannot make a scratch file in " + fs::temp_directory_path().string();
    return false;
  }
  const std::string name = several ? scratch.path() : ".exr";
  bool ok = (several || out->set_ioproxy(&sink)) &&
            out->open(name, static_cast<int>(specs.size()), specs.data());
  for (size_t i = 0; ok && i < parts.size(); ++i) {
    ok = (i == 0 || out->open(name, specs[i], ImageOutput::AppendSubimage)) &&
         out->write_image(TypeDesc::FLOAT, parts[i].samples.data());
  }
  ok = out->close() && ok;
  if (!ok) {
    *error = OiioError(out->geterror());
    return false;
  }
  if (several) return CopyInto(scratch.path(), file, error);
  // A failure is the file's, told by Seal.
  file->WriteAt(bytes.data(), bytes.size(), 0);
  return true;
}

// Every part of the temporary, through its descriptor, decodes whole with the
// size and channels it was given.
bool PartsReadBack(int fd, int64_t size, const std::vector<ExrPart>& parts, std::string* error) {
  FdInput source(fd, ".exr", size);
  ImageSpec config;
  auto in = ImageInput::create("exr", false, &config, &source);
  ImageSpec spec;
  if (!in || !in->set_ioproxy(&source) || !in->open(source.filename(), spec)) {
    *error = "it does not read back as an image (" +
             OiioError(in ? in->geterror() : "unknown format") + ")";
    return false;
  }
  std::vector<float> samples;
  for (size_t i = 0; i < parts.size(); ++i) {
    const ExrPart& p = parts[i];
    if (!in->seek_subimage(static_cast<int>(i), 0) || in->spec().width != p.width ||
        in->spec().height != p.height ||
        in->spec().nchannels != static_cast<int>(p.channels.size())) {
      *error = "its part " + std::to_string(i) + " does not read back as written";
      return false;
    }
    samples.resize(p.samples.size());
    if (!in->read_image(0, 0, 0, in->spec().nchannels, TypeDesc::FLOAT, samples.data())) {
      *error = "it does not read back whole (" + OiioError(in->geterror()) + ")";
      return false;
    }
  }
  in->close();
  return true;
}

}  // namespace

Placed WriteExrParts(const std::vector<ExrPart>& parts, const std::string& path,
                     const Placing& placing, std::string* error,
                     std::shared_ptr<OutputFolder> folder, const ExrOptions& exr) {
  if (!placing.replace && Exists(path, &folder)) return Placed::kKept;
  const std::unique_ptr<OutputFile> file = OutputFile::Create(path, error, folder);
  if (!file) return Placed::kFailed;
  std::string why;
  if (!EncodeParts(parts, exr, file.get(), &why)) {
    *error = file->Failure(why);
    return Placed::kFailed;
  }
  const bool sealed = file->Seal(
      [&](int fd, int64_t size, std::string* e) { return PartsReadBack(fd, size, parts, e); },
      error);
  return sealed ? file->Place(placing, error) : Placed::kFailed;
}

bool WriteImageAtomic(const Image& image, const std::string& path, std::string* error,
                      bool* existed) {
  Placing placing;
  placing.replace = existed == nullptr;
  const Placed placed = WriteImage(image, path, placing, error);
  if (existed) *existed = placed == Placed::kKept;
  return placed == Placed::kPlaced || placed == Placed::kKept;
}

}  // namespace vcli
