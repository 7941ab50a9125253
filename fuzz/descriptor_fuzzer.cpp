// Our host's reader of Windows library files and of the descriptor resource,
// fed any bytes: as a whole library file (headers, sections, resource tree,
// exports, imports, then the descriptor found in it) and as the bytes of a
// descriptor resource alone. Malformed input must give an error, never a
// read outside the bytes; what is read must describe itself without fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host/pe_resources.h"
#include "resources/descriptor_format.h"

namespace {

void Describe(const uint8_t* data, size_t size) {
  vhost::Descriptor descriptor;
  std::string error;
  if (!vhost::ParseDescriptor(data, size, &descriptor, &error)) return;
  if (descriptor.used_size > size) {
    std::fprintf(stderr, "descriptor claims %zu bytes of %zu\n", descriptor.used_size, size);
    std::abort();
  }
  for (const vhost::DescriptorProperty& p : descriptor.properties) {
    if (p.offset >= size) {
      std::fprintf(stderr, "property at %zu of %zu bytes\n", p.offset, size);
      std::abort();
    }
  }
  (void)vhost::DescribeDescriptor(descriptor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fmt = velltrace::descriptor;
  Describe(data, size);

  std::string error;
  auto image = vhost::PeImage::Parse(std::vector<uint8_t>(data, data + size), &error);
  if (!image) return 0;
  std::vector<vhost::ResourceEntry> entries;
  if (image->ListResources(&entries, &error)) {
    // A damaged tree may list one key twice; the lookup then answers with
    // one of them, so only unique keys can be held to their listed size.
    std::map<std::string, int> seen;
    auto key = [](const vhost::ResourceEntry& e) {
      return e.type.ToString() + "/" + e.name.ToString() + "/" + std::to_string(e.language);
    };
    for (const vhost::ResourceEntry& e : entries) ++seen[key(e)];
    for (const vhost::ResourceEntry& e : entries) {
      std::vector<uint8_t> bytes;
      if (seen[key(e)] == 1 && image->FindResource(e.type, e.name, e.language, &bytes, &error) &&
          bytes.size() != e.size) {
        std::fprintf(stderr, "resource %s/%s: %zu bytes listed as %u\n", e.type.ToString().c_str(),
                     e.name.ToString().c_str(), bytes.size(), e.size);
        std::abort();
      }
    }
  }
  std::vector<uint8_t> pipl;
  if (image->FindResource(vhost::ResourceKey::Name(fmt::RESOURCE_TYPE),
                          vhost::ResourceKey::Id(fmt::RESOURCE_ID), fmt::RESOURCE_LANGUAGE, &pipl,
                          &error)) {
    Describe(pipl.data(), pipl.size());
  }
  vhost::ExportTable exports;
  (void)image->Exports(&exports, &error);
  std::vector<std::string> imports;
  (void)image->ImportedLibraries(&imports, &error);
  return 0;
}
