// The effect's descriptor resource: found in a Windows library where the host
// looks for it, and decoded field by field. Every read is checked against the
// bytes; a malformed descriptor gives an error message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vhost {

class PeImage;

// The descriptor resource decoded. Fields of properties that are absent keep
// their defaults; `properties` lists every record in file order.
struct DescriptorProperty {
  size_t offset = 0;  // of the record, from the start of the resource
  uint32_t vendor = 0;
  uint32_t key = 0;
  uint32_t id = 0;
  uint32_t length = 0;
};

struct Descriptor {
  uint16_t format_version = 0;
  uint32_t reserved = 0;
  uint32_t property_count = 0;
  size_t used_size = 0;  // bytes taken by the header and the records
  std::vector<DescriptorProperty> properties;

  uint32_t kind = 0;
  std::string name;
  std::string category;
  std::string entry_point_win64;
  uint16_t descriptor_version_major = 0, descriptor_version_minor = 0;
  uint16_t interface_version_major = 0, interface_version_minor = 0;
  uint32_t version = 0;
  uint16_t info_flags = 0;
  uint32_t out_flags = 0;
  uint32_t out_flags2 = 0;
  std::string match_name;
  uint32_t reserved_word = 0;
};

// Decodes the bytes of a descriptor resource. Unknown vendors and keys are
// listed but not decoded; a known key with a value of the wrong form is an
// error.
bool ParseDescriptor(const uint8_t* data, size_t size, Descriptor* descriptor, std::string* error);

// A four-character code as text, its characters in reading order ("eFKT").
std::string FourCCText(uint32_t code);

// One line per field, the same on every system.
std::string DescribeDescriptor(const Descriptor& descriptor);

// The bytes of the descriptor resource of `image`, looked up by the type, id
// and language the host uses (hostapi/descriptor_format.h).
bool FindDescriptor(const PeImage& image, std::vector<uint8_t>* bytes, std::string* error);

// The same from the library file at `path`. False with a message: one naming
// the file when it cannot be read or is not a library, or the lookup's when
// it holds no descriptor.
bool ReadLibraryDescriptor(const std::string& path, std::vector<uint8_t>* bytes,
                           std::string* error);

}  // namespace vhost
