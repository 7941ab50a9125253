#include "media/image_write.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "media/atomic_file.h"
#include "media/image_read.h"
#include "media/pattern.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;
OIIO_NAMESPACE_USING

// A file is read back in bands of about this many bytes: enough rows that the
// decoder's threads share them, few enough that a large frame is not held twice.
constexpr size_t READ_BACK_BYTES = size_t{16} << 20;

ssize_t SystemWrite(int fd, const void* data, size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}
std::atomic<FileWriteFn> g_write{SystemWrite};

// A file open at a descriptor, for OpenImageIO to read and write through.
class FdProxy : public Filesystem::IOProxy {
 public:
  FdProxy(int fd, const std::string& name, Mode mode) : IOProxy(name, mode), fd_(fd) {}
  size_t read(void* buf, size_t size) override {
    const size_t n = pread(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    const ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    return n < 0 ? 0 : static_cast<size_t>(n);
  }

 protected:
  int fd_;
};

// The writer's bytes, through our own checked writes to the descriptor. The
// first failure is kept, so a writer that ignores a failed write (the PNG
// writer does) cannot hide it; short writes are continued.
class FdOutput : public FdProxy {
 public:
  FdOutput(int fd, const std::string& name) : FdProxy(fd, name, Write) {}
  const char* proxytype() const override { return "velltrace-output"; }
  size_t write(const void* buf, size_t size) override {
    const size_t n = pwrite(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    const FileWriteFn write_fn = g_write.load();
    while (done < size && failure_ == 0) {
      const auto at = static_cast<off_t>(offset + static_cast<int64_t>(done));
      const ssize_t n = write_fn(fd_, p + done, size - done, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure_ = n < 0 ? errno : ENOSPC;  // no progress at all: the disk is full
        break;
      }
      done += static_cast<size_t>(n);
    }
    end_ = std::max(end_, offset + static_cast<int64_t>(done));
    return done;
  }
  size_t size() const override { return static_cast<size_t>(end_); }

  int failure() const { return failure_; }  // errno of the first failed write, or 0
  int64_t end() const { return end_; }      // the length the file must have

 private:
  int failure_ = 0;
  int64_t end_ = 0;
};

// The file as it is on disk, read back through the descriptor.
class FdInput : public FdProxy {
 public:
  FdInput(int fd, const std::string& name, int64_t size) : FdProxy(fd, name, Read), size_(size) {}
  const char* proxytype() const override { return "velltrace-input"; }
  size_t size() const override { return static_cast<size_t>(size_); }

 private:
  int64_t size_;
};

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

std::string Os(int err) {
  return std::strerror(err);
}

// Encodes `image` through the descriptor. False with the system's error when
// a write failed, else the writer's.
bool EncodeInto(const Image& image, const fs::path& target, FdOutput* sink, std::string* error) {
  const std::string ext = ExtensionOf(target.string());
  Encoded e;
  if (!Encode(image, ext, &e, error)) return false;
  auto out = ImageOutput::create(target.string());
  if (!out) {
    *error = OiioError("no writer for ." + ext);
    return false;
  }
  bool ok = out->set_ioproxy(sink) && out->open(target.string(), e.spec) &&
            out->write_image(e.type, e.data);
  ok = out->close() && ok;
  if (sink->failure()) {
    *error = Os(sink->failure());
  } else if (!ok) {
    *error = OiioError(out->geterror());
  }
  return ok && !sink->failure();
}

// The file as it is on disk decodes whole, as an image of `image`'s size.
bool ReadsBack(int fd, const Image& image, const fs::path& target, int64_t size,
               std::string* error) {
  FdInput source(fd, target.string(), size);
  ImageSpec config;
  auto in = ImageInput::create(target.string(), false, &config, &source);
  ImageSpec spec;
  if (!in || !in->set_ioproxy(&source) || !in->open(target.string(), spec)) {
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

// Writes, flushes and checks the temporary file. False with a message.
bool WriteTemp(int fd, const Image& image, const fs::path& target, std::string* error) {
  FdOutput sink(fd, target.string());
  if (!EncodeInto(image, target, &sink, error)) return false;
  if (::fsync(fd) != 0) {
    *error = Os(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = Os(errno);
    return false;
  }
  if (st.st_size != sink.end()) {
    *error = "the file holds " + std::to_string(st.st_size) + " of its " +
             std::to_string(sink.end()) + " bytes";
    return false;
  }
  return ReadsBack(fd, image, target, sink.end(), error);
}

}  // namespace

bool IsWritableExtension(const std::string& ext) {
  return ext == "png" || ext == "tif" || ext == "tiff" || ext == "exr";
}

SampleType FileSampleType(const std::string& ext, vhost::Depth depth) {
  if (ext == "exr") return SampleType::kF32;
  if (depth == vhost::Depth::k8) return SampleType::kU8;
  if (depth == vhost::Depth::k16 || ext == "png") return SampleType::kU16;
  return SampleType::kF32;
}

void SetFileWriteForTesting(FileWriteFn write) {
  g_write.store(write ? write : SystemWrite);
}

bool WriteImageAtomic(const Image& image, const std::string& path, std::string* error,
                      bool* existed) {
  const fs::path target(path);
  std::error_code ec;
  if (existed) {
    *existed = fs::exists(fs::symlink_status(target, ec));
    if (*existed) return true;
  }
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      *error = "cannot make the folder " + target.parent_path().string() + ": " + ec.message();
      return false;
    }
  }
  fs::path temp;
  const int fd = CreateTempBeside(target, &temp);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + Os(errno);
    return false;
  }
  std::string why;
  bool ok = WriteTemp(fd, image, target, &why);
  if (::close(fd) != 0 && ok) {
    why = Os(errno);
    ok = false;
  }
  ok = ok && PlaceFile(temp, target, existed, &why);
  if (!ok) {
    ::unlink(temp.c_str());
    *error = "cannot write " + path + ": " + why;
    return false;
  }
  if (!SyncFolder(target.parent_path(), &why)) {
    *error = "cannot write " + path + ": " + why;
    return false;
  }
  return true;
}

bool CheckWritableFolder(const std::string& path, std::string* error) {
  std::error_code ec;
  const fs::path target(path);
  fs::path folder = target.parent_path();
  // The nearest folder that exists: the others are made when the file is.
  while (!folder.empty() && !fs::exists(fs::symlink_status(folder, ec))) {
    folder = folder.parent_path();
  }
  const fs::path base = folder.empty() ? fs::path(".") : folder;
  const long name_max = ::pathconf(base.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && target.filename().string().size() > static_cast<size_t>(name_max)) {
    *error = "cannot write " + path + ": " + Os(ENAMETOOLONG);
    return false;
  }
  fs::path temp;
  const int fd = CreateTempBeside(base / "probe", &temp);
  if (fd < 0) {
    *error = "cannot write in the folder " + base.string() + ": " + Os(errno);
    return false;
  }
  ::close(fd);
  ::unlink(temp.c_str());
  return true;
}

}  // namespace vcli
