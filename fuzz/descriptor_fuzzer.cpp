// Our host's reader of Windows library files and of the descriptor resource,
// fed any bytes: as a whole library file (headers, sections, resource tree,
// exports, imports, then the descriptor found in it) and as the bytes of a
// descriptor resource alone. Malformed input must give an error, never a
// read outside the bytes; what is read must describe itself without fault.
// The reader is linear in the file: an input that takes more than 100 ms of
// this thread's processor time is a finding.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host/descriptor.h"
#include "host/pe_image.h"

namespace {

// Processor time, not wall time, so that a busy machine cannot make an
// input look slow.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

constexpr double SLOW_INPUT_SECONDS = 0.1;
// Lookups checked against the listing: each is linear in the file, so a
// fixed number of them keeps the whole input linear.
constexpr size_t CHECKED_LOOKUPS = 32;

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

void Read(const uint8_t* data, size_t size) {
  Describe(data, size);

  std::string error;
  auto image = vhost::PeImage::Parse(std::vector<uint8_t>(data, data + size), &error);
  if (!image) return;
  std::vector<vhost::ResourceEntry> entries;
  if (image->ListResources(&entries, &error)) {
    // A damaged tree may list one key twice; the lookup then answers with
    // one of them, so only unique keys can be held to their listed size.
    std::map<std::string, int> seen;
    auto key = [](const vhost::ResourceEntry& e) {
      return e.type.ToString() + "/" + e.name.ToString() + "/" + std::to_string(e.language);
    };
    for (const vhost::ResourceEntry& e : entries) ++seen[key(e)];
    const size_t step = entries.size() / CHECKED_LOOKUPS + 1;
    for (size_t i = 0; i < entries.size(); i += step) {
      const vhost::ResourceEntry& e = entries[i];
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
  if (vhost::FindDescriptor(*image, &pipl, &error)) Describe(pipl.data(), pipl.size());
  vhost::ExportTable exports;
  (void)image->Exports(&exports, &error);
  std::vector<std::string> imports;
  (void)image->ImportedLibraries(&imports, &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const double start = ThreadSeconds();
  Read(data, size);
  const double spent = ThreadSeconds() - start;
  if (spent > SLOW_INPUT_SECONDS) {
    std::fprintf(stderr, "\n==== finding: %zu bytes read in %.0f ms\n", size, spent * 1e3);
    std::abort();
  }
  return 0;
}
