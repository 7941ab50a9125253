#include "media/png_encode.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "media/deflate.h"
#include "media/parallel.h"

namespace vcli {
namespace {

constexpr int CHANNELS = 4;
constexpr uint8_t COLOUR_TYPE_RGBA = 6;
constexpr std::array<uint8_t, 8> SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Readers stream IDAT in pieces; OpenImageIO's writer uses pieces of this size.
constexpr size_t IDAT_PIECE = 8192;
constexpr uint32_t MAX_SIDE = 0x7fffffff;

enum Filter : uint8_t { kNone, kSub, kUp, kAverage, kPaeth, kFilterCount };

void Put32Big(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  Put32Big(b, v);
  out->insert(out->end(), b, b + 4);
}

void PutChunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data, size_t size) {
  Put32(out, static_cast<uint32_t>(size));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data, data + size);
  Put32(out, libdeflate_crc32(0, out->data() + start, size + 4));
}

// The predictors as libpng applies them: `a` the byte a pixel to the left,
// `b` the byte above, `c` the byte above and to the left (zero off the row).
// Paeth without branches, its distances taken as libpng takes them.
template <Filter F>
inline int Predict(int a, int b, int c) {
  if constexpr (F == kSub) return a;
  if constexpr (F == kUp) return b;
  if constexpr (F == kAverage) return (a + b) >> 1;
  if constexpr (F == kPaeth) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int bc = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : bc;
  }
  return 0;
}

// Row `row` filtered by `F` into `out` (`bytes` long), and the filter's cost:
// libpng's adaptive choice takes the filter whose bytes, read as signed, sum
// to the least. `up` is the row above, all zeros for the first; `bpp` bytes
// make a pixel. The first pixel has nothing to its left, so it runs apart
// and the rest of the row runs without a branch.
template <Filter F>
uint64_t FilterRow(const uint8_t* row, const uint8_t* up, size_t bytes, size_t bpp, uint8_t* out) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bpp && i < bytes; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - Predict<F>(0, up[i], 0));
    sum += static_cast<uint32_t>(std::abs(static_cast<int8_t>(out[i])));
  }
  uint64_t total = sum;
  // Sums in 32 bits over runs short enough not to overflow, so they vectorise.
  constexpr size_t RUN = size_t{1} << 16;
  for (size_t start = bpp; start < bytes; start += RUN) {
    const size_t end = std::min(bytes, start + RUN);
    uint32_t run = 0;
    for (size_t i = start; i < end; ++i) {
      const uint8_t v = static_cast<uint8_t>(row[i] - Predict<F>(row[i - bpp], up[i], up[i - bpp]));
      out[i] = v;
      run += static_cast<uint32_t>(std::abs(static_cast<int8_t>(v)));
    }
    total += run;
  }
  return total;
}

using RowFilter = uint64_t (*)(const uint8_t*, const uint8_t*, size_t, size_t, uint8_t*);
constexpr std::array<RowFilter, kFilterCount> ROW_FILTERS = {
    FilterRow<kNone>, FilterRow<kSub>, FilterRow<kUp>, FilterRow<kAverage>, FilterRow<kPaeth>};

// The picture's rows in the file's byte order (16-bit samples big-endian).
void RowBytes(const Image& image, int y, uint8_t* out) {
  const size_t samples = static_cast<size_t>(image.width) * CHANNELS;
  if (image.type == SampleType::kU8) {
    std::memcpy(out, image.u8.data() + samples * static_cast<size_t>(y), samples);
    return;
  }
  const uint16_t* in = image.u16.data() + samples * static_cast<size_t>(y);
  for (size_t i = 0; i < samples; ++i) {
    out[2 * i] = static_cast<uint8_t>(in[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(in[i]);
  }
}

// Every row with its filter byte in front, each filtered as libpng would.
// Each row with the filter that suits it best, in bands of rows on up to
// `threads` threads: a row's filters see only the row above.
void FilterRows(const Image& image, size_t bpp, int threads, std::vector<uint8_t>* filtered) {
  const size_t bytes = static_cast<size_t>(image.width) * bpp;
  std::vector<uint8_t>& out = *filtered;
  // Every byte is written below: what a last frame left needs no clearing.
  out.resize((bytes + 1) * static_cast<size_t>(image.height));
  ForEachRowBand(image.height, threads, [&](int y0, int y1) {
    std::vector<uint8_t> rows(2 * bytes, 0), trial(kFilterCount * bytes);
    uint8_t* up = rows.data();
    uint8_t* row = rows.data() + bytes;
    if (y0 > 0) RowBytes(image, y0 - 1, up);
    for (int y = y0; y < y1; ++y) {
      RowBytes(image, y, row);
      size_t best = 0;
      uint64_t best_cost = UINT64_MAX;
      for (size_t f = 0; f < kFilterCount; ++f) {
        const uint64_t cost = ROW_FILTERS[f](row, up, bytes, bpp, trial.data() + f * bytes);
        if (cost < best_cost) {
          best = f;
          best_cost = cost;
        }
      }
      uint8_t* dst = out.data() + static_cast<size_t>(y) * (bytes + 1);
      dst[0] = static_cast<uint8_t>(best);
      std::memcpy(dst + 1, trial.data() + best * bytes, bytes);
      std::swap(up, row);
    }
  });
}

// Bands of this many bytes: enough of them that the threads share a frame
// evenly, each long enough that its byte-aligned ending costs nothing.
constexpr size_t DEFLATE_BAND = size_t{2} << 20;

// Band `data` as raw deflate appended to *out, ended byte-aligned by an empty
// stored block (a sync flush), or as the stream's final block when `last`.
bool DeflateBand(const uint8_t* data, size_t size, int level, bool last,
                 std::vector<uint8_t>* out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&z, size) + 16);  // beside the bound, the flush's empty block
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0;
  out->resize(out->size() - z.avail_out);
  deflateEnd(&z);
  return ok;
}

// IDAT chunks of the zlib stream that fills `file` from `at` to its end, in
// place: each piece moves right by the framing of those before it, the last
// first, so that none is overwritten before it has moved.
void FrameIdat(std::vector<uint8_t>* file, size_t at) {
  const size_t packed = file->size() - at;
  const size_t pieces = std::max<size_t>(1, (packed + IDAT_PIECE - 1) / IDAT_PIECE);
  file->resize(at + packed + 12 * pieces);
  uint8_t* base = file->data() + at;
  for (size_t k = pieces; k-- > 0;) {
    const size_t n = std::min(IDAT_PIECE, packed - k * IDAT_PIECE);
    uint8_t* chunk = base + k * (IDAT_PIECE + 12);
    std::memmove(chunk + 8, base + k * IDAT_PIECE, n);
    Put32Big(chunk, static_cast<uint32_t>(n));
    constexpr std::array<uint8_t, 4> IDAT = {'I', 'D', 'A', 'T'};
    std::copy(IDAT.begin(), IDAT.end(), chunk + 4);
    Put32Big(chunk + 8 + n, libdeflate_crc32(0, chunk + 4, n + 4));
  }
}

// The filtered rows as one zlib stream appended to *file: libdeflate's on one
// thread, zlib's in bands where enough threads make that faster. libdeflate
// is first given the room the file's buffer already has (or half the rows'
// bytes), which most frames fit, and the whole bound only when that is short:
// the bound is larger than the rows themselves.
bool Compress(const std::vector<uint8_t>& filtered, int level, int threads,
              std::vector<uint8_t>* file, std::string* error) {
  const size_t at = file->size();
  if (threads >= PARALLEL_DEFLATE_THREADS && filtered.size() >= PARALLEL_DEFLATE_BYTES) {
    std::vector<uint8_t> zlib;
    if (ZlibInBands(filtered.data(), filtered.size(), level, threads, DEFLATE_BAND, &zlib)) {
      file->insert(file->end(), zlib.begin(), zlib.end());
      return true;
    }
    *error = "no memory for the PNG compressor";
    return false;
  }
  DeflateCompressor compressor(libdeflate_alloc_compressor(level));
  if (!compressor) {
    *error = "no memory for the PNG compressor";
    return false;
  }
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size());
  size_t packed = 0;
  for (const size_t room : {std::max(file->capacity() - at, filtered.size() / 2), bound}) {
    file->resize(at + std::min(room, bound));
    packed = libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(),
                                      file->data() + at, file->size() - at);
    if (packed != 0 || room >= bound) break;
  }
  if (packed == 0) {
    *error = "internal: the PNG's pixels did not fit their bound";
    return false;
  }
  file->resize(at + packed);
  return true;
}

}  // namespace

bool ZlibInBands(const uint8_t* data, size_t size, int level, int threads, size_t band_bytes,
                 std::vector<uint8_t>* out) {
  const size_t bands = std::max<size_t>(1, (size + band_bytes - 1) / band_bytes);
  std::vector<std::vector<uint8_t>> packed(bands);
  try {
    ForEachRowBand(static_cast<int>(bands), threads, [&](int b0, int b1) {
      for (auto b = static_cast<size_t>(b0); b < static_cast<size_t>(b1); ++b) {
        const size_t at = b * band_bytes, n = std::min(band_bytes, size - std::min(size, at));
        if (!DeflateBand(data + at, n, level, b + 1 == bands, &packed[b])) {
          throw std::runtime_error("deflate");
        }
      }
    });
  } catch (const std::runtime_error&) {
    return false;
  }
  size_t total = 2 + 4;
  for (const std::vector<uint8_t>& p : packed) total += p.size();
  out->resize(total);
  // The header zlib writes for a 32 KiB window at the default level.
  (*out)[0] = 0x78;
  (*out)[1] = 0x9c;
  size_t at = 2;
  for (const std::vector<uint8_t>& p : packed) {
    std::memcpy(out->data() + at, p.data(), p.size());
    at += p.size();
  }
  Put32Big(out->data() + at, libdeflate_adler32(1, data, size));
  return true;
}

bool EncodePng(const Image& image, std::vector<uint8_t>* file, std::string* error, int level,
               int threads, std::vector<uint8_t>* scratch) {
  if (image.type != SampleType::kU8 && image.type != SampleType::kU16) {
    *error = "internal: PNG is written from 8-bit or 16-bit pixels only";
    return false;
  }
  if (image.width <= 0 || image.height <= 0 || static_cast<uint32_t>(image.width) > MAX_SIDE ||
      static_cast<uint32_t>(image.height) > MAX_SIDE) {
    *error = "a PNG cannot hold a picture of " + std::to_string(image.width) + "x" +
             std::to_string(image.height);
    return false;
  }
  const uint8_t depth = image.type == SampleType::kU8 ? 8 : 16;
  const size_t bpp = CHANNELS * depth / 8;
  // Built in the caller's buffer, whose room is used again frame after frame.
  std::vector<uint8_t>& out = *file;
  out.assign(SIGNATURE.begin(), SIGNATURE.end());
  std::vector<uint8_t> header;
  Put32(&header, static_cast<uint32_t>(image.width));
  Put32(&header, static_cast<uint32_t>(image.height));
  header.insert(header.end(), {depth, COLOUR_TYPE_RGBA, 0, 0, 0});
  PutChunk(&out, "IHDR", header.data(), header.size());
  // The picture's offset on a page, none, as OpenImageIO writes it.
  const uint8_t offset[9] = {};
  PutChunk(&out, "oFFs", offset, sizeof offset);
  if (image.pixel_aspect.num != image.pixel_aspect.den) {
    // Pixels per unit across and down, the unit unknown: only their ratio,
    // the height of a row over the width of a column, is said.
    std::vector<uint8_t> shape;
    Put32(&shape, static_cast<uint32_t>(image.pixel_aspect.den));
    Put32(&shape, static_cast<uint32_t>(image.pixel_aspect.num));
    shape.push_back(0);
    PutChunk(&out, "pHYs", shape.data(), shape.size());
  }
  const size_t idat = out.size();
  std::vector<uint8_t> own;
  std::vector<uint8_t>& filtered = scratch ? *scratch : own;
  FilterRows(image, bpp, threads, &filtered);
  if (!Compress(filtered, level, threads, &out, error)) {
    out.clear();
    return false;
  }
  FrameIdat(&out, idat);
  PutChunk(&out, "IEND", nullptr, 0);
  return true;
}

}  // namespace vcli
