/*
 * Builds a small 64-bit PE library in memory, with optional exports, imports and resources, and
 * records where each structure landed so that tests can find and alter it. Build fixes the header
 * offsets first, then makes the .rdata contents and after them the resource tree, because each
 * section's address depends on the size of the one before. Only then is the file allocated and
 * filled. Offsets recorded for exports and imports end up counted from the start of the file,
 * while those inside the resource tree stay relative to the resource section.
 */
#include "tests/host/pe_fixture.h"

#include <algorithm>

namespace pe_fixture {

namespace {

constexpr size_t FILE_ALIGNMENT = 0x200;
constexpr uint32_t SECTION_ALIGNMENT = 0x1000;
constexpr size_t PE_AT = 0x40;
// The directories start 112 bytes into the optional header and take 8 bytes each: 112 + 16 * 8 =
// 240.
constexpr uint16_t OPTIONAL_SIZE = 240;  // PE32+ with 16 data directories

// Rounds up to a multiple of a, which must not be zero: with a = 0x200, 0x201 becomes 0x400, while
// 0x200 and 0 stay as they are.
size_t Align(size_t n, size_t a) {
  return (n + a - 1) / a * a;
}

// Writes no terminator and does not grow the buffer; callers size it beforehand and rely on its
// zero fill to end the text.
void PutText(Bytes& b, size_t at, const std::string& text) {
  std::copy(text.begin(), text.end(), b.begin() + at);
}

struct Name {
  vhost::ResourceKey key;
  std::vector<size_t> resources;  // indices, one per language
};
struct Type {
  vhost::ResourceKey key;
  std::vector<Name> names;
};

bool Same(const vhost::ResourceKey& a, const vhost::ResourceKey& b) {
  return a.is_name == b.is_name && a.id == b.id && a.name == b.name;
}

// Named entries come before numbered ones, as resource compilers write them.
template <class T>
void NamedFirst(std::vector<T>& v) {
  // The partition is stable, so within the named and the numbered entries the order of first
  // appearance is kept.
  std::stable_partition(v.begin(), v.end(), [](const T& t) { return t.key.is_name; });
}

// Turns the flat list into the type, name and language levels of the tree. If resources 0 and 2
// share type and name while 1 has another type, the first type's name holds indices {0, 2}.
std::vector<Type> Group(const std::vector<Resource>& resources) {
  std::vector<Type> types;
  for (size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    auto t = std::find_if(types.begin(), types.end(),
                          [&](const Type& x) { return Same(x.key, r.type); });
    // Inserting may reallocate the vector, so the iterator is taken anew from the result.
    if (t == types.end()) t = types.insert(types.end(), Type{r.type, {}});
    auto n = std::find_if(t->names.begin(), t->names.end(),
                          [&](const Name& x) { return Same(x.key, r.name); });
    if (n == t->names.end()) n = t->names.insert(t->names.end(), Name{r.name, {}});
    n->resources.push_back(i);
  }
  NamedFirst(types);
  for (Type& t : types) NamedFirst(t.names);
  return types;
}

// Positions of tables and names are offsets from the section start; rva is needed only for the
// data entries, which hold image addresses.
Bytes BuildResources(const std::vector<Resource>& resources, uint32_t rva, Layout* layout) {
  const std::vector<Type> types = Group(resources);
  auto table_size = [](size_t entries) { return 16 + 8 * entries; };

  // Tables first, then the counted names, then the data entries, then the data.
  size_t end = table_size(types.size());
  // All table positions are worked out before anything is written, since parents point forward to
  // their children. With one type, name and language, the tables lie at 0, 24 and 48 and end at
  // 72.
  std::vector<size_t> type_tables, name_tables;
  for (const Type& t : types) {
    type_tables.push_back(end);
    end += table_size(t.names.size());
  }
  for (const Type& t : types) {
    for (const Name& n : t.names) {
      name_tables.push_back(end);
      end += table_size(n.resources.size());
    }
  }
  Bytes b(end);
  // Appends a 16-bit length and one 16-bit unit per byte, without a terminator, so "ab" takes 6
  // bytes. The cast to uint8_t keeps bytes above 0x7F from being sign-extended.
  auto add_string = [&](const std::string& s) {
    const size_t at = b.size();
    b.resize(at + 2 + 2 * s.size());
    Put16(b, at, uint16_t(s.size()));
    for (size_t i = 0; i < s.size(); ++i) Put16(b, at + 2 + 2 * i, uint8_t(s[i]));
    layout->strings.push_back(at);
    return uint32_t(at);
  };
  auto key_field = [&](const vhost::ResourceKey& k) {
    // The top bit marks the field as the offset of a name instead of a number.
    return k.is_name ? (0x80000000u | add_string(k.name)) : uint32_t(k.id);
  };
  auto put_table = [&](size_t at, size_t entries) {
    Put16(b, at + 14, uint16_t(entries));  // counted as numbered; the reader adds both
  };

  // Language entries are written in grouped order but data entries in input order; this maps a
  // resource's index to the language entry that must point to its data.
  std::vector<size_t> language_entry_of(resources.size());
  put_table(0, types.size());
  layout->root_table = 0;
  // Runs on across the types, because name_tables is one flat list filled in the same nested
  // order.
  size_t name_table = 0;
  for (size_t ti = 0; ti < types.size(); ++ti) {
    const size_t entry = 16 + 8 * ti;
    layout->type_entries.push_back(entry);
    Put32(b, entry, key_field(types[ti].key));
    Put32(b, entry + 4, 0x80000000u | uint32_t(type_tables[ti]));
    put_table(type_tables[ti], types[ti].names.size());
    for (size_t ni = 0; ni < types[ti].names.size(); ++ni, ++name_table) {
      const Name& n = types[ti].names[ni];
      const size_t nentry = type_tables[ti] + 16 + 8 * ni;
      layout->name_entries.push_back(nentry);
      Put32(b, nentry, key_field(n.key));
      Put32(b, nentry + 4, 0x80000000u | uint32_t(name_tables[name_table]));
      put_table(name_tables[name_table], n.resources.size());
      for (size_t li = 0; li < n.resources.size(); ++li) {
        const size_t lentry = name_tables[name_table] + 16 + 8 * li;
        layout->language_entries.push_back(lentry);
        language_entry_of[n.resources[li]] = lentry;
        // The second half of the entry waits until the position of the data entry is known.
        Put32(b, lentry, resources[n.resources[li]].language);
      }
    }
  }
  // The two counts of a table are read as a sum; split the root's to show it.
  if (types.size() >= 1 && types[0].key.is_name) {
    // With three types the fields become 1 and 2, which still add up to the 3 written before.
    Put16(b, 12, 1);
    Put16(b, 14, uint16_t(types.size() - 1));
  }

  b.resize(Align(b.size(), 4));
  const size_t data_entries = b.size();
  b.resize(data_entries + 16 * resources.size());
  for (size_t i = 0; i < resources.size(); ++i) {
    const size_t entry = data_entries + 16 * i;
    layout->data_entries.push_back(entry);
    // The top bit stays clear here, which tells a reader that this is a data entry and not another
    // table.
    Put32(b, language_entry_of[i] + 4, uint32_t(entry));
    b.resize(Align(b.size(), 8));
    const size_t data = b.size();
    b.insert(b.end(), resources[i].data.begin(), resources[i].data.end());
    Put32(b, entry, rva + uint32_t(data));
    Put32(b, entry + 4, uint32_t(resources[i].data.size()));
  }
  return b;
}

// Positions count from the start of bytes, and a size of 0 means the directory is absent. Exports,
// when present, start at 0, so they need no position.
struct Rdata {
  Bytes bytes;
  size_t export_size = 0;
  size_t import_at = 0;
  size_t import_size = 0;
};

Rdata BuildRdata(const Spec& spec, uint32_t rva, Layout* layout) {
  Rdata r;
  Bytes& b = r.bytes;
  auto add_text = [&](const std::string& s) {
    const size_t at = b.size();
    // The extra byte is zero from the resize and ends the string.
    b.resize(at + s.size() + 1);
    PutText(b, at, s);
    return rva + uint32_t(at);
  };
  if (!spec.exports.empty()) {
    const size_t n = spec.exports.size();
    // The directory takes 40 bytes, followed by 4 for each address, 4 for each name pointer and 2
    // for each ordinal. Two exports need 60 bytes, with names at 48 and ordinals at 56; the texts
    // follow.
    b.resize(40 + 4 * n + 4 * n + 2 * n);
    layout->export_directory = 0;
    layout->export_names = 40 + 4 * n;
    layout->export_ordinals = 40 + 8 * n;
    Put32(b, 12, add_text("fixture.dll"));
    Put32(b, 16, 1);
    Put32(b, 20, uint32_t(n));
    Put32(b, 24, uint32_t(n));
    Put32(b, 28, rva + 40);
    Put32(b, 32, rva + uint32_t(layout->export_names));
    Put32(b, 36, rva + uint32_t(layout->export_ordinals));
    for (size_t i = 0; i < n; ++i) {
      // Every export points at the start of this section; there is no code behind it.
      Put32(b, 40 + 4 * i, rva);
      Put32(b, layout->export_names + 4 * i, add_text(spec.exports[i]));
      Put16(b, layout->export_ordinals + 2 * i, uint16_t(i));
    }
    // Taken after the texts were appended and before any import, so the directory's size covers
    // its strings.
    r.export_size = b.size();
  }
  if (!spec.imports.empty()) {
    b.resize(Align(b.size(), 4));
    r.import_at = b.size();
    layout->import_descriptors = r.import_at;
    // The extra descriptor stays zero and ends the list.
    b.resize(r.import_at + 20 * (spec.imports.size() + 1));
    for (size_t i = 0; i < spec.imports.size(); ++i) {
      Put32(b, r.import_at + 20 * i + 12, add_text(spec.imports[i]));
    }
    r.import_size = 20 * (spec.imports.size() + 1);
  }
  // An empty section would take no address space, and the resource section would then get the same
  // address.
  if (b.empty()) b.resize(16);
  return r;
}

}  // namespace

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v));
  Put16(b, at + 2, uint16_t(v >> 16));
}

uint32_t Get32(const Bytes& b, size_t at) {
  // Each byte is widened before the shift; otherwise a high top byte would be shifted into the
  // sign bit of an int.
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}

// Finds the file position of an address in the extra sections, whose data is stored in reverse
// order. With three sections, an address in the first lies in the last slot, two section sizes in.
// The address must lie within those sections, or the unsigned arithmetic wraps; the formula must
// match the raw offsets Build writes.
size_t ExtraOffset(const Spec& spec, const Layout& layout, uint32_t rva) {
  const uint32_t into = rva - layout.extra_rva;
  const size_t section = into / EXTRA_SECTION_SIZE;
  return layout.extra + (spec.extra_sections - 1 - section) * EXTRA_SECTION_SIZE +
         into % EXTRA_SECTION_SIZE;
}

File Build(const Spec& spec) {
  File f;
  Layout& l = f.layout;
  const size_t extras = spec.extra_sections;
  l.pe_header = PE_AT;
  l.optional_header = PE_AT + 24;
  l.section_table = l.optional_header + OPTIONAL_SIZE;
  l.rdata_section = l.section_table + 40 * extras;
  l.rsrc_section = l.rdata_section + 40;

  l.extra_rva = SECTION_ALIGNMENT;
  l.extra = Align(l.rsrc_section + 40, FILE_ALIGNMENT);
  l.rdata_rva = uint32_t(l.extra_rva + Align(extras * EXTRA_SECTION_SIZE, SECTION_ALIGNMENT));
  l.rdata = Align(l.extra + extras * EXTRA_SECTION_SIZE, FILE_ALIGNMENT);
  Rdata rdata = BuildRdata(spec, l.rdata_rva, &l);
  l.export_directory += l.rdata;
  l.export_names += l.rdata;
  l.export_ordinals += l.rdata;
  l.import_descriptors += l.rdata;

  l.rsrc_rva = uint32_t(l.rdata_rva + Align(rdata.bytes.size(), SECTION_ALIGNMENT));
  l.rsrc = l.rdata + Align(rdata.bytes.size(), FILE_ALIGNMENT);
  const Bytes rsrc = BuildResources(spec.resources, l.rsrc_rva, &l);

  // The resource section's data runs to the end of the file, so that cutting
  // any byte off damages something the reader needs.
  Bytes& b = f.bytes;
  b.assign(l.rsrc + rsrc.size(), 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, uint32_t(PE_AT));
  // The length is given because the literal would otherwise end at its first zero byte.
  PutText(b, PE_AT, std::string("PE\0\0", 4));
  Put16(b, PE_AT + 4, 0x8664);
  Put16(b, PE_AT + 6, uint16_t(2 + extras));
  Put16(b, PE_AT + 20, OPTIONAL_SIZE);
  Put16(b, PE_AT + 22, 0x2022);  // executable, large addresses, library

  const size_t o = l.optional_header;
  Put16(b, o, 0x20B);
  Put32(b, o + 32, SECTION_ALIGNMENT);
  Put32(b, o + 36, FILE_ALIGNMENT);
  Put32(b, o + 56, uint32_t(l.rsrc_rva + Align(rsrc.size(), SECTION_ALIGNMENT)));
  Put32(b, o + 60, uint32_t(l.extra));
  Put32(b, o + 108, 16);
  if (rdata.export_size != 0) {
    Put32(b, o + 112, l.rdata_rva);
    Put32(b, o + 116, uint32_t(rdata.export_size));
  }
  if (rdata.import_size != 0) {
    Put32(b, o + 120, l.rdata_rva + uint32_t(rdata.import_at));
    Put32(b, o + 124, uint32_t(rdata.import_size));
  }
  if (!spec.resources.empty()) {
    Put32(b, o + 128, l.rsrc_rva);
    Put32(b, o + 132, uint32_t(rsrc.size()));
  }

  auto put_section = [&](size_t at, const char* name, uint32_t rva, size_t size, size_t raw) {
    PutText(b, at, name);
    Put32(b, at + 8, uint32_t(size));
    Put32(b, at + 12, rva);
    // The resource section's size is left unrounded, since the file ends with its last byte and a
    // rounded size would reach past it.
    Put32(b, at + 16, uint32_t(at == l.rsrc_section ? size : Align(size, FILE_ALIGNMENT)));
    Put32(b, at + 20, uint32_t(raw));
  };
  for (size_t i = 0; i < extras; ++i) {
    const size_t at = l.section_table + 40 * i;
    PutText(b, at, ".x");
    Put32(b, at + 8, EXTRA_SECTION_SIZE);
    Put32(b, at + 12, uint32_t(l.extra_rva + EXTRA_SECTION_SIZE * i));
    Put32(b, at + 16, EXTRA_SECTION_SIZE);
    // Addresses rise while file positions fall, so no single difference between the two fits every
    // section and a reader has to look each one up.
    Put32(b, at + 20, uint32_t(l.extra + EXTRA_SECTION_SIZE * (extras - 1 - i)));
  }
  put_section(l.rdata_section, ".rdata", l.rdata_rva, rdata.bytes.size(), l.rdata);
  put_section(l.rsrc_section, ".rsrc", l.rsrc_rva, rsrc.size(), l.rsrc);

  std::copy(rdata.bytes.begin(), rdata.bytes.end(), b.begin() + l.rdata);
  std::copy(rsrc.begin(), rsrc.end(), b.begin() + l.rsrc);
  return f;
}

}  // namespace pe_fixture
