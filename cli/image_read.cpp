/*
 * Reads image files into straight RGBA. ReadImage asks the library to leave alpha as stored,
 * settles the alpha channel and sample type from the header, reads the raw samples, spreads them
 * to four channels with ToRgba and finally divides out premultiplied alpha. The result is built in
 * a local image and moved to the caller only on success, so a failed read leaves the caller's
 * image untouched. Errors come back as text, with OiioError supplying the library's part.
 */
#include "cli/image_read.h"

#include <OpenImageIO/imageio.h>

#include <filesystem>

namespace vcli {
namespace {

namespace fs = std::filesystem;
OIIO_NAMESPACE_USING

// Whether the file's colour is premultiplied by its alpha. EXR always is; a
// TIFF is when it marks its alpha as associated, which OpenImageIO reports by
// leaving out the unassociated mark we asked it to keep.
bool StoredPremultiplied(const ImageSpec& spec, const std::string& format) {
  // Goes by the alpha channel the header declares, not by one ReadImage infers from the channel
  // count.
  if (spec.alpha_channel < 0) return false;
  if (format == "openexr") return true;
  if (format == "tiff") return spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
  return false;
}

// Samples are interleaved, so pixel p starts at p * nch. opaque is full scale for T: 255, 65535 or
// 1.0.
template <typename T>
void ToRgba(const std::vector<T>& in, int nch, int alpha, std::vector<T>& out, T opaque) {
  const size_t n = in.size() / static_cast<size_t>(nch);
  out.assign(n * 4, T{});
  for (size_t p = 0; p < n; ++p) {
    const T* s = &in[p * nch];
    T* d = &out[p * 4];
    // With one or two channels the first is grey. Channels past the third are dropped, except the
    // one chosen as alpha.
    if (nch >= 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    } else {
      d[0] = d[1] = d[2] = s[0];
    }
    d[3] = alpha >= 0 ? s[alpha] : opaque;
  }
}

}  // namespace

std::string OiioError(const std::string& fallback) {
  // Fetching the library's global message also clears it, so a second call would not see it again.
  std::string e = OIIO::geterror();
  if (e.empty()) return fallback;
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

bool ReadImageInfo(const std::string& path, ImageInfo* info, std::string* error) {
  std::error_code ec;
  // Checked before opening, so that a missing path or a folder gets a clearer message than the
  // library's.
  if (!fs::is_regular_file(path, ec)) {
    *error = fs::exists(path, ec) ? path + " is not a file" : path + " does not exist";
    return false;
  }
  auto in = ImageInput::open(path);
  if (!in) {
    *error = "cannot read " + path + ": " + OiioError("not an image file");
    return false;
  }
  info->width = in->spec().width;
  info->height = in->spec().height;
  info->format = in->format_name();
  in->close();
  if (info->width <= 0 || info->height <= 0) {
    *error = path + " has no pixels";
    return false;
  }
  return true;
}

bool ReadImage(const std::string& path, Image* image, std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = fs::exists(path, ec) ? path + " is not a file" : path + " does not exist";
    return false;
  }
  ImageSpec config;
  // Keep straight colour as stored; OpenImageIO would premultiply it otherwise.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = ImageInput::open(path, &config);
  if (!in) {
    *error = "cannot read " + path + ": " + OiioError("not an image file");
    return false;
  }
  const ImageSpec spec = in->spec();
  const std::string format = in->format_name();
  const int nch = spec.nchannels;
  // A depth above 1 is a volume, which the flat width by height buffer cannot hold.
  if (spec.width <= 0 || spec.height <= 0 || nch <= 0 || spec.depth > 1) {
    *error = path + " is not a flat image with pixels";
    return false;
  }
  int alpha = spec.alpha_channel;
  // Without a declared alpha, two channels are read as grey and alpha, and with four or more the
  // fourth is alpha. One or three channels stay opaque.
  if (alpha < 0 && (nch == 2 || nch >= 4)) alpha = nch == 2 ? 1 : 3;
  if (alpha >= nch) alpha = -1;
  const bool premultiplied = StoredPremultiplied(spec, format);
  const TypeDesc::BASETYPE base = static_cast<TypeDesc::BASETYPE>(spec.format.basetype);
  SampleType type = SampleType::kF32;
  // Premultiplied integer files are read as float instead, because dividing by alpha gives
  // fractions that whole numbers would round. Every other base type is read as float too.
  if (!premultiplied && (base == TypeDesc::UINT8 || base == TypeDesc::INT8)) {
    type = SampleType::kU8;
  } else if (!premultiplied && (base == TypeDesc::UINT16 || base == TypeDesc::INT16)) {
    type = SampleType::kU16;
  }
  // Each factor is widened before multiplying, so a large image does not overflow int.
  const size_t count =
      static_cast<size_t>(spec.width) * static_cast<size_t>(spec.height) * static_cast<size_t>(nch);
  Image out;
  out.width = spec.width;
  out.height = spec.height;
  out.type = type;
  bool ok = false;
  if (type == SampleType::kU8) {
    std::vector<uint8_t> raw(count);
    // The arguments are subimage 0, mip level 0 and channels 0 up to nch.
    ok = in->read_image(0, 0, 0, nch, TypeDesc::UINT8, raw.data());
    if (ok) ToRgba<uint8_t>(raw, nch, alpha, out.u8, 255);
  } else if (type == SampleType::kU16) {
    std::vector<uint16_t> raw(count);
    ok = in->read_image(0, 0, 0, nch, TypeDesc::UINT16, raw.data());
    if (ok) ToRgba<uint16_t>(raw, nch, alpha, out.u16, 65535);
  } else {
    std::vector<float> raw(count);
    ok = in->read_image(0, 0, 0, nch, TypeDesc::FLOAT, raw.data());
    if (ok) ToRgba<float>(raw, nch, alpha, out.f32, 1.0f);
    if (ok && premultiplied) {
      for (size_t i = 0; i < out.f32.size(); i += 4) {
        const float a = out.f32[i + 3];
        // Where alpha is zero there is nothing to divide by, so the stored colour is kept.
        if (a != 0.0f) {
          // A stored 0.25 at alpha 0.5 becomes 0.5, undoing the premultiplication.
          out.f32[i + 0] /= a;
          out.f32[i + 1] /= a;
          out.f32[i + 2] /= a;
        }
      }
    }
  }
  // The reader's own message is only the fallback here; the global one is preferred when there is
  // one.
  if (!ok) {
    *error = "cannot read the pixels of " + path + ": " + OiioError(in->geterror());
    return false;
  }
  in->close();
  *image = std::move(out);
  return true;
}

}  // namespace vcli
