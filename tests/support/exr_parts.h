// Multi-part EXR files for the tests, written by OpenImageIO part by part.
#pragma once

#include <OpenImageIO/imageio.h>

#include <string>
#include <vector>

namespace vcli_test {

// A part of float channels named `channels` over the data window (x, y,
// width, height) of a display window full_width x full_height at 0, 0;
// named `name` unless that is empty.
inline OIIO::ImageSpec TestPartSpec(const std::string& name, int x, int y, int width, int height,
                                    int full_width, int full_height,
                                    const std::vector<std::string>& channels) {
  OIIO::ImageSpec spec(width, height, static_cast<int>(channels.size()), OIIO::TypeDesc::FLOAT);
  spec.channelnames = channels;
  spec.x = x;
  spec.y = y;
  spec.full_width = full_width;
  spec.full_height = full_height;
  if (!name.empty()) spec.attribute("name", name);
  return spec;
}

// Writes part i of `specs` from data[i], samples of `type` (TypeUnknown:
// each channel in its own format).
inline bool WriteTestParts(const std::string& path, const std::vector<OIIO::ImageSpec>& specs,
                           const std::vector<const void*>& data, OIIO::TypeDesc type) {
  auto out = OIIO::ImageOutput::create(path);
  bool ok = out && out->open(path, static_cast<int>(specs.size()), specs.data());
  for (size_t i = 0; ok && i < specs.size(); ++i) {
    ok = (i == 0 || out->open(path, specs[i], OIIO::ImageOutput::AppendSubimage)) &&
         out->write_image(type, data[i]);
  }
  return out && out->close() && ok;
}

}  // namespace vcli_test
