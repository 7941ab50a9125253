#include "media/image_read.h"

#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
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

// `colour`: a picture without colour channels is refused; else its colour
// channels are -1 and its alpha the channel named A, if any.
bool HeaderOf(const ImageInput& in, const std::string& path, ImageHeader* header,
              std::string* error, bool colour = true) {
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
    if (colour) {
      *error = path + " has no R, G, B or Y channel";
      return false;
    }
    h.channel[0] = h.channel[1] = h.channel[2] = -1;
    h.channel[3] = FindChannel(spec, "A");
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

// Where a file channel's samples go: slot `slot` of `image`.
struct Target {
  int channel;
  Image* image;
  int slot;
};

std::vector<Target> PictureTargets(const ImageHeader& h, Image* out) {
  std::vector<Target> targets;
  for (int k = 0; k < 4; ++k) {
    if (h.channel[k] >= 0) targets.push_back({h.channel[k], out, k});
  }
  return targets;
}

// The channel ranges to read: every wanted channel in one call when they lie
// close together, else one call each.
std::vector<std::pair<int, int>> ChannelRanges(int channels, const std::vector<Target>& targets) {
  int lo = channels, hi = -1;
  for (const Target& t : targets) {
    lo = std::min(lo, t.channel);
    hi = std::max(hi, t.channel);
  }
  if (hi - lo < MAX_CHANNEL_SPAN) return {{lo, hi + 1}};
  std::vector<std::pair<int, int>> ranges;
  for (const Target& t : targets) {
    const int c = t.channel;
    const bool seen = std::any_of(ranges.begin(), ranges.end(),
                                  [c](const std::pair<int, int>& r) { return r.first == c; });
    if (!seen) ranges.emplace_back(c, c + 1);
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
  const int part = in.current_subimage();
  const bool ok = in.spec().tile_width > 0
                      ? in.read_tiles(part, 0, static_cast<int>(a.x0), static_cast<int>(a.x1),
                                      static_cast<int>(b0), static_cast<int>(b1), 0, 1, range.first,
                                      range.second, type, data)
                      : in.read_scanlines(part, 0, static_cast<int>(b0), static_cast<int>(b1), 0,
                                          range.first, range.second, type, data);
  // Some readers (TIFF) report a short strip as an error yet return true.
  return ok && !in.has_error();
}

// Whether the rows the file gives are the image's rows as they are: whole
// scanlines of four channels, each read into its own slot.
bool Direct(const ImageHeader& h, const PixelRect& keep, const ReadArea& area, int64_t fx,
            const std::vector<std::pair<int, int>>& ranges, const std::vector<Target>& targets) {
  if (h.tiled || ranges.size() != 1 || targets.size() != 4 || ranges.front().first != 0 ||
      ranges.front().second != 4 || area.x0 != keep.left + fx || area.x1 != keep.right + fx) {
    return false;
  }
  for (const Target& t : targets) {
    if (t.channel != t.slot || t.image != targets.front().image) return false;
  }
  return true;
}

// Reads the channels of `targets` inside `keep` (already clipped to the data
// window of `h`) into their images, allocated for `keep`, a band of rows at a
// time.
template <typename T>
bool Decode(ImageInput& in, const ImageHeader& h, const PixelRect& keep, TypeDesc type,
            const std::vector<Target>& targets) {
  const ImageSpec& spec = in.spec();
  const int64_t width = keep.right - keep.left;
  const int64_t fx = spec.x - h.data.left, fy = spec.y - h.data.top;  // frame to file
  const std::vector<std::pair<int, int>> ranges = ChannelRanges(h.channels, targets);
  const ReadArea area = AreaOf(spec, h, keep);
  const int64_t read_width = area.x1 - area.x0;
  int span = 1;
  for (const auto& r : ranges) span = std::max(span, r.second - r.first);
  const int64_t row_bytes = read_width * span * static_cast<int64_t>(sizeof(T));
  int64_t band = std::max<int64_t>(1, static_cast<int64_t>(BAND_BYTES) / row_bytes);
  band = std::max(area.step, band / area.step * area.step);
  const int64_t y_first = keep.top + fy, y_end = keep.bottom + fy;
  std::vector<T> scratch;
  const bool direct = Direct(h, keep, area, fx, ranges, targets);
  for (int64_t y = y_first; y < y_end;) {
    const int64_t b0 = area.BandStart(spec, y);
    const int64_t b1 = std::min<int64_t>(b0 + band, area.step == 1 ? y_end : spec.y + spec.height);
    if (direct) {
      // The band's rows are the image's, as the file holds them.
      T* to = Samples<T>(*targets.front().image).data() + (b0 - y_first) * width * 4;
      if (!ReadBand(in, area, b0, b1, ranges.front(), type, to)) return false;
      y = b1;
      continue;
    }
    for (const auto& range : ranges) {
      const int nch = range.second - range.first;
      scratch.resize(static_cast<size_t>((b1 - b0) * read_width * nch));
      if (!ReadBand(in, area, b0, b1, range, type, scratch.data())) return false;
      for (const Target& t : targets) {
        const int c = t.channel;
        if (c < range.first || c >= range.second) continue;
        for (int64_t row = std::max(b0, y); row < std::min(b1, y_end); ++row) {
          const T* from = scratch.data() +
                          ((row - b0) * read_width + (keep.left + fx - area.x0)) * nch +
                          (c - range.first);
          T* to = Samples<T>(*t.image).data() + (row - y_first) * width * 4 + t.slot;
          for (int64_t x = 0; x < width; ++x) to[x * 4] = from[x * nch];
        }
      }
    }
    y = std::min(b1, y_end);
  }
  return true;
}

template <typename T>
void FillAlpha(Image* image) {
  std::vector<T>& dst = Samples<T>(*image);
  for (size_t i = 3; i < dst.size(); i += 4) dst[i] = Opaque<T>();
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
  const std::vector<Target> targets = PictureTargets(header, out);
  const bool opaque = header.channel[3] < 0;
  switch (header.type) {
    case SampleType::kU8:
      if (!Decode<uint8_t>(in, header, r, TypeDesc::UINT8, targets)) return false;
      if (opaque) FillAlpha<uint8_t>(out);
      return true;
    case SampleType::kU16: {
      if (!Decode<uint16_t>(in, header, r, TypeDesc::UINT16, targets)) return false;
      if (header.bits > 8 && header.bits < 16 &&
          (header.format == "dpx" || header.format == "cineon")) {
        for (uint16_t& v : out->u16) v = WidenRounded(v, header.bits);
      }
      if (opaque) FillAlpha<uint16_t>(out);
      return true;
    }
    case SampleType::kF32:
      if (!Decode<float>(in, header, r, TypeDesc::FLOAT, targets)) return false;
      if (opaque) FillAlpha<float>(out);
      return true;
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

// Opens `path`, checks that its first part is still `header`, and moves to
// part `part`, whose header it gives. False with a message.
std::unique_ptr<ImageInput> OpenPart(const std::string& path, const ImageHeader& header, int part,
                                     ImageHeader* part_header, std::string* error) {
  if (!CheckIsFile(path, error)) return nullptr;
  auto in = Open(path, error);
  if (!in) return nullptr;
  ImageHeader now;
  if (!HeaderOf(*in, path, &now, error)) return nullptr;
  if (!SameLayout(now, header)) {
    *error = path + " changed since its header was read";
    return nullptr;
  }
  if (part > 0 && (!in->seek_subimage(part, 0) || !HeaderOf(*in, path, &now, error, false))) {
    if (error->empty()) *error = path + " has lost its part " + std::to_string(part);
    return nullptr;
  }
  *part_header = now;
  return in;
}

}  // namespace

bool ReadImagePixels(const std::string& path, const ImageHeader& header, const PixelRect* keep,
                     Image* image, std::string* error) {
  ImageHeader now;
  auto in = OpenPart(path, header, 0, &now, error);
  if (!in) return false;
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

namespace {

// A file of more parts than this is refused: no renderer writes so many.
constexpr int MAX_PARTS = 256;

// What a wanted name carries: the channel of that name, or every channel of
// the layer it prefixes ("diffuse" carries "diffuse.R" and "diffuse.rough.G").
bool Wanted(const std::vector<std::string>& wanted, const std::string& name) {
  return wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
           return name == w || (name.size() > w.size() && name.compare(0, w.size(), w) == 0 &&
                                name[w.size()] == '.');
         });
}

std::string LayerOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Where each channel of a part goes while it is planned: a set and its slot,
// a held channel (set -2 - its index), or nowhere (set -1).
struct Places {
  std::vector<int> set, slot;
  explicit Places(int channels) : set(channels, -1), slot(channels, 0) {}
  void Put(int c, int in_set, int at) {
    set[c] = in_set;
    slot[c] = at;
  }
};

// Each other layer with R, G and B of its own ("diffuse.R"), as one colour set
// weighted by `alpha`.
void PlanColourLayers(const ImageSpec& spec, int part, int alpha,
                      const std::vector<std::string>& wanted, ChannelPlan* plan, Places* at) {
  for (int r = 0; r < spec.nchannels; ++r) {
    const std::string name = spec.channel_name(r);
    const std::string layer = LayerOf(name);
    if (layer.empty() || name != layer + ".R" || at->set[r] != -1) continue;
    const int g = FindChannel(spec, layer + ".G"), b = FindChannel(spec, layer + ".B");
    if (g < 0 || b < 0 || at->set[g] != -1 || at->set[b] != -1) continue;
    if (!Wanted(wanted, name) && !Wanted(wanted, layer + ".G") && !Wanted(wanted, layer + ".B")) {
      continue;
    }
    const int set = static_cast<int>(plan->sets.size());
    plan->sets.push_back({part, {r, g, b}, alpha});
    at->Put(r, set, 0);
    at->Put(g, set, 1);
    at->Put(b, set, 2);
  }
}

// What is left of a part: held channels, and the rest three at a time by
// layer, averaged as data, never converted as colour.
void PlanData(const ImageSpec& spec, int part, int alpha, const std::vector<std::string>& wanted,
              ChannelPlan* plan, Places* at) {
  std::map<std::string, int> open;  // a layer's set with room left
  for (int c = 0; c < spec.nchannels; ++c) {
    const std::string name = spec.channel_name(c);
    if (at->set[c] != -1 || c == alpha || !Wanted(wanted, name)) continue;
    // A layer's Z beside its X and Y is a vector's, not depth.
    const std::string layer = LayerOf(name);
    const bool vector = !layer.empty() && name == layer + ".Z" &&
                        FindChannel(spec, layer + ".X") >= 0 &&
                        FindChannel(spec, layer + ".Y") >= 0;
    if (IsHeldChannel(name) && !vector) {
      at->Put(c, -2 - static_cast<int>(plan->held.size()), 0);
      plan->held.push_back({part, c, spec.channelformat(c) == TypeDesc::HALF ? "half" : "float",
                            spec.channelformat(c).basetype == TypeDesc::UINT});
      continue;
    }
    auto it = open.find(LayerOf(name));
    if (it == open.end() || plan->sets[it->second].colour[2] >= 0) {
      plan->sets.push_back({part, {-1, -1, -1}, alpha, false});
      it = open.insert_or_assign(LayerOf(name), static_cast<int>(plan->sets.size()) - 1).first;
    }
    int* slots = plan->sets[it->second].colour;
    const int slot = slots[0] < 0 ? 0 : slots[1] < 0 ? 1 : 2;
    slots[slot] = c;
    at->Put(c, it->second, slot);
  }
}

// A part's channels as sets and held channels: its picture first, then its
// other colour layers, then the rest.
void PlanPart(const ImageSpec& spec, int part, const ImageHeader& h,
              const std::vector<std::string>& wanted, ChannelPlan* plan) {
  const int first_set = static_cast<int>(plan->sets.size());
  const int alpha = h.channel[3];
  Places at(spec.nchannels);
  // The first part's picture renders whatever is written of it: its alpha
  // weights the rest.
  const bool picture_wanted = part == 0 || std::any_of(h.channel, h.channel + 4, [&](int c) {
                                return c >= 0 && Wanted(wanted, spec.channel_name(c));
                              });
  if (h.channel[0] >= 0 && picture_wanted) {
    plan->sets.push_back({part, {h.channel[0], h.channel[1], h.channel[2]}, alpha});
    for (int k = 3; k >= 0; --k) {
      if (h.channel[k] >= 0) at.Put(h.channel[k], first_set, k);
    }
  }
  PlanColourLayers(spec, part, alpha, wanted, plan, &at);
  PlanData(spec, part, alpha, wanted, plan, &at);
  // Alpha without a picture weights the part's first set.
  if (alpha >= 0 && at.set[alpha] == -1 && Wanted(wanted, spec.channel_name(alpha))) {
    if (static_cast<int>(plan->sets.size()) == first_set) {
      plan->sets.push_back({part, {-1, -1, -1}, alpha});
    }
    at.Put(alpha, first_set, 3);
  }
  PartChannels out;
  out.name = spec.get_string_attribute("name");
  for (int c = 0; c < spec.nchannels; ++c) {
    const std::string name = spec.channel_name(c);
    if (at.set[c] == -1 || !Wanted(wanted, name)) continue;
    out.channels.push_back(
        {name, std::max(-1, at.set[c]), at.slot[c], at.set[c] <= -2 ? -2 - at.set[c] : -1});
  }
  if (!out.channels.empty()) plan->parts.push_back(std::move(out));
}

// The wanted names no channel of `in`'s parts answers.
std::vector<std::string> Unanswered(ImageInput& in, const std::vector<std::string>& wanted) {
  std::vector<std::string> left;
  for (const std::string& w : wanted) {
    bool found = false;
    for (int p = 0; !found && p < MAX_PARTS && in.seek_subimage(p, 0); ++p) {
      for (int c = 0; !found && c < in.spec().nchannels; ++c) {
        found = Wanted({w}, in.spec().channel_name(c));
      }
    }
    if (!found) left.push_back(w);
  }
  return left;
}

}  // namespace

bool IsHeldChannel(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string last = dot == std::string::npos ? name : name.substr(dot + 1);
  std::string lower = last;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto ends = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    return last.size() > n && last.compare(last.size() - n, n, tail) == 0;
  };
  return last == "Z" || last == "ZBack" || lower == "id" || ends("Id") || ends("ID") ||
         lower == "objectid" || lower == "materialid";
}

bool PlanChannels(const std::string& path, const ImageHeader& header,
                  const std::vector<std::string>& wanted, ChannelPlan* plan, std::string* error) {
  ChannelPlan out;
  if (header.format != "openexr") {
    out.sets.push_back(
        {0, {header.channel[0], header.channel[1], header.channel[2]}, header.channel[3]});
    *plan = std::move(out);
    return true;
  }
  auto in = Open(path, error);
  if (!in) return false;
  const std::vector<std::string> unanswered = Unanswered(*in, wanted);
  if (!unanswered.empty()) {
    *error = path + " has no channel or layer named " + Strutil::join(unanswered, ", ");
    return false;
  }
  int parts = 0;
  for (; parts < MAX_PARTS && in->seek_subimage(parts, 0); ++parts) {
    ImageHeader h;
    if (!HeaderOf(*in, path, &h, error, parts == 0)) return false;
    PlanPart(in->spec(), parts, parts == 0 ? header : h, wanted, &out);
  }
  in->close();
  if (out.parts.empty()) {
    *error = path + ": no channel is left to write";
    return false;
  }
  const int picture = (header.channel[0] >= 0) + (header.channel[1] != header.channel[0]) +
                      (header.channel[2] != header.channel[1]) + (header.channel[3] >= 0);
  out.plain = parts == 1 && out.sets.size() == 1 && out.held.empty() &&
              static_cast<int>(out.parts[0].channels.size()) == header.channels &&
              header.channels == picture;
  *plan = std::move(out);
  return true;
}

namespace {

// The channels `targets` of part `part`, into images of `count` allocated
// where the part stores pixels inside `keep`.
bool ReadPart(const std::string& path, const ImageHeader& header, int part, const PixelRect* keep,
              const std::vector<std::pair<int, int>>& wanted, TypeDesc type,
              std::vector<Image*>& images, ImageHeader* part_header, std::string* error) {
  auto in = OpenPart(path, header, part, part_header, error);
  if (!in) return false;
  const PixelRect r = PixelsToRead(*part_header, keep);
  std::vector<Target> targets;
  for (size_t i = 0; i < images.size(); ++i) {
    images[i]->Allocate(static_cast<int>(std::max<int64_t>(0, r.right - r.left)),
                        static_cast<int>(std::max<int64_t>(0, r.bottom - r.top)), SampleType::kF32);
    images[i]->left = r.left;
    images[i]->top = r.top;
  }
  for (const auto& [channel, at] : wanted) {
    targets.push_back({channel, images[static_cast<size_t>(at / 4)], at % 4});
  }
  if (!r.empty() && !targets.empty() && !Decode<float>(*in, *part_header, r, type, targets)) {
    *error = "cannot read the pixels of " + path + ": " + OiioError(in->geterror());
    return false;
  }
  in->close();
  return true;
}

int PartCount(const ChannelPlan& plan) {
  int parts = 1;
  for (const ChannelSet& s : plan.sets) parts = std::max(parts, s.part + 1);
  for (const HeldChannel& h : plan.held) parts = std::max(parts, h.part + 1);
  return parts;
}

}  // namespace

bool ReadChannelSets(const std::string& path, const ImageHeader& header, const PixelRect* keep,
                     const ChannelPlan& plan, std::vector<Image>* sets, std::string* error) {
  std::vector<Image> out(plan.sets.size());
  for (int part = 0; part < PartCount(plan); ++part) {
    std::vector<Image*> images;
    std::vector<std::pair<int, int>> wanted;  // a channel and its image's slot
    std::vector<const ChannelSet*> of_part;
    for (size_t i = 0; i < plan.sets.size(); ++i) {
      const ChannelSet& s = plan.sets[i];
      if (s.part != part) continue;
      const int at = static_cast<int>(images.size()) * 4;
      for (int k = 0; k < 3; ++k) {
        if (s.colour[k] >= 0) wanted.emplace_back(s.colour[k], at + k);
      }
      if (s.alpha >= 0) wanted.emplace_back(s.alpha, at + 3);
      images.push_back(&out[i]);
      of_part.push_back(&s);
    }
    ImageHeader h;
    if (images.empty()) continue;
    if (!ReadPart(path, header, part, keep, wanted, TypeDesc::FLOAT, images, &h, error)) {
      return false;
    }
    for (size_t i = 0; i < images.size(); ++i) {
      if (of_part[i]->alpha < 0) {
        FillAlpha<float>(images[i]);
      } else if (h.format == "openexr") {
        Unpremultiply(images[i]);
      }
      CheckRange(path, *images[i]);
    }
  }
  *sets = std::move(out);
  return true;
}

bool ReadHeldChannels(const std::string& path, const ImageHeader& header, const PixelRect* keep,
                      const ChannelPlan& plan, std::vector<Image>* held, std::string* error) {
  std::vector<Image> out(plan.held.size());
  for (int part = 0; part < PartCount(plan); ++part) {
    // Unsigned ids as their bits, made floats of the same value below: read
    // as floats they would be scaled to 0 to 1.
    for (const bool ids : {false, true}) {
      std::vector<Image*> images;
      std::vector<std::pair<int, int>> wanted;
      for (size_t i = 0; i < plan.held.size(); ++i) {
        if (plan.held[i].part != part || plan.held[i].unsigned_int != ids) continue;
        wanted.emplace_back(plan.held[i].index, static_cast<int>(images.size()) * 4);
        images.push_back(&out[i]);
      }
      ImageHeader h;
      if (images.empty()) continue;
      if (!ReadPart(path, header, part, keep, wanted, ids ? TypeDesc::UINT : TypeDesc::FLOAT,
                    images, &h, error)) {
        return false;
      }
      for (Image* image : images) {
        for (size_t i = 0; ids && i < image->f32.size(); i += 4) {
          uint32_t bits = 0;
          std::memcpy(&bits, &image->f32[i], sizeof bits);
          image->f32[i] = static_cast<float>(bits);
        }
      }
    }
  }
  *held = std::move(out);
  return true;
}

}  // namespace vcli
