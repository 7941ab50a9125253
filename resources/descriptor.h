// The effect's descriptor resource, computed at compile time from the effect's
// identity. The build writes these bytes into the library's resources, and the
// tests read them from here, so the layout below is the only one there is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "hostapi/descriptor_format.h"
#include "shell/identity.h"

namespace veffect {
namespace descriptor {

constexpr size_t TextLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Writes values in the descriptor's byte order into a sink that takes bytes.
template <class Sink>
class Emitter {
 public:
  constexpr explicit Emitter(Sink& sink) : sink_(sink) {}

  constexpr void U16(uint16_t v) {
    sink_.Byte(uint8_t(v));
    sink_.Byte(uint8_t(v >> 8));
  }
  constexpr void U32(uint32_t v) {
    U16(uint16_t(v));
    U16(uint16_t(v >> 16));
  }
  constexpr void Zeros(size_t n) {
    for (size_t i = 0; i < n; ++i) sink_.Byte(0);
  }
  constexpr void Text(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) sink_.Byte(uint8_t(text[i]));
  }

  constexpr void Header(uint32_t property_count) {
    U16(FORMAT_VERSION);
    U32(0);
    U32(property_count);
  }

  constexpr void Word32(uint32_t key, uint32_t value) {
    Record(key, 4);
    U32(value);
  }
  constexpr void Code(uint32_t key, uint32_t code) { Word32(key, code); }
  constexpr void VersionPair(uint32_t key, uint16_t major, uint16_t minor) {
    Record(key, 4);
    U16(major);
    U16(minor);
  }
  constexpr void Word16(uint32_t key, uint16_t value) {
    Record(key, WORD16_LENGTH);
    U16(value);
    Zeros(PadTo4(WORD16_LENGTH) - WORD16_LENGTH);
  }
  // One length byte, the characters, no terminator.
  constexpr void PrefixedString(uint32_t key, const char* text) {
    const size_t n = TextLength(text);
    const size_t length = StringValueLength(n);
    Record(key, uint32_t(length));
    sink_.Byte(uint8_t(n));
    Text(text, n);
    Zeros(length - 1 - n);
  }
  // The characters and a terminating zero byte.
  constexpr void TerminatedString(uint32_t key, const char* text) {
    const size_t n = TextLength(text);
    const size_t length = StringValueLength(n);
    Record(key, uint32_t(length));
    Text(text, n);
    Zeros(length - n);
  }

  constexpr size_t records() const { return records_; }

 private:
  constexpr void Record(uint32_t key, uint32_t length) {
    U32(VENDOR);
    U32(key);
    U32(PROPERTY_ID);
    U32(length);
    ++records_;
  }

  Sink& sink_;
  size_t records_ = 0;
};

// The properties in the order the host expects them.
template <class Sink>
constexpr void EmitProperties(Emitter<Sink>& out) {
  out.Code(KEY_KIND, KIND_EFFECT);
  out.PrefixedString(KEY_NAME, EFFECT_NAME);
  out.PrefixedString(KEY_CATEGORY, CATEGORY);
  out.TerminatedString(KEY_CODE_WIN64_X86, ENTRY_NAME);
  out.VersionPair(KEY_DESCRIPTOR_VERSION, DESCRIPTOR_VERSION_MAJOR, DESCRIPTOR_VERSION_MINOR);
  out.VersionPair(KEY_INTERFACE_VERSION, INTERFACE_VERSION_MAJOR, INTERFACE_VERSION_MINOR);
  out.Word32(KEY_EFFECT_VERSION, MY_VERSION);
  out.Word16(KEY_INFO_FLAGS, 0);
  out.Word32(KEY_OUT_FLAGS, uint32_t(OUT_FLAGS));
  out.Word32(KEY_OUT_FLAGS2, uint32_t(OUT_FLAGS2));
  out.PrefixedString(KEY_MATCH_NAME, MATCH_NAME);
  out.Word32(KEY_RESERVED, 0);
}

struct CountingSink {
  constexpr void Byte(uint8_t) { ++size; }
  size_t size = 0;
};

template <size_t N>
struct ArraySink {
  constexpr void Byte(uint8_t b) { bytes[size++] = b; }
  std::array<uint8_t, N> bytes{};
  size_t size = 0;
};

template <class Sink>
constexpr void EmitDescriptor(Sink& sink) {
  // A dry run counts the properties for the header.
  CountingSink dry;
  Emitter<CountingSink> counter(dry);
  EmitProperties(counter);

  Emitter<Sink> out(sink);
  out.Header(uint32_t(counter.records()));
  EmitProperties(out);
}

constexpr size_t DescriptorSize() {
  CountingSink sink;
  EmitDescriptor(sink);
  return sink.size;
}

constexpr size_t DESCRIPTOR_SIZE = DescriptorSize();

constexpr std::array<uint8_t, DESCRIPTOR_SIZE> BuildDescriptor() {
  ArraySink<DESCRIPTOR_SIZE> sink;
  EmitDescriptor(sink);
  return sink.bytes;
}

constexpr std::array<uint8_t, DESCRIPTOR_SIZE> DESCRIPTOR_BYTES = BuildDescriptor();

// A length-prefixed string carries at most 255 characters.
static_assert(TextLength(EFFECT_NAME) <= 255 && TextLength(MATCH_NAME) <= 255 &&
                  TextLength(CATEGORY) <= 255,
              "descriptor strings fit their length byte");

}  // namespace descriptor
}  // namespace veffect
