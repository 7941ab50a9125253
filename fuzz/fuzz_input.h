// Reads a fuzzer's bytes front to back as the values a harness needs. Past the
// end every read gives zero, so any input, however short, is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace fuzzing {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }

  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  bool Bit() { return (U8() & 1) != 0; }

  // A value in [low, high], both inclusive.
  int32_t Range(int32_t low, int32_t high) {
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(high) - low) + 1;
    return static_cast<int32_t>(low + static_cast<int64_t>(U16() % span));
  }

  // Any 32-bit value, with the values where arithmetic turns over (zero, the
  // ends of the range, small negatives) far more likely than a flat draw
  // would make them.
  int32_t Value() {
    static constexpr int32_t EDGES[] = {0,
                                        1,
                                        -1,
                                        2,
                                        std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max(),
                                        std::numeric_limits<int32_t>::min() + 1,
                                        std::numeric_limits<int32_t>::max() - 1,
                                        255,
                                        256,
                                        1000,
                                        -1000,
                                        1001,
                                        0x8000,
                                        -0x4000,
                                        0x10000,
                                        0x168 << 16,  // 360 degrees
                                        0xE10 << 16,  // 3600 degrees
                                        24000,
                                        0x7FFF};
    constexpr uint8_t EDGE_COUNT = sizeof EDGES / sizeof EDGES[0];
    const uint8_t kind = U8();
    if (kind < 3 * EDGE_COUNT) return EDGES[kind % EDGE_COUNT];
    if (kind < 200) return static_cast<int8_t>(U8()) * static_cast<int32_t>(1 + (kind & 7));
    return I32();
  }

  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out(n, 0);
    const size_t take = at_ < size_ ? std::min(n, size_ - at_) : 0;
    if (take) std::memcpy(out.data(), data_ + at_, take);
    at_ += take;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzzing
