// Image files written byte by byte: tiny files whose headers claim huge
// pictures, for the tests that prove a header is checked before anything it
// declares is allocated, and Cineon, which OpenImageIO reads but cannot write.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vcli_test {

inline void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
inline void PutLittleEndian(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t Crc32(const uint8_t* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void PngChunk(std::vector<uint8_t>& out, const char* type,
                     const std::vector<uint8_t>& data) {
  PutBigEndian(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  PutBigEndian(out, Crc32(body.data(), body.size()));
}

// A valid PNG header for an 8-bit RGBA picture of width x height, then a few
// bytes of pixel data where gigabytes are due.
inline std::vector<uint8_t> LyingPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBigEndian(ihdr, width);
  PutBigEndian(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  PngChunk(out, "IHDR", ihdr);
  PngChunk(out, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00});
  PngChunk(out, "IEND", {});
  return out;
}

// A little-endian TIFF of one 8-bit grey strip claiming width x height, whose
// strip holds 16 bytes.
inline std::vector<uint8_t> LyingTiff(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {'I', 'I', 42, 0};
  PutLittleEndian(out, 8, 4);  // the directory follows at once
  const struct {
    uint16_t tag, type;
    uint32_t value;
  } entries[] = {
      {256, 4, width}, {257, 4, height}, {258, 3, 8},
      {259, 3, 1},     {262, 3, 1},      {273, 4, 0},  // strip offset, patched below
      {277, 3, 1},     {278, 4, height}, {279, 4, 16},
  };
  const uint16_t count = static_cast<uint16_t>(std::size(entries));
  PutLittleEndian(out, count, 2);
  const uint32_t data_at = 8 + 2 + count * 12 + 4;
  for (const auto& e : entries) {
    PutLittleEndian(out, e.tag, 2);
    PutLittleEndian(out, e.type, 2);
    PutLittleEndian(out, 1, 4);
    PutLittleEndian(out, e.tag == 273 ? data_at : e.value, 4);
  }
  PutLittleEndian(out, 0, 4);  // no further directory
  out.insert(out.end(), 16, 0x80);
  return out;
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Overwrites the first 32-bit values of the attribute `name` of type `type`
// in an EXR file. False when the file has no such attribute.
inline bool PatchExrAttribute(const std::filesystem::path& path, const char* name, const char* type,
                              const std::vector<uint32_t>& values) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = std::string(name) + '\0' + type + '\0';
  const auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
  if (at == bytes.end()) return false;
  const size_t value = static_cast<size_t>(at - bytes.begin()) + key.size() + 4;  // past the size
  for (size_t i = 0; i < values.size(); ++i) {
    for (int b = 0; b < 4; ++b) bytes[value + 4 * i + b] = static_cast<char>(values[i] >> (8 * b));
  }
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return true;
}

// The box2i attribute `name` ("dataWindow", "displayWindow"): xMin, yMin,
// xMax, yMax.
inline bool PatchExrWindow(const std::filesystem::path& path, const char* name,
                           const int32_t box[4]) {
  return PatchExrAttribute(path, name, "box2i",
                           {static_cast<uint32_t>(box[0]), static_cast<uint32_t>(box[1]),
                            static_cast<uint32_t>(box[2]), static_cast<uint32_t>(box[3])});
}

// An EXR of `channels` float channels of the given names, width x height,
// with every sample of channel c equal to values[c].
inline bool WriteFlatExr(const std::filesystem::path& path, int width, int height,
                         const std::vector<std::string>& channels,
                         const std::vector<float>& values) {
  OIIO::ImageSpec spec(width, height, static_cast<int>(channels.size()), OIIO::TypeDesc::FLOAT);
  spec.channelnames = channels;
  spec.alpha_channel = -1;
  for (size_t c = 0; c < channels.size(); ++c) {
    if (channels[c] == "A") spec.alpha_channel = static_cast<int>(c);
  }
  std::vector<float> px;
  for (int i = 0; i < width * height; ++i) px.insert(px.end(), values.begin(), values.end());
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out) return false;
  const bool ok =
      out->open(path.string(), spec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data());
  return out->close() && ok;
}

// A Cineon file of 10-bit RGB, three samples left-justified in each 32-bit
// word, `rgb` holding width x height x 3 values from 0 to 1023.
inline std::vector<uint8_t> CineonFile(uint32_t width, uint32_t height,
                                       const std::vector<uint16_t>& rgb) {
  constexpr uint32_t HEADERS = 2048;  // the generic and the industry header
  std::vector<uint8_t> b(HEADERS + width * height * 4, 0);
  auto put = [&b](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  };
  auto put_float = [&put](size_t at, float f) {
    uint32_t v = 0;
    std::memcpy(&v, &f, 4);
    put(at, v);
  };
  put(0, 0x802A5FD7u);  // magic
  put(4, HEADERS);      // where the pixels start
  put(8, 1024);         // generic header
  put(12, 1024);        // industry header
  put(20, static_cast<uint32_t>(b.size()));
  std::memcpy(&b[24], "V4.5", 4);
  b[193] = 3;  // channels, each described in 28 bytes from 196
  for (uint32_t c = 0; c < 3; ++c) {
    const size_t at = 196 + c * 28;
    b[at + 1] = static_cast<uint8_t>(c + 1);  // red, green, blue
    b[at + 2] = 10;                           // bits
    put(at + 4, width);
    put(at + 8, height);
    put_float(at + 20, 1023);  // highest code value
    put_float(at + 24, 2.048f);
  }
  b[681] = 5;  // packing: 32-bit words, left-justified
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    put(HEADERS + i * 4, (uint32_t{rgb[i * 3]} << 22) | (uint32_t{rgb[i * 3 + 1]} << 12) |
                             (uint32_t{rgb[i * 3 + 2]} << 2));
  }
  return b;
}

}  // namespace vcli_test
