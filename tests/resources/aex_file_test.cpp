// The built Windows library, read as the host reads it: exactly one export,
// MainEntry, only system libraries imported, and exactly the descriptor and
// the manifest as resources, the descriptor byte for byte as compiled.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "host/descriptor.h"
#include "host/pe_image.h"
#include "resources/descriptor.h"

namespace {

namespace fmt = veffect::descriptor;
using vhost::ResourceKey;

// EXPECT_TRUE only records a failure and lets the helper go on, because a fatal ASSERT cannot be
// used in a function that returns a value. On failure the pointer comes back null, so each caller
// asserts it before the first use.
std::unique_ptr<vhost::PeImage> LoadLibraryFile() {
  std::string error;
  auto image = vhost::PeImage::Load(VELLTRACE_AEX_PATH, &error);
  EXPECT_TRUE(image) << error;
  return image;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// and a plain char above 0x7F can be negative.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Libraries that every 64-bit Windows has.
bool IsSystemLibrary(const std::string& name) {
  // Import tables spell library names in varying case, so the name is lowered first and the
  // entries of SYSTEM must stay in lower case to match.
  const std::string n = Lower(name);
  static const char* const SYSTEM[] = {"kernel32.dll", "msvcrt.dll",   "ucrtbase.dll",
                                       "user32.dll",   "advapi32.dll", "ntdll.dll"};
  for (const char* s : SYSTEM) {
    if (n == s) return true;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // accepts the whole family of API set names, such as "api-ms-win-crt-heap-l1-1-0.dll", whatever
  // their ending.
  return n.rfind("api-ms-win-", 0) == 0;
}

TEST(AexFile, IsA64BitWindowsLibrary) {
  const auto image = LoadLibraryFile();
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->is_pe32_plus());
  EXPECT_TRUE(image->is_dll());
  EXPECT_EQ(image->machine(), 0x8664);  // x86-64
}

TEST(AexFile, ExportsOnlyMainEntryUndecorated) {
  const auto image = LoadLibraryFile();
  ASSERT_TRUE(image);
  vhost::ExportTable exports;
  std::string error;
  ASSERT_TRUE(image->Exports(&exports, &error)) << error;
  // The count is checked besides the names because an export table can hold functions reachable by
  // ordinal only, which would not show up among the names.
  EXPECT_EQ(exports.function_count, 1u);
  EXPECT_EQ(exports.names, std::vector<std::string>{veffect::ENTRY_NAME});
  // A literal, so it does not follow VELLTRACE_AEX_PATH: renaming the built file alone does not
  // change what is expected here.
  EXPECT_EQ(exports.library_name, "Mirevo.aex");
}

TEST(AexFile, ImportsOnlySystemLibraries) {
  const auto image = LoadLibraryFile();
  ASSERT_TRUE(image);
  std::vector<std::string> imports;
  std::string error;
  ASSERT_TRUE(image->ImportedLibraries(&imports, &error)) << error;
  // Without this check an empty list would pass, since the loop below would have nothing to test.
  EXPECT_FALSE(imports.empty());
  for (const std::string& name : imports) {
    EXPECT_TRUE(IsSystemLibrary(name)) << name << " is not part of Windows";
  }
}

TEST(AexFile, CarriesExactlyTheDescriptorAndTheManifest) {
  const auto image = LoadLibraryFile();
  ASSERT_TRUE(image);
  std::vector<vhost::ResourceEntry> entries;
  std::string error;
  ASSERT_TRUE(image->ListResources(&entries, &error)) << error;
  std::vector<std::string> listed;
  for (const auto& e : entries) {
    // Each resource becomes one string of type, name and language, so that a mismatch prints
    // readably. A textual type keeps its quotes, which tells "PIPL" apart from a numeric type such
    // as 24.
    listed.push_back(e.type.ToString() + "/" + e.name.ToString() + "/" +
                     std::to_string(e.language));
  }
  // The whole list is compared, order included: an extra, missing or moved resource fails, as does
  // the same resource under another language.
  EXPECT_EQ(listed, (std::vector<std::string>{"\"PIPL\"/16000/1033", "24/2/1033"}));

  std::vector<uint8_t> descriptor;
  ASSERT_TRUE(image->FindResource(ResourceKey::Name(fmt::RESOURCE_TYPE),
                                  ResourceKey::Id(fmt::RESOURCE_ID), fmt::RESOURCE_LANGUAGE,
                                  &descriptor, &error))
      << error;
  // This shows only that the linked resource equals the compiled constant. Whether those bytes are
  // right is the business of descriptor_test.cpp.
  EXPECT_EQ(descriptor,
            std::vector<uint8_t>(fmt::DESCRIPTOR_BYTES.begin(), fmt::DESCRIPTOR_BYTES.end()));
  vhost::Descriptor parsed;
  ASSERT_TRUE(vhost::ParseDescriptor(descriptor.data(), descriptor.size(), &parsed, &error))
      << error;
  // The descriptor must name the same symbol that ExportsOnlyMainEntryUndecorated finds in the
  // export table, or the host would look up a function that is not there.
  EXPECT_EQ(parsed.entry_point_win64, veffect::ENTRY_NAME);

  std::vector<uint8_t> manifest;
  ASSERT_TRUE(image->FindResource(ResourceKey::Id(fmt::MANIFEST_TYPE),
                                  ResourceKey::Id(fmt::MANIFEST_ID), fmt::MANIFEST_LANGUAGE,
                                  &manifest, &error))
      << error;
  // Binary mode keeps line endings as they are for the byte comparison. A file that cannot be
  // opened gives an empty vector, which no manifest with content equals.
  std::ifstream in(VELLTRACE_MANIFEST_PATH, std::ios::binary);
  const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
  EXPECT_EQ(manifest, expected);
  const std::string text(manifest.begin(), manifest.end());
  // Equality with the source file would accept whatever that file says, so these two settings are
  // pinned by their text as well.
  EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(text.find("uiAccess=\"false\""), std::string::npos);
}

#ifdef VELLTRACE_OBJDUMP
// mingw's own tool reads the same tables as our reader.
std::vector<std::string> ObjdumpLines(const std::string& prefix) {
  // The quotes keep a path with spaces in one piece, and the tool's error output is dropped. If
  // the tool cannot run, the result is simply an empty list, which then differs from what our
  // reader found.
  const std::string command =
      std::string(VELLTRACE_OBJDUMP) + " -p '" + VELLTRACE_AEX_PATH + "' 2>/dev/null";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return lines;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    line.erase(0, line.find_first_not_of(" \t"));
    // For a line of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole line is erased.
    line.erase(line.find_last_not_of(" \t\r\n") + 1);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  pclose(pipe);
  return lines;
}

TEST(AexFile, ObjdumpSeesTheSameImportsAndExports) {
  const auto image = LoadLibraryFile();
  ASSERT_TRUE(image);
  std::vector<std::string> imports;
  std::string error;
  ASSERT_TRUE(image->ImportedLibraries(&imports, &error)) << error;
  // The lists are compared as they stand, so our reader has to keep the table's order and the
  // letter case of the names.
  EXPECT_EQ(ObjdumpLines("DLL Name: "), imports);

  vhost::ExportTable exports;
  ASSERT_TRUE(image->Exports(&exports, &error)) << error;
  // Name pointer rows read "[   0] MainEntry".
  const std::regex row(R"(^\s*\d+\] (\S+)$)");
  // ObjdumpLines has already cut the leading "[", so a row arrives as "   0] MainEntry" and the
  // group captures "MainEntry". Other bracketed rows with several words after the "]" fail the
  // full match and are skipped.
  std::vector<std::string> named;
  for (const std::string& line : ObjdumpLines("[")) {
    std::smatch m;
    if (std::regex_match(line, m, row)) named.push_back(m[1]);
  }
  EXPECT_EQ(named, exports.names);
}
#endif

}  // namespace
