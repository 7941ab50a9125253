// The descriptor decoder on the compiled descriptor, cut short and damaged,
// and the lookup of the descriptor in a library file by the type, id and
// language the host uses.

#include "host/descriptor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/pe_image.h"
#include "resources/descriptor.h"
#include "tests/host/pe_fixture.h"

namespace {

namespace fmt = veffect::descriptor;
using pe_fixture::Bytes;
using pe_fixture::Put16;
using pe_fixture::Put32;
using vhost::ResourceKey;

// Gives each test its own copy of the compiled descriptor, which it can parse whole, cut short or
// damage at fixed offsets. ParseDescriptor is checked first on those bytes in memory. The library
// tests then wrap the same bytes in a built library file, read them back with
// ReadLibraryDescriptor and parse the result. Failures are checked by their message as well as by
// the return value.
Bytes DescriptorBytes() {
  return Bytes(veffect::descriptor::DESCRIPTOR_BYTES.begin(),
               veffect::descriptor::DESCRIPTOR_BYTES.end());
}

TEST(Descriptor, ParsesToGlobalSetupValues) {
  const Bytes bytes = DescriptorBytes();
  vhost::Descriptor d;
  std::string error;
  ASSERT_TRUE(vhost::ParseDescriptor(bytes.data(), bytes.size(), &d, &error)) << error;
  EXPECT_EQ(vhost::FourCCText(d.kind), "eFKT");
  EXPECT_EQ(d.name, "Velltrace");
  EXPECT_EQ(d.match_name, "Velltrace");
  EXPECT_EQ(d.category, "$$$/AE/Effect/Category/Time=Time");
  EXPECT_EQ(d.entry_point_win64, "MainEntry");
  EXPECT_EQ(d.descriptor_version_major, 2);
  EXPECT_EQ(d.descriptor_version_minor, 0);
  EXPECT_EQ(d.interface_version_major, 13);
  EXPECT_EQ(d.interface_version_minor, 0);
  EXPECT_EQ(d.version, 0x000C8600u);
  EXPECT_EQ(d.info_flags, 0);
  EXPECT_EQ(d.out_flags, 0x06080002u);
  EXPECT_EQ(d.out_flags2, 0x08021400u);
  // The twelve records end at this offset. The case with one property too many relies on it, since
  // its thirteenth record would start at 306.
  EXPECT_EQ(d.used_size, 306u);

  const char* order[] = {"kind", "name", "catg", "8664", "ePVR", "eSVR",
                         "eVER", "eINF", "eGLO", "eGL2", "eMNA", "aeFL"};
  // An ASSERT, because the loop below indexes twelve entries and must not run on a shorter list.
  ASSERT_EQ(d.properties.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(vhost::FourCCText(d.properties[i].key), order[i]);
    EXPECT_EQ(vhost::FourCCText(d.properties[i].vendor), "8BIM");
    EXPECT_EQ(d.properties[i].id, 0u);
  }
}

TEST(Descriptor, EveryTruncationIsAnError) {
  const Bytes bytes = DescriptorBytes();
  // Cuts at every length from 0 to one byte short of the whole. Some fall exactly between records:
  // at 286 eleven records are complete, and only the count of twelve shows that one is missing.
  for (size_t n = 0; n < bytes.size(); ++n) {
    const Bytes cut(bytes.begin(), bytes.begin() + n);
    vhost::Descriptor d;
    std::string error;
    EXPECT_FALSE(vhost::ParseDescriptor(cut.data(), cut.size(), &d, &error)) << "cut at " << n;
    EXPECT_FALSE(error.empty());
  }
}

TEST(Descriptor, MalformedValuesGiveAClearError) {
  // The edits rely on the layout of the compiled descriptor: version at 0, count at 6, first
  // record at 10. In each record the length sits 12 bytes in and the value 16 bytes in, so the
  // name record at 30 has its length at 42 and its value at 46. That value is 12 bytes including
  // its length prefix, so a prefix of 12 asks for one byte too many. If a text in the descriptor
  // changes length, the later offsets 110, 178 and 198 must be worked out again.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> apply;
    const char* message;
  } cases[] = {
      {"format version", [](Bytes& b) { Put16(b, 0, 2); }, "format version 2"},
      {"one property too many", [](Bytes& b) { Put32(b, 6, 13); }, "property 13 at offset 306"},
      {"count near 4 billion", [](Bytes& b) { Put32(b, 6, 0xFFFFFFFFu); }, "runs past the end"},
      {"length near 4 GiB", [](Bytes& b) { Put32(b, 30 + 12, 0xFFFFFFFFu); }, "'name', length"},
      {"name prefix longer than the value", [](Bytes& b) { b[30 + 16] = 12; },
       "'name', length 12) has a malformed value"},
      {"entry point without its terminator",
       [](Bytes& b) {
         // "MainEntry" takes 9 of the 12 bytes and zeros fill the rest. Overwriting all 12 leaves
         // no terminator inside the value.
         for (size_t i = 0; i < 12; ++i) b[110 + 16 + i] = 'x';
       },
       "'8664', length 12) has a malformed value"},
      {"information word of 4 bytes", [](Bytes& b) { Put32(b, 198 + 12, 4); },
       "'eINF', length 4) has a malformed value"},
      {"version of 8 bytes", [](Bytes& b) { Put32(b, 178 + 12, 8); },
       "'eVER', length 8) has a malformed value"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that damage does not add up.
    Bytes bytes = DescriptorBytes();
    c.apply(bytes);
    vhost::Descriptor d;
    std::string error;
    EXPECT_FALSE(vhost::ParseDescriptor(bytes.data(), bytes.size(), &d, &error)) << c.what;
    // Only part of the message is compared, and the full text is printed on a mismatch.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

TEST(Descriptor, OtherVendorsAreListedButNotDecoded) {
  Bytes bytes = DescriptorBytes();
  Put32(bytes, 30, 0x41424344);  // the name record's vendor
  vhost::Descriptor d;
  std::string error;
  ASSERT_TRUE(vhost::ParseDescriptor(bytes.data(), bytes.size(), &d, &error)) << error;
  // The name stays empty because its record was not decoded. The match name comes from a record of
  // its own, and the skipped record still counts among the twelve.
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.match_name, "Velltrace");
  EXPECT_EQ(d.properties.size(), 12u);
}

// ---- Finding it in a library -------------------------------------------------

// The library holds decoys beside the descriptor: the same id in another
// language, another id, and the id under a numeric type.
pe_fixture::Spec LibraryWithDescriptor(const Bytes& descriptor) {
  const ResourceKey type = ResourceKey::Name(fmt::RESOURCE_TYPE);
  pe_fixture::Spec spec;
  // The real descriptor must stay last, because the test for missing resources removes it with
  // pop_back. Each decoy differs from it in exactly one of type, id and language, so a lookup that
  // ignores one of them can be caught by the wrong bytes.
  spec.resources = {
      {type, ResourceKey::Id(fmt::RESOURCE_ID), 1031, Bytes{9, 9}},
      {type, ResourceKey::Id(fmt::RESOURCE_ID + 1), fmt::RESOURCE_LANGUAGE, Bytes{8}},
      {ResourceKey::Id(10), ResourceKey::Id(fmt::RESOURCE_ID), fmt::RESOURCE_LANGUAGE, Bytes{7}},
      {type, ResourceKey::Id(fmt::RESOURCE_ID), fmt::RESOURCE_LANGUAGE, descriptor},
  };
  return spec;
}

std::string WriteFile(const std::string& name, const Bytes& bytes) {
  // The name is appended directly, as TempDir() ends with a separator.
  const std::string path = ::testing::TempDir() + name;
  // Binary mode keeps newline bytes in the image unchanged. The stream closes on return, so
  // callers can open the path at once.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

TEST(LibraryDescriptor, FoundByTheHostsTypeIdAndLanguage) {
  const Bytes descriptor = DescriptorBytes();
  const std::string path = WriteFile("library_descriptor.aex",
                                     pe_fixture::Build(LibraryWithDescriptor(descriptor)).bytes);
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(vhost::ReadLibraryDescriptor(path, &bytes, &error)) << error;
  // Compares length as well as content, so padding after the resource must not be returned with
  // it.
  EXPECT_EQ(bytes, descriptor);
  vhost::Descriptor d;
  ASSERT_TRUE(vhost::ParseDescriptor(bytes.data(), bytes.size(), &d, &error)) << error;
  EXPECT_EQ(d.entry_point_win64, "MainEntry");
}

TEST(LibraryDescriptor, AbsentOrUnreadableIsAnErrorNamingWhy) {
  pe_fixture::Spec other_language = LibraryWithDescriptor(DescriptorBytes());
  // Removes the real descriptor and leaves the decoys. Type and id are still found through the
  // 1031 entry, so the lookup fails at the language, as the expected message says.
  other_language.resources.pop_back();
  // The files are written while this table is initialised, so they exist before the loop starts.
  const struct Case {
    const char* what;
    std::string path;
    const char* message;
  } cases[] = {
      {"no file", ::testing::TempDir() + "no_such_library.aex", "cannot open "},
      {"not a library", WriteFile("not_a_library.aex", Bytes(100, 'x')), "no MZ signature"},
      {"only decoys", WriteFile("decoys.aex", pe_fixture::Build(other_language).bytes),
       "no resource of language 1033 (type \"PIPL\", name 16000, language 1033)"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(vhost::ReadLibraryDescriptor(c.path, &bytes, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
