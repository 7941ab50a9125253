/*
 * Parses a PE file held in memory and answers questions about its resources, exports and imports
 * without loading it. Load reads the file and hands the bytes to Parse, which checks the headers,
 * then the data directories, then the section table, and gives out an image only when all of them
 * pass. The queries rest on two results of that pass: directories_ says where a table starts, and
 * spans_, sorted and without overlaps, lets MapRva and ReadString turn memory addresses into file
 * offsets. A byte budget, set anew for each query, bounds the work when entries share tables or
 * names.
 */
#include "host/pe_image.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "host/byte_reads.h"

namespace vhost {

namespace {

using le::Fail;
using le::Fits;
using le::Get16;
using le::Get32;

// Header offsets of the file format.
constexpr size_t DOS_HEADER_SIZE = 64;
constexpr size_t DOS_PE_OFFSET = 0x3C;
constexpr size_t COFF_HEADER_SIZE = 20;
constexpr size_t SECTION_HEADER_SIZE = 40;
constexpr uint16_t MAGIC_PE32 = 0x10B;
constexpr uint16_t MAGIC_PE32_PLUS = 0x20B;
constexpr uint32_t MAX_DIRECTORIES = 16;
constexpr size_t EXPORT_DIRECTORY = 0;
constexpr size_t IMPORT_DIRECTORY = 1;
constexpr size_t RESOURCE_DIRECTORY = 2;
constexpr size_t EXPORT_HEADER_SIZE = 40;
constexpr size_t IMPORT_DESCRIPTOR_SIZE = 20;
constexpr size_t RESOURCE_TABLE_SIZE = 16;
constexpr size_t RESOURCE_ENTRY_SIZE = 8;
constexpr size_t RESOURCE_DATA_SIZE = 16;
// Set in an entry's first field, it marks the rest as the offset of a name; set in the second, as
// the offset of a subdirectory.
constexpr uint32_t RESOURCE_HIGH_BIT = 0x80000000u;

// Bounds a walk through a directory whose entries may all point at the same
// subdirectory.
constexpr size_t MAX_LISTED_RESOURCES = 65536;
constexpr size_t MAX_NAME_LENGTH = 4096;

// The message for a name budget that has reached 0, which callers tell apart from a single
// unreadable string by testing the budget after ReadString fails.
std::string NamesRepeated(const char* list) {
  return std::string(list) + " names are read more often than the file could hold them";
}

// The longest result, "0x" with 16 digits and the terminator, takes 19 of the 24 bytes.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Works on ASCII only and ignores the locale, so the same names match on every system; other bytes
// pass through unchanged.
char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// A number and a string never match, even if they print alike: the name "16" is not the id 16.
bool SameKey(const ResourceKey& a, const ResourceKey& b) {
  if (a.is_name != b.is_name) return false;
  return a.is_name ? SameName(a.name, b.name) : a.id == b.id;
}

}  // namespace

// The quotes keep a name made of digits apart from a numeric id in error messages.
std::string ResourceKey::ToString() const {
  return is_name ? "\"" + name + "\"" : std::to_string(id);
}

// The resource section as seen from its directory: offsets inside the tree are
// relative to its start and bounded by its size.
struct PeImage::ResourceTree {
  // Points into the image's bytes_, so a tree must not outlive the image it was opened from.
  const uint8_t* base = nullptr;
  size_t size = 0;
  // Bytes of tables and names one walk may still read. A well-formed tree is
  // read once over; entries that share tables or names could make a walk read
  // them without end, in time and memory that grow with the square of the size.
  mutable uint64_t budget = 0;

  // Compares before subtracting, since the unsigned budget would otherwise wrap round to a huge
  // value. A refused charge leaves the budget as it was.
  bool Charge(uint64_t bytes, std::string* error) const {
    if (bytes > budget) {
      return Fail(error, "resource tables and names are reached more often than the " +
                             std::to_string(size) + " bytes of resources could hold them");
    }
    budget -= bytes;
    return true;
  }

  // One row of a table. is_directory decides what offset leads to: another table, or a 16-byte
  // data entry. Both are relative to base.
  struct Entry {
    ResourceKey key;
    bool is_directory = false;
    uint32_t offset = 0;
  };

  // Replaces *entries with the rows of the table at `offset`, names decoded. Bounds are checked
  // first, then the budget is charged, and only then are rows read. With 1 named and 2 numbered
  // rows the table costs 16 + 3 * 8 = 40 bytes, and ReadName charges the name on top. A failure
  // midway leaves the rows read so far in *entries.
  bool ReadTable(uint32_t offset, std::vector<Entry>* entries, std::string* error) const {
    if (!Fits(offset, RESOURCE_TABLE_SIZE, size)) {
      return Fail(error, "resource table at " + Hex(offset) + " lies outside the resources");
    }
    const uint8_t* table = base + offset;
    // Named and numbered rows are counted separately but stored in one run. The sum can reach
    // 131070, more than 16 bits hold, hence the widening.
    const uint64_t count = uint64_t(Get16(table + 12)) + Get16(table + 14);
    const uint64_t first = uint64_t(offset) + RESOURCE_TABLE_SIZE;
    if (!Fits(first, count * RESOURCE_ENTRY_SIZE, size)) {
      return Fail(error, "resource table at " + Hex(offset) + " has " + std::to_string(count) +
                             " entries, more than the resources hold");
    }
    if (!Charge(RESOURCE_TABLE_SIZE + count * RESOURCE_ENTRY_SIZE, error)) return false;
    entries->clear();
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* e = base + first + i * RESOURCE_ENTRY_SIZE;
      const uint32_t name = Get32(e);
      const uint32_t target = Get32(e + 4);
      Entry entry;
      // For example, 0x80000120 refers to the name stored at offset 0x120, while 0x00000010 is the
      // id 16. Without the high bit only the low 16 bits may be used, as ids are 16 bits wide.
      if (name & RESOURCE_HIGH_BIT) {
        if (!ReadName(name & ~RESOURCE_HIGH_BIT, &entry.key.name, error)) return false;
        entry.key.is_name = true;
      } else if (name > 0xFFFF) {
        return Fail(error, "resource id " + Hex(name) + " does not fit 16 bits");
      } else {
        entry.key.id = uint16_t(name);
      }
      entry.is_directory = (target & RESOURCE_HIGH_BIT) != 0;
      entry.offset = target & ~RESOURCE_HIGH_BIT;
      entries->push_back(std::move(entry));
    }
    return true;
  }

  // A counted UTF-16 string.
  bool ReadName(uint32_t offset, std::string* name, std::string* error) const {
    // The 2-byte length has to be inside the tree before it can be read; the second check then
    // covers the characters it announces.
    if (!Fits(offset, 2, size)) {
      return Fail(error, "resource name at " + Hex(offset) + " lies outside the resources");
    }
    const uint16_t length = Get16(base + offset);
    if (!Fits(uint64_t(offset) + 2, uint64_t(length) * 2, size)) {
      return Fail(error, "resource name at " + Hex(offset) + " runs past the resources");
    }
    // A four-letter name costs 2 + 4 * 2 = 10 bytes, charged each time it is reached, even if
    // another entry has already read the same name.
    if (!Charge(2 + uint64_t(length) * 2, error)) return false;
    name->clear();
    for (uint16_t i = 0; i < length; ++i) {
      // The 2 skips the length field. Each unit yields exactly one char, so the decoded name has
      // `length` characters.
      const uint16_t unit = Get16(base + offset + 2 + size_t{2} * i);
      name->push_back(unit < 0x80 ? char(unit) : '?');
    }
    return true;
  }
};

// Returns null on failure. Parse writes to a local message so that the path can be put in front of
// it.
std::unique_ptr<PeImage> PeImage::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(error, "cannot open " + path);
    return nullptr;
  }
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) {
    Fail(error, "cannot read " + path);
    return nullptr;
  }
  std::string message;
  auto image = Parse(std::move(bytes), &message);
  if (!image) Fail(error, path + ": " + message);
  return image;
}

// Plain new is used because the constructor is private and make_unique could not call it. The
// bytes are moved in before parsing, since the header methods read them from bytes_.
std::unique_ptr<PeImage> PeImage::Parse(std::vector<uint8_t> bytes, std::string* error) {
  std::unique_ptr<PeImage> image(new PeImage);
  image->bytes_ = std::move(bytes);
  if (!image->ParseHeaders(error)) return nullptr;
  return image;
}

bool PeImage::ParseHeaders(std::string* error) {
  const uint8_t* data = bytes_.data();
  const size_t size = bytes_.size();
  if (size < DOS_HEADER_SIZE) return Fail(error, "file too short for a DOS header");
  if (data[0] != 'M' || data[1] != 'Z') return Fail(error, "no MZ signature");

  const uint32_t pe = Get32(data + DOS_PE_OFFSET);
  // Covers the 4-byte signature and the 20-byte COFF header together, so the signature test and
  // the four reads from `coff` need no checks of their own.
  if (!Fits(pe, 4 + COFF_HEADER_SIZE, size)) {
    return Fail(error, "PE header offset " + Hex(pe) + " lies outside the file");
  }
  if (data[pe] != 'P' || data[pe + 1] != 'E' || data[pe + 2] != 0 || data[pe + 3] != 0) {
    return Fail(error, "no PE signature at " + Hex(pe));
  }
  const uint8_t* coff = data + pe + 4;
  machine_ = Get16(coff);
  const uint16_t section_count = Get16(coff + 2);
  const uint16_t optional_size = Get16(coff + 16);
  characteristics_ = Get16(coff + 18);

  const uint64_t optional = uint64_t(pe) + 4 + COFF_HEADER_SIZE;
  if (!Fits(optional, optional_size, size)) {
    return Fail(error, "optional header runs past the end of the file");
  }
  // The section table starts where the declared optional header ends, not after the last directory
  // read, so its position depends on optional_size alone.
  return ParseDirectories(optional, optional_size, error) &&
         ParseSections(optional + optional_size, section_count, error);
}

bool PeImage::ParseDirectories(uint64_t optional, uint16_t optional_size, std::string* error) {
  const uint8_t* data = bytes_.data();
  if (optional_size < 2) return Fail(error, "optional header too short");
  const uint16_t magic = Get16(data + optional);
  size_t directories_at = 0;
  if (magic == MAGIC_PE32_PLUS) {
    pe32_plus_ = true;
    directories_at = 112;
  } else if (magic == MAGIC_PE32) {
    directories_at = 96;
  } else {
    return Fail(error, "unknown optional header magic " + Hex(magic));
  }
  // Besides the fixed fields, this ensures that the directory count, the 4 bytes just before
  // directories_at, lies inside the optional header.
  if (optional_size < directories_at) return Fail(error, "optional header too short");
  const uint32_t declared = Get32(data + optional + directories_at - 4);
  // Tools write more entries than the format defines at times; the extra ones mean nothing.
  const uint32_t directory_count = declared < MAX_DIRECTORIES ? declared : MAX_DIRECTORIES;
  // With PE32+ and 16 directories the header must have at least 112 + 16 * 8 = 240 bytes. A
  // smaller count gives a shorter directories_, which is why the queries test its size before
  // indexing.
  if (directories_at + uint64_t(directory_count) * 8 > optional_size) {
    return Fail(error, "data directories run past the optional header");
  }
  directories_.clear();
  for (uint32_t i = 0; i < directory_count; ++i) {
    const uint8_t* d = data + optional + directories_at + size_t{8} * i;
    directories_.push_back(Directory{Get32(d), Get32(d + 4)});
  }
  return true;
}

bool PeImage::ParseSections(uint64_t table, uint16_t section_count, std::string* error) {
  const uint8_t* data = bytes_.data();
  const size_t size = bytes_.size();
  if (!Fits(table, uint64_t(section_count) * SECTION_HEADER_SIZE, size)) {
    return Fail(error, "section table runs past the end of the file");
  }
  // Sorting loses the order of the section headers, so each span carries its header index for the
  // error message.
  struct Indexed {
    Span span;
    uint16_t index;
  };
  std::vector<Indexed> spans;
  for (uint16_t i = 0; i < section_count; ++i) {
    const uint8_t* s = data + table + uint64_t(i) * SECTION_HEADER_SIZE;
    const uint32_t virtual_size = Get32(s + 8);
    const uint32_t virtual_address = Get32(s + 12);
    const uint32_t raw_size = Get32(s + 16);
    const uint32_t raw_offset = Get32(s + 20);
    // ReadString takes bytes from a span without checking the file size again; it relies on this
    // test and on in_file never exceeding raw_size.
    if (raw_size != 0 && !Fits(raw_offset, raw_size, size)) {
      return Fail(error, "section " + std::to_string(i) + " has file data outside the file");
    }
    // Past its virtual size a section holds no data from the file, whatever
    // its raw size says.
    const uint32_t in_file =
        (virtual_size != 0 && virtual_size < raw_size) ? virtual_size : raw_size;
    // Sections without file bytes get no span, so looking up an address in them fails. It also
    // means that every span kept is at least one byte long.
    if (in_file == 0) continue;
    spans.push_back(
        Indexed{Span{virtual_address, uint64_t(virtual_address) + in_file, raw_offset}, i});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Indexed& a, const Indexed& b) {
    return a.span.virtual_address < b.span.virtual_address;
  });
  // The loader refuses sections that share addresses; so does this reader,
  // which lets every address belong to one section at most.
  spans_.clear();
  // After sorting, comparing neighbours is enough: if each span ends before or where the next
  // begins, no two can overlap. `end` is exclusive, so 0x1000-0x1800 followed by a span at 0x1800
  // is accepted.
  for (size_t k = 0; k < spans.size(); ++k) {
    if (k > 0 && spans[k - 1].span.end > spans[k].span.virtual_address) {
      // Address order may differ from header order, so the message names the lower index first.
      const uint16_t a = std::min(spans[k - 1].index, spans[k].index);
      const uint16_t b = std::max(spans[k - 1].index, spans[k].index);
      return Fail(error, "sections " + std::to_string(a) + " and " + std::to_string(b) +
                             " overlap in memory");
    }
    spans_.push_back(spans[k].span);
  }
  return true;
}

// upper_bound finds the first span that starts beyond `rva`, so the one before it is the only
// candidate. With spans 0x1000-0x1800 and 0x3000-0x3400, address 0x1900 leads to the first and
// gives null, because it lies at or past that span's end.
const PeImage::Span* PeImage::SpanAt(uint64_t rva) const {
  auto after = std::upper_bound(
      spans_.begin(), spans_.end(), rva,
      [](uint64_t value, const Span& span) { return value < span.virtual_address; });
  if (after == spans_.begin()) return nullptr;
  const Span& span = *(after - 1);
  return rva < span.end ? &span : nullptr;
}

// With a span at 0x1000 whose data starts at file offset 0x400, address 0x1010 maps to 0x410. For
// an empty range at address 0 the step back by one wraps to the largest 64-bit value, which no
// span contains, so the lookup still fails.
bool PeImage::MapRva(uint32_t rva, uint64_t size, size_t* offset) const {
  const Span* span = SpanAt(rva);
  // An empty range may sit at the very end of a span.
  if (!span && size == 0) span = SpanAt(uint64_t(rva) - 1);
  if (!span) return false;
  const uint64_t into = uint64_t(rva) - span->virtual_address;
  if (!Fits(into, size, span->end - span->virtual_address)) return false;
  *offset = size_t(span->raw_offset + into);
  return Fits(*offset, size, bytes_.size());
}

// Returns true only once a terminator is found; on failure *text holds the characters read up to
// then. Callers pass the same budget for a whole list, so its strings draw on one allowance.
bool PeImage::ReadString(uint32_t rva, size_t max_length, std::string* text,
                         uint64_t* budget) const {
  text->clear();
  // One lookup per run of bytes in one section; a string that runs on into
  // the section that follows in memory is looked up again there. Addresses
  // past 32 bits belong to no section.
  constexpr uint64_t ADDRESS_END = uint64_t(1) << 32;
  // The extra 1 is for the terminator: a string of exactly max_length characters followed by a
  // zero still succeeds.
  const uint64_t limit = uint64_t(rva) + max_length + 1;
  uint64_t at_rva = rva;
  while (at_rva < limit) {
    const Span* span = at_rva < ADDRESS_END ? SpanAt(at_rva) : nullptr;
    if (!span) {
      // A failed lookup costs one as well; the test keeps the unsigned budget from wrapping below
      // 0.
      if (*budget != 0) --*budget;
      return false;
    }
    const uint8_t* from = bytes_.data() + (span->raw_offset + (at_rva - span->virtual_address));
    // Never 0, as at_rva is below all three bounds here, so each pass of the outer loop moves on.
    // A string at 0x17F0 in a span ending at 0x1800 gets a run of 16 bytes, then a new lookup at
    // 0x1800.
    const uint64_t run = std::min({span->end, limit, ADDRESS_END}) - at_rva;
    for (uint64_t i = 0; i < run; ++i) {
      if (*budget == 0) return false;
      --*budget;
      if (from[i] == 0) return true;
      text->push_back(char(from[i]));
    }
    at_rva += run;
  }
  return false;
}

bool PeImage::OpenResources(ResourceTree* tree, std::string* error) const {
  if (directories_.size() <= RESOURCE_DIRECTORY || directories_[RESOURCE_DIRECTORY].rva == 0) {
    return Fail(error, "the file has no resources");
  }
  const Directory& d = directories_[RESOURCE_DIRECTORY];
  size_t offset = 0;
  // The whole directory must lie in one span. After that, offsets within the tree need checking
  // only against d.size.
  if (d.size < RESOURCE_TABLE_SIZE || !MapRva(d.rva, d.size, &offset)) {
    return Fail(error, "resource directory " + Hex(d.rva) + "+" + Hex(d.size) +
                           " lies outside the file's sections");
  }
  tree->base = bytes_.data() + offset;
  tree->size = d.size;
  tree->budget = 2 * uint64_t(d.size);
  return true;
}

// Descends through three tables, type, name and language, starting at offset 0 and taking the
// first matching entry in each. *data is changed only on success.
bool PeImage::FindResource(const ResourceKey& type, const ResourceKey& name, uint16_t language,
                           std::vector<uint8_t>* data, std::string* error) const {
  ResourceTree tree;
  if (!OpenResources(&tree, error)) return false;
  const ResourceKey language_key = ResourceKey::Id(language);
  const ResourceKey* wanted[3] = {&type, &name, &language_key};
  const char* level_names[3] = {"type", "name", "language"};

  uint32_t table = 0;
  std::vector<ResourceTree::Entry> entries;
  for (int level = 0; level < 3; ++level) {
    if (!tree.ReadTable(table, &entries, error)) return false;
    const ResourceTree::Entry* found = nullptr;
    for (const auto& e : entries) {
      if (SameKey(e.key, *wanted[level])) {
        found = &e;
        break;
      }
    }
    if (!found) {
      return Fail(error, std::string("no resource of ") + level_names[level] + " " +
                             wanted[level]->ToString() + " (type " + type.ToString() + ", name " +
                             name.ToString() + ", language " + std::to_string(language) + ")");
    }
    const bool leaf = level == 2;
    // The first two levels must lead to directories and the last must not, so equality of the two
    // flags is the error in both cases.
    if (found->is_directory == leaf) {
      return Fail(error, std::string("resource entry for ") + level_names[level] + " " +
                             wanted[level]->ToString() + " is not a " +
                             (leaf ? "data entry" : "directory"));
    }
    // The offset is copied out here because `found` points into `entries`, which the next
    // ReadTable clears.
    table = found->offset;
  }

  if (!Fits(table, RESOURCE_DATA_SIZE, tree.size)) {
    return Fail(error, "resource data entry at " + Hex(table) + " lies outside the resources");
  }
  // Unlike the offsets inside the tree, this is an address in the image, so it goes through MapRva
  // and the data may lie outside the resource directory.
  const uint32_t rva = Get32(tree.base + table);
  const uint32_t size = Get32(tree.base + table + 4);
  size_t offset = 0;
  if (!MapRva(rva, size, &offset)) {
    return Fail(
        error, "resource data " + Hex(rva) + "+" + Hex(size) + " lies outside the file's sections");
  }
  data->assign(bytes_.data() + offset, bytes_.data() + offset + size);
  return true;
}

// Walks the whole tree depth first under a single budget. An error midway leaves the entries
// listed so far in *out.
bool PeImage::ListResources(std::vector<ResourceEntry>* out, std::string* error) const {
  ResourceTree tree;
  if (!OpenResources(&tree, error)) return false;
  out->clear();
  // Each level needs its own vector: ReadTable clears the one it fills, and the outer loops are
  // still iterating over theirs.
  std::vector<ResourceTree::Entry> types, names, languages;
  if (!tree.ReadTable(0, &types, error)) return false;
  for (const auto& t : types) {
    if (!t.is_directory) return Fail(error, "resource type " + t.key.ToString() + " has no names");
    if (!tree.ReadTable(t.offset, &names, error)) return false;
    for (const auto& n : names) {
      if (!n.is_directory) {
        return Fail(error, "resource " + n.key.ToString() + " has no languages");
      }
      if (!tree.ReadTable(n.offset, &languages, error)) return false;
      for (const auto& l : languages) {
        if (l.is_directory || l.key.is_name) {
          return Fail(error, "resource " + n.key.ToString() + " has a malformed language entry");
        }
        if (!Fits(l.offset, RESOURCE_DATA_SIZE, tree.size)) {
          return Fail(error,
                      "resource data entry at " + Hex(l.offset) + " lies outside the resources");
        }
        // Tested before adding, so 65536 resources are accepted and one more is an error.
        if (out->size() == MAX_LISTED_RESOURCES) return Fail(error, "too many resources");
        ResourceEntry entry;
        entry.type = t.key;
        entry.name = n.key;
        entry.language = l.key.id;
        // Size and code page come from the data entry itself; the data's address is not looked up
        // here, only in FindResource.
        entry.size = Get32(tree.base + l.offset + 4);
        entry.code_page = Get32(tree.base + l.offset + 8);
        out->push_back(std::move(entry));
      }
    }
  }
  return true;
}

bool PeImage::Exports(ExportTable* table, std::string* error) const {
  *table = ExportTable{};
  if (directories_.size() <= EXPORT_DIRECTORY || directories_[EXPORT_DIRECTORY].rva == 0) {
    return true;
  }
  const Directory& d = directories_[EXPORT_DIRECTORY];
  size_t at = 0;
  if (!MapRva(d.rva, EXPORT_HEADER_SIZE, &at)) {
    return Fail(error, "export directory " + Hex(d.rva) + " lies outside the file's sections");
  }
  const uint8_t* header = bytes_.data() + at;
  const uint32_t name_rva = Get32(header + 12);
  table->function_count = Get32(header + 20);
  const uint32_t name_count = Get32(header + 24);
  const uint32_t functions_rva = Get32(header + 28);
  const uint32_t names_rva = Get32(header + 32);
  const uint32_t ordinals_rva = Get32(header + 36);

  // Shared by the library name and all export names.
  uint64_t budget = NameBudget();
  if (name_rva != 0 && !ReadString(name_rva, MAX_NAME_LENGTH, &table->library_name, &budget)) {
    return Fail(error, "export directory's library name is unreadable");
  }
  size_t unused = 0;
  // The addresses themselves are not read. The lookup only confirms that the table has file data
  // for function_count entries of 4 bytes.
  if (table->function_count != 0 &&
      !MapRva(functions_rva, uint64_t(table->function_count) * 4, &unused)) {
    return Fail(error, "export address table lies outside the file's sections");
  }
  if (name_count == 0) return true;
  size_t names_at = 0;
  size_t ordinals_at = 0;
  if (!MapRva(names_rva, uint64_t(name_count) * 4, &names_at) ||
      !MapRva(ordinals_rva, uint64_t(name_count) * 2, &ordinals_at)) {
    return Fail(error, "export name tables lie outside the file's sections");
  }
  for (uint32_t i = 0; i < name_count; ++i) {
    // The two tables run in parallel, with 2-byte ordinals and 4-byte name addresses: entry 3 has
    // its ordinal at byte 6 and its name's address at byte 12. The ordinal is used as an index
    // into the address table, so it must be below function_count.
    const uint16_t ordinal = Get16(bytes_.data() + ordinals_at + 2 * uint64_t(i));
    if (ordinal >= table->function_count) {
      return Fail(error, "export name " + std::to_string(i) + " has ordinal " +
                             std::to_string(ordinal) + " past the address table");
    }
    std::string name;
    if (!ReadString(Get32(bytes_.data() + names_at + 4 * uint64_t(i)), MAX_NAME_LENGTH, &name,
                    &budget)) {
      if (budget == 0) return Fail(error, NamesRepeated("export"));
      return Fail(error, "export name " + std::to_string(i) + " is unreadable");
    }
    table->names.push_back(std::move(name));
  }
  return true;
}

// Follows the descriptors until the all-zero one and does not use the directory's declared size.
// An image without an import directory gives an empty list and succeeds.
bool PeImage::ImportedLibraries(std::vector<std::string>* names, std::string* error) const {
  names->clear();
  if (directories_.size() <= IMPORT_DIRECTORY || directories_[IMPORT_DIRECTORY].rva == 0) {
    return true;
  }
  const Directory& d = directories_[IMPORT_DIRECTORY];
  uint64_t budget = NameBudget();
  // The list ends with an all-zero descriptor; a file that leaves it out ends
  // where its section's data ends.
  for (uint64_t i = 0;; ++i) {
    // Computed in 64 bits so that the sum cannot wrap to a low address. As it grows by 20 each
    // time, the loop ends at the latest when the address leaves the sections' data.
    const uint64_t rva = uint64_t(d.rva) + i * IMPORT_DESCRIPTOR_SIZE;
    size_t at = 0;
    if (rva > 0xFFFFFFFFu || !MapRva(uint32_t(rva), IMPORT_DESCRIPTOR_SIZE, &at)) {
      return Fail(error, "import directory has no terminating entry inside the file");
    }
    const uint8_t* entry = bytes_.data() + at;
    bool all_zero = true;
    for (size_t k = 0; k < IMPORT_DESCRIPTOR_SIZE; ++k) all_zero = all_zero && entry[k] == 0;
    if (all_zero) return true;
    std::string name;
    // The field at offset 12 of a descriptor holds the address of the library's name.
    if (!ReadString(Get32(entry + 12), MAX_NAME_LENGTH, &name, &budget)) {
      if (budget == 0) return Fail(error, NamesRepeated("import"));
      return Fail(error, "imported library " + std::to_string(i) + " has an unreadable name");
    }
    names->push_back(std::move(name));
  }
}

}  // namespace vhost
