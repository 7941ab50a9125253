/*
 * Decodes a descriptor resource into a Descriptor, prints one as text, and looks up the resource's
 * raw bytes in a library image. ParseDescriptor walks the records in order and checks that each
 * lies inside the data before reading it. Records of the expected vendor go on to DecodeKnown,
 * which checks the value's form against KNOWN_KEYS and lets Store fill the matching field. Parsing
 * stops at the first malformed record, with a message in error and the caller's Descriptor
 * unchanged.
 */
#include "host/descriptor.h"

#include <cstdio>

#include "host/byte_reads.h"
#include "host/pe_image.h"
#include "hostapi/descriptor_format.h"

namespace vhost {

namespace {

namespace fmt = veffect::descriptor;
using le::Fail;
using le::Fits;
using le::Get16;
using le::Get32;

}  // namespace

// Takes the highest byte first and shows unprintable ones as a question mark: 0x41420043 gives
// "AB?C".
std::string FourCCText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((code >> shift) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return text;
}

namespace {

// How a value's bytes are laid out, which decides the length check it must pass. A version pair is
// two 16-bit words, major first; a prefixed string starts with its length byte, a terminated one
// ends at a zero byte.
enum class Form { kCode, kWord32, kWord16, kVersionPair, kPrefixedString, kTerminatedString };

struct KnownKey {
  uint32_t key;
  Form form;
};

// Keep this in step with the switch in Store: a key listed only here is checked but not stored,
// and one handled only there is never reached.
constexpr KnownKey KNOWN_KEYS[] = {
    {fmt::KEY_KIND, Form::kCode},
    {fmt::KEY_NAME, Form::kPrefixedString},
    {fmt::KEY_CATEGORY, Form::kPrefixedString},
    {fmt::KEY_CODE_WIN64_X86, Form::kTerminatedString},
    {fmt::KEY_DESCRIPTOR_VERSION, Form::kVersionPair},
    {fmt::KEY_INTERFACE_VERSION, Form::kVersionPair},
    {fmt::KEY_EFFECT_VERSION, Form::kWord32},
    {fmt::KEY_INFO_FLAGS, Form::kWord16},
    {fmt::KEY_OUT_FLAGS, Form::kWord32},
    {fmt::KEY_OUT_FLAGS2, Form::kWord32},
    {fmt::KEY_MATCH_NAME, Form::kPrefixedString},
    {fmt::KEY_RESERVED, Form::kWord32},
};

bool DecodeString(Form form, const uint8_t* value, uint32_t length, std::string* text) {
  if (form == Form::kPrefixedString) {
    // The count byte itself takes room: with length 4 a count of 3 fits, since 3 + 1 = 4, and a
    // count of 4 fails. Bytes after the counted text are ignored.
    if (length < 1 || uint32_t(value[0]) + 1 > length) return false;
    text->assign(reinterpret_cast<const char*>(value + 1), value[0]);
    return true;
  }
  // The zero must come within length; without one the value is malformed, and a zero at the start
  // gives an empty string.
  for (uint32_t i = 0; i < length; ++i) {
    if (value[i] == 0) {
      text->assign(reinterpret_cast<const char*>(value), i);
      return true;
    }
  }
  return false;
}

// Reads value without a length check of its own, so DecodeKnown must have accepted the form first.
// When a key occurs twice, the later record overwrites the earlier.
void Store(Descriptor* d, uint32_t key, const uint8_t* value, const std::string& text) {
  switch (key) {
    case fmt::KEY_KIND:
      d->kind = Get32(value);
      break;
    case fmt::KEY_NAME:
      d->name = text;
      break;
    case fmt::KEY_CATEGORY:
      d->category = text;
      break;
    case fmt::KEY_CODE_WIN64_X86:
      d->entry_point_win64 = text;
      break;
    case fmt::KEY_DESCRIPTOR_VERSION:
      d->descriptor_version_major = Get16(value);
      d->descriptor_version_minor = Get16(value + 2);
      break;
    case fmt::KEY_INTERFACE_VERSION:
      d->interface_version_major = Get16(value);
      d->interface_version_minor = Get16(value + 2);
      break;
    case fmt::KEY_EFFECT_VERSION:
      d->version = Get32(value);
      break;
    case fmt::KEY_INFO_FLAGS:
      d->info_flags = Get16(value);
      break;
    case fmt::KEY_OUT_FLAGS:
      d->out_flags = Get32(value);
      break;
    case fmt::KEY_OUT_FLAGS2:
      d->out_flags2 = Get32(value);
      break;
    case fmt::KEY_MATCH_NAME:
      d->match_name = text;
      break;
    case fmt::KEY_RESERVED:
      d->reserved_word = Get32(value);
      break;
  }
}

// Stores the value of a known key of our vendor; other keys are left alone.
// False when a known key's value has the wrong form.
bool DecodeKnown(const DescriptorProperty& p, const uint8_t* value, Descriptor* d) {
  for (const KnownKey& k : KNOWN_KEYS) {
    if (k.key != p.key) continue;
    std::string text;
    bool ok = true;
    switch (k.form) {
      case Form::kCode:
      case Form::kWord32:
      case Form::kVersionPair:
        ok = p.length == 4;
        break;
      case Form::kWord16:
        ok = p.length == fmt::WORD16_LENGTH;
        break;
      case Form::kPrefixedString:
      case Form::kTerminatedString:
        ok = DecodeString(k.form, value, p.length, &text);
        break;
    }
    if (!ok) return false;
    Store(d, p.key, value, text);
  }
  // A key that is not in the table is no error; its record still ends up in the property list.
  return true;
}

}  // namespace

bool ParseDescriptor(const uint8_t* data, size_t size, Descriptor* out, std::string* error) {
  // Filled locally and moved to out only at the end, so a failure halfway leaves the caller's
  // object alone.
  Descriptor d;
  if (size < fmt::HEADER_SIZE) {
    return Fail(error,
                "descriptor of " + std::to_string(size) + " bytes has no room for its header");
  }
  d.format_version = Get16(data);
  d.reserved = Get32(data + 2);
  d.property_count = Get32(data + 6);
  if (d.format_version != fmt::FORMAT_VERSION) {
    return Fail(error, "descriptor format version " + std::to_string(d.format_version) +
                           " is not " + std::to_string(fmt::FORMAT_VERSION));
  }

  uint64_t at = fmt::HEADER_SIZE;
  // The declared count is only an upper bound on the work: every record needs room for its header,
  // so a huge count in a short resource fails as soon as the data runs out.
  for (uint32_t i = 0; i < d.property_count; ++i) {
    const std::string where =
        "descriptor property " + std::to_string(i + 1) + " at offset " + std::to_string(at);
    if (!Fits(at, fmt::RECORD_HEADER_SIZE, size)) {
      return Fail(error, where + " runs past the end of the resource (" + std::to_string(size) +
                             " bytes, " + std::to_string(d.property_count) +
                             " properties declared)");
    }
    DescriptorProperty p;
    p.offset = size_t(at);
    p.vendor = Get32(data + at);
    p.key = Get32(data + at + 4);
    p.id = Get32(data + at + 8);
    p.length = Get32(data + at + 12);
    const uint64_t value_at = at + fmt::RECORD_HEADER_SIZE;
    // Values are padded to a multiple of four: length 5 takes 8 bytes. The sum is done in 64 bits
    // because a length of 0xFFFFFFFF would wrap to 0 in 32.
    const uint64_t padded = (uint64_t(p.length) + 3) & ~uint64_t(3);
    // The padding must be present too, even after the last property. Passing this check is what
    // lets DecodeKnown read the value's bytes.
    if (!Fits(value_at, padded, size)) {
      return Fail(error, where + " ('" + FourCCText(p.key) + "', length " +
                             std::to_string(p.length) + ") runs past the end of the resource");
    }
    // Records of other vendors are listed but not decoded, so their values cannot make the parse
    // fail.
    if (p.vendor == fmt::VENDOR && !DecodeKnown(p, data + value_at, &d)) {
      return Fail(error, where + " ('" + FourCCText(p.key) + "', length " +
                             std::to_string(p.length) + ") has a malformed value");
    }
    d.properties.push_back(p);
    at = value_at + padded;
  }
  // Where the last record ended. Bytes after it are accepted, so this can be less than size.
  d.used_size = size_t(at);
  *out = std::move(d);
  return true;
}

std::string DescribeDescriptor(const Descriptor& d) {
  char line[160];
  std::string out;
  // Each formatted line is cut to fit the 160-byte buffer. The decoded strings vary in length and
  // come from the resource, so they are appended to out directly: none is cut, and none is taken
  // for a format.
  auto add = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    out += line;
    out += '\n';
  };
  add("format version: %u", unsigned(d.format_version));
  add("properties: %u", unsigned(d.property_count));
  for (const DescriptorProperty& p : d.properties) {
    add("  @%u %s/%s id %u length %u", unsigned(p.offset), FourCCText(p.vendor).c_str(),
        FourCCText(p.key).c_str(), unsigned(p.id), unsigned(p.length));
  }
  add("kind: %s", FourCCText(d.kind).c_str());
  out += "name: " + d.name + "\n";
  out += "category: " + d.category + "\n";
  out += "entry point (8664): " + d.entry_point_win64 + "\n";
  add("descriptor version: %u.%u", unsigned(d.descriptor_version_major),
      unsigned(d.descriptor_version_minor));
  add("interface version: %u.%u", unsigned(d.interface_version_major),
      unsigned(d.interface_version_minor));
  add("version: 0x%08X", unsigned(d.version));
  add("info flags: 0x%04X", unsigned(d.info_flags));
  add("out_flags: 0x%08X", unsigned(d.out_flags));
  add("out_flags2: 0x%08X", unsigned(d.out_flags2));
  out += "match name: " + d.match_name + "\n";
  add("reserved word: 0x%08X", unsigned(d.reserved_word));
  out += "size: " + std::to_string(d.used_size) + "\n";
  return out;
}

bool FindDescriptor(const PeImage& image, std::vector<uint8_t>* bytes, std::string* error) {
  return image.FindResource(ResourceKey::Name(fmt::RESOURCE_TYPE),
                            ResourceKey::Id(fmt::RESOURCE_ID), fmt::RESOURCE_LANGUAGE, bytes,
                            error);
}

bool ReadLibraryDescriptor(const std::string& path, std::vector<uint8_t>* bytes,
                           std::string* error) {
  auto image = PeImage::Load(path, error);
  // The image is tested first because FindDescriptor needs a real one; when loading fails the
  // answer is false and bytes is not touched.
  return image && FindDescriptor(*image, bytes, error);
}

}  // namespace vhost
