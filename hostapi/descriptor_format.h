// The byte format of the host's descriptor resource: where it lives in the
// library, its header, its property records and the value forms they carry.
// Part of the interface between host and effect: the effect's writer
// (resources/descriptor.h) and our host's reader (host/descriptor.cpp) both
// use these, so the layout is stated once and the host needs nothing of the
// effect's folders.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veffect {
namespace descriptor {

// The host looks the descriptor up by the string type "PIPL"; our effect keeps
// it under id 16000 in English (United States).
constexpr const char* RESOURCE_TYPE = "PIPL";
constexpr uint16_t RESOURCE_ID = 16000;
constexpr uint16_t RESOURCE_LANGUAGE = 1033;

// The standard application manifest beside it.
constexpr uint16_t MANIFEST_TYPE = 24;
constexpr uint16_t MANIFEST_ID = 2;
constexpr uint16_t MANIFEST_LANGUAGE = 1033;

// A four-character code is the number whose big-endian bytes are its
// characters; stored little-endian, the characters stand reversed.
constexpr uint32_t FourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

constexpr uint32_t VENDOR = FourCC("8BIM");
constexpr uint32_t KIND_EFFECT = FourCC("eFKT");

constexpr uint32_t KEY_KIND = FourCC("kind");
constexpr uint32_t KEY_NAME = FourCC("name");
constexpr uint32_t KEY_CATEGORY = FourCC("catg");
constexpr uint32_t KEY_CODE_WIN64_X86 = FourCC("8664");
constexpr uint32_t KEY_DESCRIPTOR_VERSION = FourCC("ePVR");
constexpr uint32_t KEY_INTERFACE_VERSION = FourCC("eSVR");
constexpr uint32_t KEY_EFFECT_VERSION = FourCC("eVER");
constexpr uint32_t KEY_INFO_FLAGS = FourCC("eINF");
constexpr uint32_t KEY_OUT_FLAGS = FourCC("eGLO");
constexpr uint32_t KEY_OUT_FLAGS2 = FourCC("eGL2");
constexpr uint32_t KEY_MATCH_NAME = FourCC("eMNA");
constexpr uint32_t KEY_RESERVED = FourCC("aeFL");

// Header: format version (16 bits), reserved (32), property count (32). The
// first record follows at once, with no alignment.
constexpr uint16_t FORMAT_VERSION = 1;
constexpr size_t HEADER_SIZE = 10;

// Record: vendor, key, id, value length (32 bits each), then the value and a
// zero fill to the next multiple of 4.
constexpr size_t RECORD_HEADER_SIZE = 16;
constexpr uint32_t PROPERTY_ID = 0;

constexpr size_t PadTo4(size_t n) {
  return (n + 3) & ~size_t(3);
}

// Both string forms count their zero fill in the length: the smallest multiple
// of 4 that holds the text and one more byte (a length prefix or a terminator).
constexpr size_t StringValueLength(size_t chars) {
  return PadTo4(chars + 1);
}

// A 16-bit word is stored in 4 bytes but its length counts only the 2.
constexpr uint32_t WORD16_LENGTH = 2;

constexpr size_t RecordSize(size_t value_length) {
  return RECORD_HEADER_SIZE + PadTo4(value_length);
}

}  // namespace descriptor
}  // namespace veffect
