// The library-file reader on small built files: lookups, listings, exports and
// imports, then damaged and truncated files, which must give an error and
// never a read outside the bytes (the sanitizer builds watch the reads).

#include "host/pe_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/host/pe_fixture.h"

namespace {

using pe_fixture::Bytes;
using pe_fixture::Put16;
using pe_fixture::Put32;
using vhost::PeImage;
using vhost::ResourceKey;

// Builds library files from a Spec, reads them back through PeImage and compares the result, or
// the error text, with what the Spec or the damage calls for. The builder's Layout tells the tests
// which bytes to overwrite, so a single field can be made wrong in a file that otherwise holds.
// Healthy files go through the Parse helper, which turns a refusal into a test failure; damaged
// and cut ones go through ReadEverything, which turns the first failure into text. The two keys
// here name the resource that LibrarySpec stores and ReadEverything looks up first, so they have
// to stay in step with both.
const ResourceKey PIPL = ResourceKey::Name("PIPL");
const ResourceKey DESCRIPTOR_ID = ResourceKey::Id(16000);

// The resources differ at each level of the lookup: two languages under one type and name, a text
// name beside a numbered one, and a numbered type beside a text one. Their sizes, 5, 2, 1 and 4
// bytes, are all different, so a listing that mixes two of them up shows it.
pe_fixture::Spec LibrarySpec() {
  pe_fixture::Spec spec;
  spec.resources = {
      {PIPL, DESCRIPTOR_ID, 1033, Bytes{1, 2, 3, 4, 5}},
      {PIPL, DESCRIPTOR_ID, 1031, Bytes{9, 9}},
      {PIPL, ResourceKey::Name("OTHER"), 1033, Bytes{7}},
      {ResourceKey::Id(24), ResourceKey::Id(2), 1033, Bytes{'<', 'x', '/', '>'}},
  };
  // A single export gives an address table of one entry, which is why ordinal 5 in the damaged
  // files lies past its end.
  spec.exports = {"MainEntry"};
  spec.imports = {"KERNEL32.dll", "msvcrt.dll"};
  return spec;
}

// The check here does not stop the test, since a fatal gtest assertion cannot be used in a
// function that returns a value. On failure the caller gets a null pointer, so it has to assert
// the result before using it.
std::unique_ptr<PeImage> Parse(const Bytes& bytes) {
  std::string error;
  auto image = PeImage::Parse(bytes, &error);
  EXPECT_TRUE(image) << error;
  return image;
}

TEST(PeImage, FindsResourcesByTypeNameAndLanguage) {
  const auto image = Parse(pe_fixture::Build(LibrarySpec()).bytes);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->is_pe32_plus());
  EXPECT_TRUE(image->is_dll());
  EXPECT_EQ(image->machine(), 0x8664);

  // The first two cases differ by language alone and expect different bytes, so a reader that
  // ignored the language would fail one of them. The lower-case "pipl" and "other" must find the
  // upper-case names in the file.
  struct Case {
    ResourceKey type, name;
    uint16_t language;
    Bytes expected;
  } cases[] = {
      {PIPL, DESCRIPTOR_ID, 1033, {1, 2, 3, 4, 5}},
      {PIPL, DESCRIPTOR_ID, 1031, {9, 9}},
      {ResourceKey::Name("pipl"), DESCRIPTOR_ID, 1033, {1, 2, 3, 4, 5}},  // as the loader
      {PIPL, ResourceKey::Name("other"), 1033, {7}},
      {ResourceKey::Id(24), ResourceKey::Id(2), 1033, {'<', 'x', '/', '>'}},
  };
  for (const Case& c : cases) {
    Bytes data;
    std::string error;
    // A failed lookup ends the test, as there would be no data to compare; the streamed key tells
    // which case it was.
    ASSERT_TRUE(image->FindResource(c.type, c.name, c.language, &data, &error))
        << c.type.ToString() << " " << c.name.ToString() << ": " << error;
    EXPECT_EQ(data, c.expected) << c.type.ToString() << " " << c.name.ToString();
  }
}

TEST(PeImage, MissingResourcesNameWhatWasNotFound) {
  const auto image = Parse(pe_fixture::Build(LibrarySpec()).bytes);
  ASSERT_TRUE(image);
  // Each lookup fails at one known level, and the message must name the key of that level.
  // Language 1034 is reached only after type and name have matched, 16001 only after the type has.
  // "PIPLX" begins with the whole of "PIPL", so a comparison that stopped at the shorter length
  // would wrongly find it.
  struct Case {
    ResourceKey type, name;
    uint16_t language;
    const char* message;
  } cases[] = {
      {PIPL, DESCRIPTOR_ID, 1034, "no resource of language 1034"},
      {PIPL, ResourceKey::Id(16001), 1033, "no resource of name 16001"},
      // A string type is not found under a number, nor the other way round.
      {ResourceKey::Id(16000), DESCRIPTOR_ID, 1033, "no resource of type 16000"},
      {ResourceKey::Name("24"), ResourceKey::Id(2), 1033, "no resource of type \"24\""},
      {ResourceKey::Name("PIPLX"), DESCRIPTOR_ID, 1033, "no resource of type \"PIPLX\""},
  };
  for (const Case& c : cases) {
    Bytes data;
    std::string error;
    EXPECT_FALSE(image->FindResource(c.type, c.name, c.language, &data, &error));
    // The message is searched for as a part of the error, so wording around it may change without
    // breaking the test.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(PeImage, ListsResourcesExportsAndImports) {
  const auto image = Parse(pe_fixture::Build(LibrarySpec()).bytes);
  ASSERT_TRUE(image);
  std::string error;
  std::vector<vhost::ResourceEntry> entries;
  ASSERT_TRUE(image->ListResources(&entries, &error)) << error;
  std::vector<std::string> listed;
  for (const auto& e : entries) {
    // Gives type/name/language:size. Text keys print in quotes and numbers without, so "24" and 24
    // cannot be taken for each other.
    listed.push_back(e.type.ToString() + "/" + e.name.ToString() + "/" +
                     std::to_string(e.language) + ":" + std::to_string(e.size));
  }
  // Text keys come before numbered ones, as resource tables store them: "OTHER" before 16000,
  // "PIPL" before 24. The languages stay as the spec gave them, 1033 before 1031, so the listing
  // must not sort them.
  EXPECT_EQ(listed, (std::vector<std::string>{"\"PIPL\"/\"OTHER\"/1033:1", "\"PIPL\"/16000/1033:5",
                                              "\"PIPL\"/16000/1031:2", "24/2/1033:4"}));

  vhost::ExportTable exports;
  ASSERT_TRUE(image->Exports(&exports, &error)) << error;
  EXPECT_EQ(exports.library_name, "fixture.dll");
  EXPECT_EQ(exports.function_count, 1u);
  EXPECT_EQ(exports.names, std::vector<std::string>{"MainEntry"});

  std::vector<std::string> imports;
  ASSERT_TRUE(image->ImportedLibraries(&imports, &error)) << error;
  EXPECT_EQ(imports, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}

TEST(PeImage, FileWithoutTablesHasNoneOfThem) {
  const auto image = Parse(pe_fixture::Build(pe_fixture::Spec{}).bytes);
  ASSERT_TRUE(image);
  std::string error;
  vhost::ExportTable exports;
  // A missing export or import table is a normal file, so the call succeeds with an empty list. A
  // resource lookup has nothing to return, so further down the same kind of absence is an error.
  EXPECT_TRUE(image->Exports(&exports, &error));
  EXPECT_TRUE(exports.names.empty());
  std::vector<std::string> imports;
  EXPECT_TRUE(image->ImportedLibraries(&imports, &error));
  EXPECT_TRUE(imports.empty());
  Bytes data;
  EXPECT_FALSE(image->FindResource(PIPL, DESCRIPTOR_ID, 1033, &data, &error));
  EXPECT_NE(error.find("no resources"), std::string::npos) << error;
}

// Runs every reading operation; returns the first error, or "" when all pass.
std::string ReadEverything(const Bytes& bytes) {
  std::string error;
  auto image = PeImage::Parse(bytes, &error);
  // The prefix tells at which stage reading stopped, which helps when a damaged file fails
  // somewhere other than intended.
  if (!image) return "parse: " + error;
  Bytes data;
  // This fixed lookup makes the PIPL resource of LibrarySpec a precondition: a healthy file
  // without it still gives a "find: " error, so only files built from that spec can return "".
  if (!image->FindResource(PIPL, DESCRIPTOR_ID, 1033, &data, &error)) return "find: " + error;
  std::vector<vhost::ResourceEntry> entries;
  if (!image->ListResources(&entries, &error)) return "list: " + error;
  for (const auto& e : entries) {
    // Reading back each listed resource reaches the data of all of them, so damage to any one data
    // entry is met, not just damage on the path of the lookup above.
    if (!image->FindResource(e.type, e.name, e.language, &data, &error)) return "find: " + error;
  }
  vhost::ExportTable exports;
  if (!image->Exports(&exports, &error)) return "exports: " + error;
  std::vector<std::string> imports;
  if (!image->ImportedLibraries(&imports, &error)) return "imports: " + error;
  return "";
}

// One way to spoil a healthy file: `apply` changes the bytes using the layout's offsets, and
// `message` is a part of the error that must come out.
struct Damage {
  const char* what;
  std::function<void(Bytes&, const pe_fixture::Layout&)> apply;
  const char* message;
};

TEST(PeImage, DamagedFilesGiveAClearError) {
  const pe_fixture::File good = pe_fixture::Build(LibrarySpec());
  // The undamaged file has to read cleanly first; otherwise an error below could come from the
  // fixture and not from the damage.
  ASSERT_EQ(ReadEverything(good.bytes), "");
  const auto& L = good.layout;
  const size_t R = L.rsrc;  // resource offsets are from the section's start

  // Some values are picked to wrap in 32-bit arithmetic. A PE header at 0xFFFFFFF0 plus 24 bytes
  // would come to 8, inside the file. Offset 24 of the export directory is the count of names, and
  // 0x40000000 entries of 4 bytes would come to 0. Cutting the type id 0x10018 to 16 bits would
  // give 0x18, or 24, a type the file really has. In each case the reader must refuse the value
  // and not its wrapped form.
  const std::vector<Damage> cases = {
      {"no MZ", [](Bytes& b, auto&) { b[0] = 'X'; }, "no MZ signature"},
      {"PE header past the end", [](Bytes& b, auto&) { Put32(b, 0x3C, uint32_t(b.size())); },
       "PE header offset"},
      {"PE header offset near 4 GiB", [](Bytes& b, auto&) { Put32(b, 0x3C, 0xFFFFFFF0u); },
       "PE header offset"},
      {"no PE signature", [](Bytes& b, auto& l) { b[l.pe_header + 1] = 'X'; }, "no PE signature"},
      {"optional header magic", [](Bytes& b, auto& l) { Put16(b, l.optional_header, 0x30B); },
       "magic"},
      {"optional header longer than the file",
       [](Bytes& b, auto& l) { Put16(b, l.pe_header + 20, 0xFFFF); }, "optional header runs past"},
      {"optional header too short for its directories",
       [](Bytes& b, auto& l) { Put16(b, l.pe_header + 20, 100); }, "optional header too short"},
      {"more directories than the header holds",
       [](Bytes& b, auto& l) {
         // An optional header of 120 bytes holds the 112 fixed ones and one directory of 8.
         Put16(b, l.pe_header + 20, 112 + 8);
         // Two directories need 16 bytes, 8 more than the shortened header has left.
         Put32(b, l.optional_header + 108, 2);
       },
       "data directories run past"},
      {"section table past the end", [](Bytes& b, auto& l) { Put16(b, l.pe_header + 6, 0xFFFF); },
       "section table runs past"},
      {"section data past the end",
       [](Bytes& b, auto& l) { Put32(b, l.rsrc_section + 20, 0xFFFFFF00u); },
       "has file data outside the file"},
      {"no resource directory", [](Bytes& b, auto& l) { Put32(b, l.optional_header + 128, 0); },
       "has no resources"},
      {"resource directory outside every section",
       [](Bytes& b, auto& l) { Put32(b, l.optional_header + 128, 0x7FFF0000u); },
       "resource directory"},
      {"resource directory longer than its section",
       [](Bytes& b, auto& l) { Put32(b, l.optional_header + 132, 0x100000); },
       "resource directory"},
      {"root with more entries than fit", [R](Bytes& b, auto&) { Put16(b, R + 14, 0xFFFF); },
       "more than the resources hold"},
      {"type name outside the resources",
       [R](Bytes& b, auto& l) { Put32(b, R + l.type_entries[0], 0x8FFFFFFFu); },
       "resource name at"},
      {"type name longer than the resources",
       [R](Bytes& b, auto& l) { Put16(b, R + l.strings[0], 0xFFFF); }, "runs past the resources"},
      {"type entry without a directory",
       [R](Bytes& b, auto& l) {
         // Clears just the top bit, which marks a subdirectory, and keeps the offset, so the
         // entry's kind is the one thing wrong with it.
         Put32(b, R + l.type_entries[0] + 4,
               pe_fixture::Get32(b, R + l.type_entries[0] + 4) & 0x7FFFFFFFu);
       },
       "is not a directory"},
      {"subdirectory outside the resources",
       [R](Bytes& b, auto& l) { Put32(b, R + l.type_entries[0] + 4, 0xFFFFFF00u); },
       "resource table at"},
      {"language entry pointing at a directory",
       [R](Bytes& b, auto& l) {
         // All language entries are changed, so whichever one the first lookup takes has the
         // fault.
         for (size_t e : l.language_entries) {
           Put32(b, R + e + 4, pe_fixture::Get32(b, R + e + 4) | 0x80000000u);
         }
       },
       "is not a data entry"},
      {"numbered id above 16 bits",
       [R](Bytes& b, auto& l) { Put32(b, R + l.type_entries.back(), 0x10018); },
       "does not fit 16 bits"},
      {"data entry outside the resources",
       [R](Bytes& b, auto& l) {
         // The top bit stays clear, so the entry still counts as data and the reader gets as far
         // as checking its offset.
         for (size_t e : l.language_entries) Put32(b, R + e + 4, 0x7FFFFFF0u);
       },
       "data entry at"},
      {"data outside every section",
       [R](Bytes& b, auto& l) { Put32(b, R + l.data_entries[0], 0x10); }, "resource data"},
      {"data longer than its section",
       [R](Bytes& b, auto& l) { Put32(b, R + l.data_entries[0] + 4, 0xFFFFFFFFu); },
       "resource data"},
      {"export directory outside every section",
       [](Bytes& b, auto& l) { Put32(b, l.optional_header + 112, 0x00FF0000u); },
       "export directory"},
      {"export names outside every section",
       [](Bytes& b, auto& l) { Put32(b, l.export_directory + 24, 0x40000000u); },
       "export name tables"},
      {"export ordinal past the address table",
       [](Bytes& b, auto& l) { Put16(b, l.export_ordinals, 5); }, "past the address table"},
      {"export name pointing outside",
       [](Bytes& b, auto& l) { Put32(b, l.export_names, 0xFFFFFFFFu); }, "is unreadable"},
      {"import name pointing outside",
       [](Bytes& b, auto& l) { Put32(b, l.import_descriptors + 12, 0x12); }, "unreadable name"},
      {"import list without its closing entry",
       [](Bytes& b, auto& l) {
         // Valid entries from the list's start to the end of the section's data.
         const uint32_t name = pe_fixture::Get32(b, l.export_directory + 12);
         // Offset 8 of a section header is the section's size in memory, so `end` is where its
         // data stops.
         const size_t end = l.rdata + pe_fixture::Get32(b, l.rdata_section + 8);
         // An import entry takes 20 bytes; stopping at the last whole one leaves no room for a
         // closing entry. The overwrite may reach other data behind the list, but the exports are
         // read before the imports, so the expected error also shows that they survived.
         for (size_t at = l.import_descriptors; at + 20 <= end; at += 20) {
           for (size_t k = 0; k < 20; ++k) b[at + k] = 0;
           // A first field other than zero keeps the entry from looking like the closing one,
           // which is all zeros.
           Put32(b, at, 1);
           // The export directory's library name serves as a readable text, so no entry fails
           // because of its name before the end is reached.
           Put32(b, at + 12, name);
         }
       },
       "no terminating entry"},
  };
  for (const Damage& d : cases) {
    // Each case starts from a fresh copy, so damage does not add up from one to the next.
    Bytes bytes = good.bytes;
    d.apply(bytes, L);
    const std::string error = ReadEverything(bytes);
    EXPECT_NE(error.find(d.message), std::string::npos)
        << d.what << ": got \"" << error << "\", wanted \"" << d.message << "\"";
  }
}

// Cut at every length: the headers and every table must be checked.
TEST(PeImage, EveryTruncationIsAnError) {
  const Bytes good = pe_fixture::Build(LibrarySpec()).bytes;
  // Starts with an empty file and ends one byte short of the whole, so even the last byte must be
  // missed by something.
  for (size_t n = 0; n < good.size(); ++n) {
    // The copy holds just the bytes left, so a read past the cut leaves the buffer and the
    // sanitizers can see it.
    const Bytes cut(good.begin(), good.begin() + n);
    EXPECT_NE(ReadEverything(cut), "") << "cut at " << n;
  }
}

// The same with the resource section shrunk to what is left, so that the
// resource walk, not the section check, meets the end.
TEST(PeImage, TruncatedResourceSectionIsAnError) {
  const pe_fixture::File good = pe_fixture::Build(LibrarySpec());
  const size_t rsrc = good.layout.rsrc;
  // Relies on the resource section being the last in the file: a cut at n leaves n - rsrc bytes of
  // it. With 20 bytes left, for example, the root's 16-byte header is whole but its first 8-byte
  // entry is cut in half.
  for (size_t n = rsrc; n < good.bytes.size(); ++n) {
    Bytes cut(good.bytes.begin(), good.bytes.begin() + n);
    // The size in memory, the size in the file and the size of the resource directory must all
    // shrink together. If one kept its old value, the section or directory check would refuse the
    // file before the walk began.
    Put32(cut, good.layout.rsrc_section + 8, uint32_t(n - rsrc));
    Put32(cut, good.layout.rsrc_section + 16, uint32_t(n - rsrc));
    Put32(cut, good.layout.optional_header + 132, uint32_t(n - rsrc));
    EXPECT_NE(ReadEverything(cut), "") << "cut at " << n;
  }
}

// Entries may point at tables and names that other entries use too. Such a
// tree can make a walk read the same bytes over and over, far beyond the
// file's size; the walk stops with an error instead of taking time and memory
// that grow with the square of the file.
TEST(PeImage, ResourceTreesThatReuseTheirTablesAreBounded) {
  // 4000 types that share a table of 4000 names make 16 million entries to visit, from tables of
  // about 64 KB.
  constexpr uint32_t N = 4000;
  // Counted in 16-bit characters, so one read of the name is 60000 bytes and 4000 reads are 240
  // MB.
  constexpr uint16_t NAME_LENGTH = 30000;
  struct Case {
    const char* what;
    std::function<void(Bytes&, size_t)> tree;  // writes the tree at the offset given
    const char* find_message;
  } cases[] = {
      {"every type shares one table of names",
       [](Bytes& b, size_t r) {
         // Each table is a 16-byte header and 8 bytes an entry: the root ends at 32016, where the
         // names begin, and the names end at 64032, where the languages begin.
         const uint32_t names = 16 + 8 * N, languages = names + 16 + 8 * N;
         Put16(b, r + 14, uint16_t(N));
         Put16(b, r + names + 14, uint16_t(N));
         // An empty language table gives the walk no resource to list, so the bound has to count
         // the entries visited and not the results.
         Put16(b, r + languages + 14, 0);
         for (uint32_t i = 0; i < N; ++i) {
           Put32(b, r + 16 + 8 * i, i + 1);
           // The top bit marks a subdirectory; all types get the same offset.
           Put32(b, r + 16 + 8 * i + 4, 0x80000000u | names);
           Put32(b, r + names + 16 + 8 * i, i + 1);
           Put32(b, r + names + 16 + 8 * i + 4, 0x80000000u | languages);
         }
       },
       "no resource of type"},
      {"every type shares one long name",
       [](Bytes& b, size_t r) {
         const uint32_t name = 16 + 8 * N;
         Put16(b, r + 14, uint16_t(N));
         for (uint32_t i = 0; i < N; ++i) {
           // Here the top bit of the first field marks a text name, found at the offset in the
           // other bits.
           Put32(b, r + 16 + 8 * i, 0x80000000u | name);
           // Offset 0 with the directory bit set is the root itself, so a walk that went down
           // would come back to where it started.
           Put32(b, r + 16 + 8 * i + 4, 0x80000000u);
         }
         // A name is stored as a 16-bit length followed by its characters, without a closing zero.
         Put16(b, r + name, NAME_LENGTH);
         for (uint32_t i = 0; i < NAME_LENGTH; ++i) Put16(b, r + name + 2 + 2 * i, 'x');
       },
       "more often than"},
  };
  pe_fixture::Spec spec;
  // Reserves 32016 + 2 + 60000 = 92018 bytes, enough for the second tree; the first needs 64048.
  spec.resources = {{PIPL, DESCRIPTOR_ID, 1033, Bytes(16 + 8 * N + 2 + 2 * NAME_LENGTH)}};
  const pe_fixture::File big = pe_fixture::Build(spec);
  for (const Case& c : cases) {
    Bytes bytes = big.bytes;
    // Wipes the builder's own tables, so that counts and fields the tree does not write are zero.
    std::fill(bytes.begin() + ptrdiff_t(big.layout.rsrc), bytes.end(), 0);
    c.tree(bytes, big.layout.rsrc);
    const auto image = Parse(bytes);
    ASSERT_TRUE(image);
    std::string error;
    std::vector<vhost::ResourceEntry> entries;
    EXPECT_FALSE(image->ListResources(&entries, &error)) << c.what;
    EXPECT_NE(error.find("more often than"), std::string::npos)
        << c.what << ": " << error.substr(0, 200);
    Bytes data;
    EXPECT_FALSE(image->FindResource(PIPL, DESCRIPTOR_ID, 1033, &data, &error)) << c.what;
    // The lookup of a text type passes over numbered types without going down, so the first tree
    // just ends as not found. In the second it must read the shared name for the types it
    // compares, and so it meets the bound too.
    EXPECT_NE(error.find(c.find_message), std::string::npos)
        << c.what << ": " << error.substr(0, 200);
  }
}

// The same for the name tables of exports and imports: every entry pointing
// at one long name must not make the reader copy it thousands of times.
TEST(PeImage, NameListsThatRepeatOneNameAreBounded) {
  // 3000 entries that all name one text of 4000 characters would copy 12 MB out of a far smaller
  // file.
  constexpr size_t N = 3000;
  const std::string long_name(4000, 'x');
  pe_fixture::Spec spec;
  spec.exports.assign(N, "f");
  spec.exports[0] = long_name;
  spec.imports.assign(N, "k.dll");
  spec.imports[0] = long_name;
  const pe_fixture::File file = pe_fixture::Build(spec);
  Bytes bytes = file.bytes;
  const pe_fixture::Layout& layout = file.layout;
  const uint32_t export_name = pe_fixture::Get32(bytes, layout.export_names);
  const uint32_t import_name = pe_fixture::Get32(bytes, layout.import_descriptors + 12);
  // Starts at 1 because entry 0 already points at the long name. Export names are a table of
  // 4-byte addresses; import entries take 20 bytes with the name's address at 12.
  for (size_t i = 1; i < N; ++i) {
    Put32(bytes, layout.export_names + 4 * i, export_name);
    Put32(bytes, layout.import_descriptors + 20 * i + 12, import_name);
  }
  const auto image = Parse(bytes);
  ASSERT_TRUE(image);
  std::string error;
  vhost::ExportTable exports;
  EXPECT_FALSE(image->Exports(&exports, &error));
  EXPECT_NE(error.find("more often than"), std::string::npos) << error;
  std::vector<std::string> imports;
  EXPECT_FALSE(image->ImportedLibraries(&imports, &error));
  EXPECT_NE(error.find("more often than"), std::string::npos) << error;
}

// A file of many sections whose name lists share their names: every lookup
// finds its section among thousands, and a name that runs across sections
// lying one after the other in memory (but not in the file) reads whole.
TEST(PeImage, ManySectionsAndSharedNamesReadAsTheLoaderSeesThem) {
  // Sharing on this scale must still be accepted, so the bound on repeated reads may not be set so
  // tight that it refuses this file.
  constexpr size_t NAMES = 10000;
  const std::string shared(100, 's');
  pe_fixture::Spec spec = LibrarySpec();
  spec.extra_sections = 16000;
  spec.exports.assign(NAMES, shared);
  spec.exports[0] = "MainEntry";
  spec.imports.assign(1000, "KERNEL32.dll");
  pe_fixture::File file = pe_fixture::Build(spec);
  Bytes& bytes = file.bytes;
  const pe_fixture::Layout& layout = file.layout;
  // Every export after the first names the same text, and the last one a
  // text spread over five of the small sections.
  const uint32_t shared_rva = pe_fixture::Get32(bytes, layout.export_names + 4);
  for (size_t i = 2; i < NAMES; ++i) Put32(bytes, layout.export_names + 4 * i, shared_rva);
  const std::string across = "Spread_over_five_sections_of_8_bytes";
  // The text starts 26 bytes into the small sections. Its 36 characters and closing zero fill
  // bytes 26 to 62, which lie in sections 3 to 7.
  const uint32_t across_rva = layout.extra_rva + 3 * pe_fixture::EXTRA_SECTION_SIZE + 2;
  // Runs one past the text to write its closing zero. Each byte's file offset is looked up by
  // itself, since neighbours in memory may be far apart in the file.
  for (size_t i = 0; i <= across.size(); ++i) {
    bytes[pe_fixture::ExtraOffset(spec, layout, across_rva + uint32_t(i))] =
        i < across.size() ? uint8_t(across[i]) : 0;
  }
  Put32(bytes, layout.export_names + 4 * (NAMES - 1), across_rva);

  const auto image = Parse(bytes);
  ASSERT_TRUE(image);
  std::string error;
  vhost::ExportTable exports;
  ASSERT_TRUE(image->Exports(&exports, &error)) << error;
  ASSERT_EQ(exports.names.size(), NAMES);
  EXPECT_EQ(exports.names[0], "MainEntry");
  EXPECT_EQ(exports.names[1], shared);
  EXPECT_EQ(exports.names[NAMES - 2], shared);
  // Reading on in file order at the end of a small section would give other bytes, as the file
  // holds those sections in reverse.
  EXPECT_EQ(exports.names[NAMES - 1], across);
  std::vector<std::string> imports;
  ASSERT_TRUE(image->ImportedLibraries(&imports, &error)) << error;
  EXPECT_EQ(imports, std::vector<std::string>(1000, "KERNEL32.dll"));
  EXPECT_EQ(ReadEverything(bytes), "");

  // The same name cut short by a section that is missing from memory.
  Put32(bytes, layout.section_table + 40 * 5 + 16, 0);
  // Section 5 covers bytes 40 to 47, the middle of the text. Parse still accepts the file; the
  // failure comes when the last name, number 9999, is read.
  const auto gap = Parse(bytes);
  ASSERT_TRUE(gap);
  EXPECT_FALSE(gap->Exports(&exports, &error));
  EXPECT_NE(error.find("export name 9999 is unreadable"), std::string::npos) << error;
}

// Two sections claiming the same addresses would give one address two
// meanings; the loader refuses such a file, and so does the reader.
TEST(PeImage, SectionsThatOverlapInMemoryAreRefused) {
  pe_fixture::Spec spec = LibrarySpec();
  spec.extra_sections = 3;
  const pe_fixture::File file = pe_fixture::Build(spec);
  ASSERT_EQ(ReadEverything(file.bytes), "");
  Bytes bytes = file.bytes;
  // The first small section grows over the second.
  Put32(bytes, file.layout.section_table + 8, 2 * pe_fixture::EXTRA_SECTION_SIZE);
  // With 16 bytes in place of 8, section 0 covers the whole of section 1, which starts at byte 8.
  Put32(bytes, file.layout.section_table + 16, 2 * pe_fixture::EXTRA_SECTION_SIZE);
  std::string error;
  EXPECT_FALSE(PeImage::Parse(bytes, &error));
  EXPECT_EQ(error, "sections 0 and 1 overlap in memory");
}

}  // namespace
