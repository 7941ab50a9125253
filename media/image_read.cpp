#include "media/image_read.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace vcli {
namespace {

namespace fs = std::filesystem;
OIIO_NAMESPACE_USING

// More than any real picture carries; a header claiming more is refused
// before its channel list is looked at.
constexpr int MAX_CHANNELS = 1024;
// Pixels are decoded a band of rows at a time into a scratch of about this
// many bytes (at least one row), whatever the picture's size.
constexpr size_t BAND_BYTES = size_t{16} << 20;
// Channels read in one call when the wanted ones lie this close together;
// further apart (an EXR with many passes), each is read on its own.
constexpr int MAX_CHANNEL_SPAN = 8;
// Tiles up to this size are fine for any picture, however small.
constexpr int64_t MAX_SMALL_TILE_PIXELS = int64_t{1} << 20;

// Whom ReadImagePixels tells of samples outside 0 to 1, if anybody.
std::mutex g_note_mutex;
std::shared_ptr<const RangeNote> g_note;

bool CheckIsFile(const std::string& path, std::string* error) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return true;
  *error = fs::exists(path, ec) ? path + " is not a file" : path + " does not exist";
  return false;
}

// OpenImageIO 2.4's DPX reader allocates and then aborts on a user-data size
// beyond what a 32-bit signed length holds, whatever the file's length: a
// header whose user data does not fit in the file is refused before it is
// opened.
bool CheckDpxUserData(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[36] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return true;
  const bool big = std::memcmp(head, "SDPX", 4) == 0;
  if (!big && std::memcmp(head, "XPDS", 4) != 0) return true;
  uint32_t user = 0;
  for (int i = 0; i < 4; ++i) {
    user |= static_cast<uint32_t>(head[32 + i]) << (big ? 8 * (3 - i) : 8 * i);
  }
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (user == 0 || user == 0xFFFFFFFFu || ec || user <= size) return true;
  *error = "cannot read " + path + ": its DPX header declares " + std::to_string(user) +
           " bytes of user data in a file of " + std::to_string(size);
  return false;
}

std::unique_ptr<ImageInput> Open(const std::string& path, std::string* error) {
  if (!CheckDpxUserData(path, error)) return nullptr;
  ImageSpec config;
  // Keep straight colour as stored; OpenImageIO would premultiply it otherwise.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = ImageInput::open(path, &config);
  if (!in) *error = "cannot read " + path + ": " + OiioError("not an image file");
  return in;
}

int FindChannel(const ImageSpec& spec, const std::string& name) {
  for (int c = 0; c < spec.nchannels; ++c) {
    if (spec.channel_name(c) == name) return c;
  }
  return -1;
}

// The channels of a picture by name: R, G, B (or Y) and A of the unnamed
// layer, else of the first named layer that has colour ("diffuse.R"). Only a
// channel named A is alpha: depth, normals and other passes are not.
bool ChannelsByName(const ImageSpec& spec, int channel[4]) {
  std::vector<std::string> layers = {""};
  for (int c = 0; c < spec.nchannels; ++c) {
    const std::string name = spec.channel_name(c);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string layer = name.substr(0, dot + 1);
    if (std::find(layers.begin(), layers.end(), layer) == layers.end()) layers.push_back(layer);
  }
  for (const std::string& layer : layers) {
    const int r = FindChannel(spec, layer + "R"), g = FindChannel(spec, layer + "G");
    const int b = FindChannel(spec, layer + "B"), y = FindChannel(spec, layer + "Y");
    if (r >= 0 && g >= 0 && b >= 0) {
      channel[0] = r;
      channel[1] = g;
      channel[2] = b;
    } else if (y >= 0) {
      channel[0] = channel[1] = channel[2] = y;
    } else {
      continue;
    }
    channel[3] = FindChannel(spec, layer + "A");
    return true;
  }
  return false;
}

// Grey for one or two channels, else the first three; alpha where the file
// marks it, else the second of two or the fourth of more.
void ChannelsByPosition(const ImageSpec& spec, int channel[4]) {
  const int n = spec.nchannels;
  channel[0] = 0;
  channel[1] = n >= 3 ? 1 : 0;
  channel[2] = n >= 3 ? 2 : 0;
  int alpha = spec.alpha_channel;
  if (alpha < 0 && (n == 2 || n >= 4)) alpha = n == 2 ? 1 : 3;
  channel[3] = alpha < n ? alpha : -1;
}

// Whether the file's colour is premultiplied by its alpha. EXR always is; a
// TIFF is when it marks its alpha as associated, which OpenImageIO reports by
// leaving out the unassociated mark we asked it to keep.
bool StoredPremultiplied(const ImageSpec& spec, const std::string& format, int alpha) {
  if (alpha < 0) return false;
  if (format == "openexr") return true;
  if (format == "tiff") return spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
  return false;
}

bool SameLayout(const ImageHeader& a, const ImageHeader& b) {
  return a.full_width == b.full_width && a.full_height == b.full_height && a.full_x == b.full_x &&
         a.full_y == b.full_y && a.data.left == b.data.left && a.data.top == b.data.top &&
         a.data.right == b.data.right && a.data.bottom == b.data.bottom && a.type == b.type &&
         a.bits == b.bits && a.channels == b.channels && a.premultiplied == b.premultiplied &&
         std::equal(a.channel, a.channel + 4, b.channel);
}

bool HeaderOf(const ImageInput& in, const std::string& path, ImageHeader* header,
              std::string* error) {
  const ImageSpec& spec = in.spec();
  ImageHeader h;
  h.format = in.format_name();
  if (spec.deep || spec.depth > 1 || spec.nchannels <= 0 || spec.nchannels > MAX_CHANNELS) {
    *error = path + " is not a flat image with pixels";
    return false;
  }
  if (spec.width <= 0 || spec.height <= 0 || spec.full_width <= 0 || spec.full_height <= 0) {
    *error = path + " has no pixels";
    return false;
  }
  h.channels = spec.nchannels;
  h.full_width = spec.full_width;
  h.full_height = spec.full_height;
  h.full_x = spec.full_x;
  h.full_y = spec.full_y;
  h.data.left = static_cast<int64_t>(spec.x) - spec.full_x;
  h.data.top = static_cast<int64_t>(spec.y) - spec.full_y;
  h.data.right = h.data.left + spec.width;
  h.data.bottom = h.data.top + spec.height;
  h.tiled = spec.tile_width > 0;
  if (h.tiled) {
    h.tile_pixels = static_cast<int64_t>(spec.tile_width) * std::max(1, spec.tile_height);
  }
  // EXR names its channels and may hold any passes beside colour; the other
  // formats lay them out by position.
  if (h.format != "openexr") {
    ChannelsByPosition(spec, h.channel);
  } else if (!ChannelsByName(spec, h.channel)) {
    *error = path + " has no R, G, B or Y channel";
    return false;
  }
  h.premultiplied = StoredPremultiplied(spec, h.format, h.channel[3]);
  h.colour_space = spec.get_string_attribute("oiio:ColorSpace");
  h.bits = spec.get_int_attribute("oiio:BitsPerSample", static_cast<int>(spec.format.size() * 8));
  const TypeDesc::BASETYPE base = static_cast<TypeDesc::BASETYPE>(spec.format.basetype);
  h.type = SampleType::kF32;
  if (!h.premultiplied && (base == TypeDesc::UINT8 || base == TypeDesc::INT8)) {
    h.type = SampleType::kU8;
  } else if (!h.premultiplied && (base == TypeDesc::UINT16 || base == TypeDesc::INT16)) {
    h.type = SampleType::kU16;
  }
  *header = std::move(h);
  return true;
}

template <typename T>
std::vector<T>& Samples(Image& image);
template <>
std::vector<uint8_t>& Samples<uint8_t>(Image& image) {
  return image.u8;
}
template <>
std::vector<uint16_t>& Samples<uint16_t>(Image& image) {
  return image.u16;
}
template <>
std::vector<float>& Samples<float>(Image& image) {
  return image.f32;
}

template <typename T>
constexpr T Opaque();
template <>
constexpr uint8_t Opaque<uint8_t>() {
  return 255;
}
template <>
constexpr uint16_t Opaque<uint16_t>() {
  return 65535;
}
template <>
constexpr float Opaque<float>() {
  return 1.0f;
}

// DPX and Cineon readers widen 10 and 12-bit samples by repeating their top
// bits; the stored value is the top `bits` bits of that, scaled here to the
// full 16-bit range rounded to nearest.
uint16_t WidenRounded(uint16_t replicated, int bits) {
  const uint32_t max = (1u << bits) - 1u;
  const uint32_t v = static_cast<uint32_t>(replicated) >> (16 - bits);
  return static_cast<uint16_t>((v * 65535u + max / 2u) / max);
}

// The channel ranges to read: every wanted channel in one call when they lie
// close together, else one call each.
std::vector<std::pair<int, int>> ChannelRanges(const ImageHeader& h) {
  int lo = h.channels, hi = -1;
  for (int c : h.channel) {
    if (c < 0) continue;
    lo = std::min(lo, c);
    hi = std::max(hi, c);
  }
  if (hi - lo < MAX_CHANNEL_SPAN) return {{lo, hi + 1}};
  std::vector<std::pair<int, int>> ranges;
  for (int c : h.channel) {
    const bool seen = std::any_of(ranges.begin(), ranges.end(),
                                  [c](const std::pair<int, int>& r) { return r.first == c; });
    if (c >= 0 && !seen) ranges.emplace_back(c, c + 1);
  }
  return ranges;
}

// What one read call covers, in the file's own coordinates: whole rows of a
// scanline file; whole tiles of a tiled one, bands starting on a tile row.
struct ReadArea {
  int64_t x0 = 0, x1 = 0;  // columns read
  int64_t step = 1;        // bands are a multiple of this many rows
  int64_t BandStart(const ImageSpec& spec, int64_t y) const {
    return step == 1 ? y : spec.y + (y - spec.y) / step * step;
  }
};

ReadArea AreaOf(const ImageSpec& spec, const ImageHeader& h, const PixelRect& keep) {
  ReadArea a;
  a.x0 = spec.x;
  a.x1 = static_cast<int64_t>(spec.x) + spec.width;
  if (!h.tiled) return a;
  const int64_t tw = spec.tile_width, fx = spec.x - h.data.left;  // frame to file
  a.x0 = spec.x + (keep.left + fx - spec.x) / tw * tw;
  a.x1 = std::min(a.x1, spec.x + (keep.right + fx - spec.x + tw - 1) / tw * tw);
  a.step = std::max(1, spec.tile_height);
  return a;
}

bool ReadBand(ImageInput& in, const ReadArea& a, int64_t b0, int64_t b1,
              const std::pair<int, int>& range, TypeDesc type, void* data) {
  const bool ok = in.spec().tile_width > 0
                      ? in.read_tiles(0, 0, static_cast<int>(a.x0), static_cast<int>(a.x1),
                                      static_cast<int>(b0), static_cast<int>(b1), 0, 1, range.first,
                                      range.second, type, data)
                      : in.read_scanlines(0, 0, static_cast<int>(b0), static_cast<int>(b1), 0,
                                          range.first, range.second, type, data);
  // Some readers (TIFF) report a short strip as an error yet return true.
  return ok && !in.has_error();
}

// Reads the pixels of `h` inside `keep` (already clipped to the data window)
// into `out`, a band of rows at a time.
template <typename T>
bool Decode(ImageInput& in, const ImageHeader& h, const PixelRect& keep, TypeDesc type,
            Image* out) {
  const ImageSpec& spec = in.spec();
  const int64_t width = keep.right - keep.left;
  const int64_t fx = spec.x - h.data.left, fy = spec.y - h.data.top;  // frame to file
  const std::vector<std::pair<int, int>> ranges = ChannelRanges(h);
  const ReadArea area = AreaOf(spec, h, keep);
  const int64_t read_width = area.x1 - area.x0;
  int span = 1;
  for (const auto& r : ranges) span = std::max(span, r.second - r.first);
  const int64_t row_bytes = read_width * span * static_cast<int64_t>(sizeof(T));
  int64_t band = std::max<int64_t>(1, static_cast<int64_t>(BAND_BYTES) / row_bytes);
  band = std::max(area.step, band / area.step * area.step);
  const int64_t y_first = keep.top + fy, y_end = keep.bottom + fy;
  std::vector<T>& dst = Samples<T>(*out);
  std::vector<T> scratch;
  for (int64_t y = y_first; y < y_end;) {
    const int64_t b0 = area.BandStart(spec, y);
    const int64_t b1 = std::min<int64_t>(b0 + band, area.step == 1 ? y_end : spec.y + spec.height);
    for (const auto& range : ranges) {
      const int nch = range.second - range.first;
      scratch.resize(static_cast<size_t>((b1 - b0) * read_width * nch));
      if (!ReadBand(in, area, b0, b1, range, type, scratch.data())) return false;
      for (int k = 0; k < 4; ++k) {
        const int c = h.channel[k];
        if (c < range.first || c >= range.second) continue;
        for (int64_t row = std::max(b0, y); row < std::min(b1, y_end); ++row) {
          const T* from = scratch.data() +
                          ((row - b0) * read_width + (keep.left + fx - area.x0)) * nch +
                          (c - range.first);
          T* to = dst.data() + (row - y_first) * width * 4 + k;
          for (int64_t x = 0; x < width; ++x) to[x * 4] = from[x * nch];
        }
      }
    }
    y = std::min(b1, y_end);
  }
  if (h.channel[3] < 0) {
    for (size_t i = 3; i < dst.size(); i += 4) dst[i] = Opaque<T>();
  }
  return true;
}

}  // namespace

std::string OiioError(const std::string& fallback) {
  std::string e = OIIO::geterror();
  if (e.empty()) return fallback;
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

bool ReadImageHeader(const std::string& path, ImageHeader* header, std::string* error) {
  if (!CheckIsFile(path, error)) return false;
  auto in = Open(path, error);
  if (!in) return false;
  const bool ok = HeaderOf(*in, path, header, error);
  in->close();
  return ok;
}

void NoteOutOfRange(RangeNote note) {
  std::lock_guard<std::mutex> lock(g_note_mutex);
  g_note = note ? std::make_shared<const RangeNote>(std::move(note)) : nullptr;
}

bool ReadImageMetadata(const std::string& path, ImageMetadata* metadata, std::string* error) {
  if (!CheckIsFile(path, error)) return false;
  auto in = Open(path, error);
  if (!in) return false;
  ImageHeader header;
  const bool ok = HeaderOf(*in, path, &header, error);
  if (ok) {
    const ImageSpec& spec = in->spec();
    ImageMetadata m;
    m.exr = header.format == "openexr";
    m.compression = spec.get_string_attribute("compression");
    m.half = spec.channelformat(header.channel[0]) == TypeDesc::HALF;
    m.full_x = spec.full_x;
    m.full_y = spec.full_y;
    m.attributes = spec.extra_attribs;
    *metadata = std::move(m);
  }
  in->close();
  return ok;
}

bool CheckImageSize(const std::string& path, const ImageHeader& header, int64_t max_pixels,
                    std::string* error) {
  const int64_t frame = static_cast<int64_t>(header.full_width) * header.full_height;
  // The reader holds whole tiles, whatever part of them is stored: a tile may
  // be as large as the stored pixels or a generous 1024 x 1024, no larger.
  const int64_t tile_limit =
      std::min(max_pixels, std::max(header.data_pixels(), MAX_SMALL_TILE_PIXELS));
  if (header.tile_pixels > tile_limit) {
    *error = path + " declares tiles of " + std::to_string(header.tile_pixels) +
             " pixels, more than " +
             (tile_limit == max_pixels
                  ? "the limit of " + std::to_string(max_pixels) +
                        " pixels of a layer (--max-layer-pixels)"
                  : "its " + std::to_string(header.data_pixels()) + " stored pixels need");
    return false;
  }
  if (frame <= max_pixels && header.data_pixels() <= max_pixels) return true;
  const bool stored_differ = header.data.left != 0 || header.data.top != 0 ||
                             header.data.right != header.full_width ||
                             header.data.bottom != header.full_height;
  *error =
      path + " is " + std::to_string(header.full_width) + "x" + std::to_string(header.full_height);
  if (stored_differ) {
    *error += " with " + std::to_string(header.data.right - header.data.left) + "x" +
              std::to_string(header.data.bottom - header.data.top) + " stored pixels";
  }
  *error += ", more than the limit of " + std::to_string(max_pixels) +
            " pixels of a layer (--max-layer-pixels)";
  return false;
}

namespace {

// The stored pixels of `header` that `keep` (when given) asks for.
PixelRect PixelsToRead(const ImageHeader& header, const PixelRect* keep) {
  PixelRect r = header.data;
  if (keep) {
    r.left = std::max(r.left, keep->left);
    r.top = std::max(r.top, keep->top);
    r.right = std::min(r.right, keep->right);
    r.bottom = std::min(r.bottom, keep->bottom);
  }
  return r;
}

// Decodes rectangle `r` into `out`, allocated for it, at the header's depth.
bool DecodeRect(ImageInput& in, const ImageHeader& header, const PixelRect& r, Image* out) {
  out->Allocate(static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top),
                header.type);
  out->left = r.left;
  out->top = r.top;
  switch (header.type) {
    case SampleType::kU8:
      return Decode<uint8_t>(in, header, r, TypeDesc::UINT8, out);
    case SampleType::kU16: {
      if (!Decode<uint16_t>(in, header, r, TypeDesc::UINT16, out)) return false;
      if (header.bits > 8 && header.bits < 16 &&
          (header.format == "dpx" || header.format == "cineon")) {
        for (uint16_t& v : out->u16) v = WidenRounded(v, header.bits);
      }
      return true;
    }
    case SampleType::kF32:
      return Decode<float>(in, header, r, TypeDesc::FLOAT, out);
  }
  return false;
}

// Tells the range note of a float image whose samples leave 0 to 1.
void CheckRange(const std::string& path, const Image& image) {
  std::shared_ptr<const RangeNote> note;
  {
    std::lock_guard<std::mutex> lock(g_note_mutex);
    note = g_note;
  }
  if (!note || image.f32.empty()) return;
  // Not a number is out of no range: the comparisons pass over it.
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (const float v : image.f32) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (lo < 0.0f || hi > 1.0f) (*note)(path, lo, hi);
}

// Colours as the layer keeps them: not multiplied by alpha.
void Unpremultiply(Image* image) {
  for (size_t i = 0; i < image->f32.size(); i += 4) {
    const float a = image->f32[i + 3];
    if (a != 0.0f) {
      image->f32[i + 0] /= a;
      image->f32[i + 1] /= a;
      image->f32[i + 2] /= a;
    }
  }
}

}  // namespace

bool ReadImagePixels(const std::string& path, const ImageHeader& header, const PixelRect* keep,
                     Image* image, std::string* error) {
  if (!CheckIsFile(path, error)) return false;
  auto in = Open(path, error);
  if (!in) return false;
  ImageHeader now;
  if (!HeaderOf(*in, path, &now, error)) return false;
  if (!SameLayout(now, header)) {
    *error = path + " changed since its header was read";
    return false;
  }
  const PixelRect r = PixelsToRead(header, keep);
  Image out;
  if (r.empty()) {
    out.type = header.type;
    in->close();
    *image = std::move(out);
    return true;
  }
  if (!DecodeRect(*in, header, r, &out)) {
    *error = "cannot read the pixels of " + path + ": " + OiioError(in->geterror());
    return false;
  }
  in->close();
  if (header.premultiplied) Unpremultiply(&out);
  CheckRange(path, out);
  *image = std::move(out);
  return true;
}

bool ReadImage(const std::string& path, Image* image, std::string* error, int64_t max_pixels) {
  ImageHeader header;
  return ReadImageHeader(path, &header, error) && CheckImageSize(path, header, max_pixels, error) &&
         ReadImagePixels(path, header, nullptr, image, error);
}

}  // namespace vcli
