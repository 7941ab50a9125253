// Builds small 64-bit Windows library files in memory: headers, a section
// with an export table and an import list, and a resource section with any
// resources. The offsets of the interesting fields are kept so that tests can
// damage exactly one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/pe_image.h"

namespace pe_fixture {

using Bytes = std::vector<uint8_t>;

struct Resource {
  vhost::ResourceKey type;
  vhost::ResourceKey name;
  uint16_t language;
  Bytes data;
};

struct Spec {
  std::vector<Resource> resources;
  std::vector<std::string> exports;
  std::vector<std::string> imports;
  // Small sections ahead of the others, in the table and in memory: each
  // holds EXTRA_SECTION_SIZE bytes, one after the other in memory but in the
  // reverse order in the file.
  uint16_t extra_sections = 0;
};

constexpr uint32_t EXTRA_SECTION_SIZE = 8;

// File offsets of fields in the built file.
struct Layout {
  size_t pe_header = 0;        // the "PE\0\0" signature
  size_t optional_header = 0;  // its magic
  size_t section_table = 0;
  size_t rdata_section = 0;  // section header of the exports and imports
  size_t rsrc_section = 0;   // section header of the resources
  size_t rsrc = 0;           // file offset of the resource section's data
  size_t rdata = 0;
  size_t extra = 0;  // file data of the last extra section, the first in the file
  uint32_t extra_rva = 0;
  uint32_t rsrc_rva = 0;
  uint32_t rdata_rva = 0;
  // Within the resource section, from its start:
  size_t root_table = 0;
  std::vector<size_t> type_entries;  // the root's entries
  std::vector<size_t> name_entries;  // every name entry, in order
  std::vector<size_t> language_entries;
  std::vector<size_t> data_entries;  // one per resource
  std::vector<size_t> strings;       // counted names
  // File offsets:
  size_t export_directory = 0;
  size_t export_names = 0;
  size_t export_ordinals = 0;
  size_t import_descriptors = 0;
};

struct File {
  Bytes bytes;
  Layout layout;
};

File Build(const Spec& spec);

// The file offset of a byte in the extra sections, by its address.
size_t ExtraOffset(const Spec& spec, const Layout& layout, uint32_t rva);

void Put16(Bytes& b, size_t at, uint16_t v);
void Put32(Bytes& b, size_t at, uint32_t v);
uint32_t Get32(const Bytes& b, size_t at);

}  // namespace pe_fixture
