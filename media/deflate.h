// libdeflate's compressor, freed with its owner: the PNG and EXR writers'
// one handle type.
#pragma once

#include <libdeflate.h>

#include <memory>

namespace vcli {

struct DeflateCompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using DeflateCompressor = std::unique_ptr<libdeflate_compressor, DeflateCompressorFree>;

}  // namespace vcli
