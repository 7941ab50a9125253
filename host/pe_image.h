// Reads a Windows library the way a host does before it loads it: the
// resource directory (where the effect's descriptor lies), the export table and
// the import list, straight from the file's bytes, on any system. Every read
// is checked against the file; a malformed or truncated file gives an error
// message, never a read outside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vhost {

// A resource type or name: a number, or a string compared as the Windows
// loader does (ASCII letters without regard to case).
struct ResourceKey {
  static ResourceKey Id(uint16_t id) { return ResourceKey{false, id, {}}; }
  static ResourceKey Name(std::string name) { return ResourceKey{true, 0, std::move(name)}; }
  std::string ToString() const;  // "16000" or "\"PIPL\""

  bool is_name = false;
  uint16_t id = 0;
  std::string name;  // UTF-16 code units above 0x7F are kept as '?'
};

struct ResourceEntry {
  ResourceKey type;
  ResourceKey name;
  uint16_t language = 0;
  uint32_t size = 0;
  uint32_t code_page = 0;
};

struct ExportTable {
  std::string library_name;
  uint32_t function_count = 0;  // entries of the address table, named or not
  std::vector<std::string> names;
};

class PeImage {
 public:
  // Checks the headers and the section table; the bytes are kept.
  static std::unique_ptr<PeImage> Parse(std::vector<uint8_t> bytes, std::string* error);
  static std::unique_ptr<PeImage> Load(const std::string& path, std::string* error);

  uint16_t machine() const { return machine_; }
  uint16_t characteristics() const { return characteristics_; }
  bool is_pe32_plus() const { return pe32_plus_; }
  bool is_dll() const { return (characteristics_ & 0x2000) != 0; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // The data of the resource with this type, name and language.
  bool FindResource(const ResourceKey& type, const ResourceKey& name, uint16_t language,
                    std::vector<uint8_t>* data, std::string* error) const;
  // Every resource in directory order.
  bool ListResources(std::vector<ResourceEntry>* entries, std::string* error) const;
  // An image without an export directory has an empty table.
  bool Exports(ExportTable* table, std::string* error) const;
  // The libraries named by the import directory, in order.
  bool ImportedLibraries(std::vector<std::string>* names, std::string* error) const;

 private:
  // The part of a section that the file holds, where it lies in memory and
  // in the file. Kept in address order, without overlaps, so that an address
  // is found by a binary search whatever the number of sections.
  struct Span {
    uint64_t virtual_address;
    uint64_t end;  // virtual_address plus the bytes held in the file
    uint64_t raw_offset;
  };
  struct Directory {
    uint32_t rva = 0;
    uint32_t size = 0;
  };
  struct ResourceTree;

  PeImage() = default;
  bool ParseHeaders(std::string* error);
  bool ParseDirectories(uint64_t optional, uint16_t optional_size, std::string* error);
  bool ParseSections(uint64_t table, uint16_t section_count, std::string* error);
  // The span holding the byte at `rva`, or null.
  const Span* SpanAt(uint64_t rva) const;
  // The file offset of `size` bytes at `rva`, all of them inside one section's
  // file data.
  bool MapRva(uint32_t rva, uint64_t size, size_t* offset) const;
  // A zero-terminated string at `rva`, no longer than `max_length`. Each byte
  // read, the terminator included, takes one from *budget; an exhausted
  // budget fails the read and stays 0.
  bool ReadString(uint32_t rva, size_t max_length, std::string* text, uint64_t* budget) const;
  // Name bytes one list may read: its names, read once over, fit in the file;
  // entries that all point at one long name would copy it without end.
  uint64_t NameBudget() const { return 2 * uint64_t(bytes_.size()); }
  bool OpenResources(ResourceTree* tree, std::string* error) const;

  std::vector<uint8_t> bytes_;
  uint16_t machine_ = 0;
  uint16_t characteristics_ = 0;
  bool pe32_plus_ = false;
  std::vector<Span> spans_;
  std::vector<Directory> directories_;
};

}  // namespace vhost
