#include "media/exr_zip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

#include "media/deflate.h"
#include "media/parallel.h"

namespace vcli {
namespace {

constexpr uint8_t MAGIC[4] = {0x76, 0x2f, 0x31, 0x01};
constexpr uint32_t VERSION = 2;
constexpr uint32_t VERSION_MASK = 0xff;
// The only flag a plain scanline file may carry: names of up to 255 bytes.
constexpr uint32_t LONG_NAMES = 0x400;
constexpr size_t MAX_NAME = 255;
// The compression attribute's values.
constexpr uint8_t NO_COMPRESSION = 0;
constexpr uint8_t ZIPS_COMPRESSION = 2;
constexpr uint8_t ZIP_COMPRESSION = 3;
constexpr int ZIP_LINES = 16;
constexpr uint8_t INCREASING_Y = 0;
// A chunk starts with its first line's y and its data's length.
constexpr size_t CHUNK_HEAD = 8;

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Where the file's layout lies in its header.
struct Layout {
  size_t compression_at = 0;  // the compression attribute's byte
  size_t chunk_count_at = 0;  // a chunkCount attribute's value, where there is one
  size_t header_end = 0;      // the first byte of the offset table
  int32_t min_y = 0;
  int64_t lines = 0;
  int64_t width = 0;
  bool rgba_floats = false;  // the channels are float A, B, G and R, every pixel sampled
};

// The channel list of float A, B, G, R (as the file sorts them), each of
// linear 0, sampled every pixel and line.
std::vector<uint8_t> RgbaFloatChannels() {
  std::vector<uint8_t> list;
  for (const unsigned char name : {'A', 'B', 'G', 'R'}) {
    // Its name, float (2), linear and three bytes reserved, x and y sampling 1.
    for (const int b : {int{name}, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}) {
      list.push_back(static_cast<uint8_t>(b));
    }
  }
  list.push_back(0);
  return list;
}

// The null-terminated name at *at, moved past.
bool Name(const std::vector<uint8_t>& f, size_t* at, std::string* name) {
  const auto end = std::find(f.begin() + static_cast<std::ptrdiff_t>(*at), f.end(), 0);
  if (end == f.end() || static_cast<size_t>(end - f.begin()) - *at > MAX_NAME) return false;
  name->assign(f.begin() + static_cast<std::ptrdiff_t>(*at), end);
  *at = static_cast<size_t>(end - f.begin()) + 1;
  return true;
}

// Takes what the layout needs of one attribute's value; false for a value
// this encoder does not rewrite.
bool TakeAttribute(const std::string& name, const std::string& type, const uint8_t* v, size_t size,
                   size_t at, Layout* l, bool* window) {
  if (name == "compression") {
    l->compression_at = at;
    return size == 1 && v[0] == NO_COMPRESSION;
  }
  if (name == "lineOrder") return size == 1 && v[0] == INCREASING_Y;
  if (name == "chunkCount") {
    l->chunk_count_at = at;
    return type == "int" && size == 4;
  }
  if (name == "dataWindow") {
    if (type != "box2i" || size != 16) return false;
    l->min_y = static_cast<int32_t>(Get32(v + 4));
    l->lines = static_cast<int64_t>(static_cast<int32_t>(Get32(v + 12))) - l->min_y + 1;
    l->width = static_cast<int64_t>(static_cast<int32_t>(Get32(v + 8))) -
               static_cast<int32_t>(Get32(v)) + 1;
    *window = l->lines > 0 && l->width > 0;
    return *window;
  }
  if (name == "channels") {
    static const std::vector<uint8_t> rgba = RgbaFloatChannels();
    l->rgba_floats = size == rgba.size() && std::equal(rgba.begin(), rgba.end(), v);
  }
  return true;
}

bool ReadLayout(const std::vector<uint8_t>& f, Layout* l) {
  if (f.size() < 8 || std::memcmp(f.data(), MAGIC, sizeof MAGIC) != 0) return false;
  const uint32_t version = Get32(f.data() + 4);
  if ((version & VERSION_MASK) != VERSION || (version & ~(VERSION_MASK | LONG_NAMES)) != 0) {
    return false;
  }
  bool window = false;
  size_t at = 8;
  for (std::string name, type;;) {
    if (!Name(f, &at, &name)) return false;
    if (name.empty()) break;
    if (!Name(f, &at, &type) || f.size() - at < 4) return false;
    const uint32_t size = Get32(f.data() + at);
    at += 4;
    if (size > f.size() - at || !TakeAttribute(name, type, f.data() + at, size, at, l, &window)) {
      return false;
    }
    at += size;
  }
  l->header_end = at;
  return window && l->compression_at > 0;
}

struct Line {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Every line's data, each in a chunk of its own in increasing order.
bool ReadLines(const std::vector<uint8_t>& f, const Layout& l, std::vector<Line>* lines) {
  const auto count = static_cast<uint64_t>(l.lines);
  if (count > (f.size() - l.header_end) / 8) return false;
  lines->resize(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = Get64(f.data() + l.header_end + 8 * i);
    if (at > f.size() || f.size() - at < CHUNK_HEAD) return false;
    const uint8_t* chunk = f.data() + at;
    const uint32_t size = Get32(chunk + 4);
    if (static_cast<int32_t>(Get32(chunk)) != l.min_y + static_cast<int64_t>(i) ||
        size > f.size() - at - CHUNK_HEAD) {
      return false;
    }
    (*lines)[static_cast<size_t>(i)] = Line{chunk + CHUNK_HEAD, size};
  }
  return true;
}

// The bytes of a chunk as ZIP deflates them: the even bytes, then the odd
// ones, each stored as its difference from the one before plus 128.
void Predict(const uint8_t* raw, size_t n, uint8_t* out) {
  const size_t half = (n + 1) / 2;
  uint8_t before = 128;  // the first byte is stored as it is
  for (size_t i = 0; i < half; ++i) {
    out[i] = static_cast<uint8_t>(raw[2 * i] - before + 128);
    before = raw[2 * i];
  }
  for (size_t i = 0; i < n - half; ++i) {
    out[half + i] = static_cast<uint8_t>(raw[2 * i + 1] - before + 128);
    before = raw[2 * i + 1];
  }
}

// What a chunk's lines hold, as the file stores them, into `raw`.
using ChunkFn = std::function<void(size_t first, size_t count, std::vector<uint8_t>* raw)>;

// Lines [first, first + count) as one chunk at `out`, which has room for
// them stored as they are: compressed, or stored where that is no smaller.
// The chunk's length.
size_t ZipChunk(const ChunkFn& lines_of, size_t first, size_t count, int32_t y, uint8_t* out) {
  thread_local DeflateCompressor compressor;
  thread_local std::vector<uint8_t> raw, predicted;
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(EXR_ZIP_LEVEL));
  if (!compressor) throw std::bad_alloc();
  raw.clear();
  lines_of(first, count, &raw);
  const size_t n = raw.size();
  predicted.resize(n);
  Predict(raw.data(), n, predicted.data());
  // 0 when it does not fit in fewer bytes than the lines themselves.
  size_t packed = n < 2 ? 0
                        : libdeflate_zlib_compress(compressor.get(), predicted.data(), n,
                                                   out + CHUNK_HEAD, n - 1);
  if (packed == 0) {
    std::memcpy(out + CHUNK_HEAD, raw.data(), n);
    packed = n;
  }
  Put32(out, static_cast<uint32_t>(y));
  Put32(out + 4, static_cast<uint32_t>(packed));
  return CHUNK_HEAD + packed;
}

// The file of `header` (its layout `l`) with the chunks of `lines` lines
// that `lines_of` gives, each of `line_bytes(i)` bytes stored, into *out.
void ZipChunks(const std::vector<uint8_t>& header, const Layout& l, size_t lines,
               const std::function<size_t(size_t line)>& line_bytes, const ChunkFn& lines_of,
               int threads, std::vector<uint8_t>* out) {
  const auto all = static_cast<size_t>(l.lines);
  const size_t chunks = (all + lines - 1) / lines;
  // Each chunk in a slot of its lines' size; moved together after.
  std::vector<size_t> slot(chunks + 1), length(chunks);
  slot[0] = l.header_end + 8 * chunks;
  for (size_t c = 0; c < chunks; ++c) {
    size_t bytes = CHUNK_HEAD;
    for (size_t i = c * lines; i < std::min(all, (c + 1) * lines); ++i) bytes += line_bytes(i);
    slot[c + 1] = slot[c] + bytes;
  }
  out->resize(slot[chunks]);
  std::memcpy(out->data(), header.data(), l.header_end);
  (*out)[l.compression_at] = lines == 1 ? ZIPS_COMPRESSION : ZIP_COMPRESSION;
  if (l.chunk_count_at > 0) Put32(out->data() + l.chunk_count_at, static_cast<uint32_t>(chunks));
  ForEachRowBand(static_cast<int>(chunks), threads, [&](int c0, int c1) {
    for (auto c = static_cast<size_t>(c0); c < static_cast<size_t>(c1); ++c) {
      const size_t first = c * lines;
      length[c] = ZipChunk(lines_of, first, std::min(lines, all - first),
                           l.min_y + static_cast<int32_t>(first), out->data() + slot[c]);
    }
  });
  size_t at = slot[0];
  for (size_t c = 0; c < chunks; ++c) {
    Put64(out->data() + l.header_end + 8 * c, at);
    std::memmove(out->data() + at, out->data() + slot[c], length[c]);
    at += length[c];
  }
  out->resize(at);
}

}  // namespace

int ZipChunkLines(const std::string& compression) {
  const std::string name = compression.substr(0, compression.find(':'));
  if (name == "zip") return ZIP_LINES;
  return name == "zips" ? 1 : 0;
}

bool ZipExrFile(const std::vector<uint8_t>& file, int lines, int threads, std::vector<uint8_t>* out,
                std::string* error) {
  Layout l;
  std::vector<Line> in;
  if ((lines != 1 && lines != ZIP_LINES) || !ReadLayout(file, &l) || !ReadLines(file, l, &in)) {
    *error = "internal: not an uncompressed scanline EXR file";
    return false;
  }
  ZipChunks(
      file, l, static_cast<size_t>(lines), [&](size_t i) { return in[i].size; },
      [&](size_t first, size_t count, std::vector<uint8_t>* raw) {
        for (size_t i = first; i < first + count; ++i) {
          raw->insert(raw->end(), in[i].data, in[i].data + in[i].size);
        }
      },
      threads, out);
  return true;
}

bool ZipExrRgba(const std::vector<uint8_t>& header, const Image& image, int lines, int threads,
                std::vector<uint8_t>* out) {
  Layout l;
  if ((lines != 1 && lines != ZIP_LINES) || image.type != SampleType::kF32 ||
      !ReadLayout(header, &l) || !l.rgba_floats || l.width != image.width ||
      l.lines != image.height || header.size() != l.header_end + 8 * static_cast<size_t>(l.lines)) {
    return false;
  }
  const size_t width = static_cast<size_t>(image.width);
  const size_t line = width * 4 * sizeof(float);
  ZipChunks(
      header, l, static_cast<size_t>(lines), [line](size_t) { return line; },
      [&](size_t first, size_t count, std::vector<uint8_t>* raw) {
        raw->resize(count * line);
        uint8_t* to = raw->data();
        for (size_t y = first; y < first + count; ++y) {
          const float* row = image.f32.data() + y * width * 4;
          // A, B, G, R, colour multiplied by alpha, as the file sorts and stores them.
          for (const int slot : {3, 2, 1, 0}) {
            for (size_t x = 0; x < width; ++x, to += sizeof(float)) {
              const float* p = row + x * 4;
              const float v = slot == 3 ? p[3] : p[slot] * p[3];
              std::memcpy(to, &v, sizeof v);
            }
          }
        }
      },
      threads, out);
  return true;
}

}  // namespace vcli
