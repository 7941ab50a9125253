// A layer for the reliability tests: a partly transparent pattern that moves
// with time, in every depth, with chosen checkouts coming back without pixels.
// It keeps no state that a render changes, so several frames may draw from
// one layer on several threads at once.
#pragma once

#include <cstdint>
#include <set>

#include "host/host.h"
#include "host/world.h"

namespace reliability {

class PatternLayer : public vhost::LayerSource {
 public:
  PatternLayer(int32_t width, int32_t height) : width_(width), height_(height) {}

  // Checkout ids whose pixels the host does not hand over.
  std::set<int32_t> no_pixels;

  PF_LRect Bounds(const vhost::SampleRequest& request) override {
    // One column per 50 units, one row per 120: samples overlap, but not
    // exactly, so every one of them changes the result.
    const int32_t left = FloorDiv(request.what_time, 50) % 7;
    const int32_t top = FloorDiv(request.what_time, 120) % 5;
    return PF_LRect{left, top, left + width_, top + height_};
  }

  bool Render(const vhost::SampleRequest& request, vhost::World& into) override {
    if (no_pixels.count(request.checkout_id)) return false;
    const uint32_t t = static_cast<uint32_t>(request.what_time);
    for (int32_t y = 0; y < into.height(); ++y) {
      for (int32_t x = 0; x < into.width(); ++x) {
        const uint32_t h = Hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y), t);
        // A quarter of the pixels transparent, the rest of any alpha.
        const uint32_t alpha = (h & 3) == 0 ? 0 : (h >> 2) & 0xFF;
        const uint32_t red = (h >> 10) & 0xFF, green = (h >> 18) & 0xFF, blue = (h >> 24) & 0xFF;
        switch (into.depth()) {
          case vhost::Depth::k8:
            into.at<PF_Pixel>(x, y) =
                PF_Pixel{static_cast<uint8_t>(alpha), static_cast<uint8_t>(red),
                         static_cast<uint8_t>(green), static_cast<uint8_t>(blue)};
            break;
          case vhost::Depth::k16:
            into.at<PF_Pixel16>(x, y) =
                PF_Pixel16{Scale16(alpha), Scale16(red), Scale16(green), Scale16(blue)};
            break;
          case vhost::Depth::k32:
            into.at<PF_PixelFloat>(x, y) =
                PF_PixelFloat{alpha / 255.0f, red / 255.0f, green / 255.0f, blue / 255.0f};
            break;
        }
      }
    }
    return true;
  }

 private:
  static int32_t FloorDiv(int32_t a, int32_t b) {
    const int32_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
  }
  static uint16_t Scale16(uint32_t v) { return static_cast<uint16_t>(v * 32768u / 255u); }
  static uint32_t Hash(uint32_t x, uint32_t y, uint32_t t) {
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ t * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
  }

  int32_t width_, height_;
};

}  // namespace reliability
