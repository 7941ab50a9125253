/*
 * Draws a moving, turning card with two circling discs as premultiplied RGBA floats. PoseAt turns
 * the time into positions, and DrawTestCard takes each sample point back into card units for
 * CardAt and lays the discs on top. Nothing is kept between calls, so rows can be drawn in
 * separate bands. Colours are added to the band, so it must start cleared, and calls at several
 * times whose weights sum to 1 give their average.
 */
#include "layers/test_card.h"

#include <algorithm>
#include <cmath>

namespace vcli {
namespace {

constexpr double PI = 3.14159265358979323846;
// The card's size in its own units; one unit is a pixel at 540 rows.
constexpr float HALF_W = 180, HALF_H = 110, CORNER = 22, BORDER = 5;
// A disc's inner edge runs at 235 - 20 = 215 units, beyond the card's half diagonal of about 211.
constexpr float ORBIT = 235, DISC = 20;
constexpr float REFERENCE_HEIGHT = 540;

struct Rgba {
  float r, g, b, a;  // premultiplied
};

Rgba Solid(float r, float g, float b, float a = 1) {
  return Rgba{r * a, g * a, b * a, a};
}

// Premultiplied colours need no division: the lower one is scaled by what the top lets through.
Rgba Over(const Rgba& top, const Rgba& under) {
  const float k = 1 - top.a;
  return Rgba{top.r + under.r * k, top.g + under.g * k, top.b + under.b * k, top.a + under.a * k};
}

// Three copies of one ramp, shifted against each other. At h = 0 the offsets 5, 3 and 1 give 0, 1
// and 1, which is cyan.
Rgba Hue(float h, float a) {
  const float x = h * 6;
  auto ch = [x](float offset) {
    float k = std::fmod(x + offset, 6.0f);
    return std::clamp(std::min(k, 4 - k), 0.0f, 1.0f);
  };
  return Solid(ch(5), ch(3), ch(1), a);
}

// The card in its own coordinates (u right, v down, centre 0).
Rgba CardAt(float u, float v) {
  const float qx = std::fabs(u) - (HALF_W - CORNER);
  const float qy = std::fabs(v) - (HALF_H - CORNER);
  const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  // Signed distance to the rounded outline, negative inside. At u = 180, v = 0, qx is 22 and qy is
  // -88, so the edge is 22 + 0 - 22 = 0.
  const float edge = outside + std::min(std::max(qx, qy), 0.0f) - CORNER;
  if (edge >= 0) return Rgba{0, 0, 0, 0};
  if (edge > -BORDER) return Solid(0.06f, 0.07f, 0.13f);
  const float rho = std::hypot(u, v);
  if (rho < 14) return Rgba{0, 0, 0, 0};  // a hole through the card
  // The ring and cross are tested before the stripes, so they lie over them.
  if (rho > 40 && rho < 52) return Solid(1.0f, 0.55f, 0.08f);
  if (rho <= 40 && (std::fabs(u) < 3 || std::fabs(v) < 3)) return Solid(0.97f, 0.97f, 0.97f);
  if (v < -35) {
    static const float bars[7][3] = {
        {0.92f, 0.92f, 0.92f}, {0.95f, 0.88f, 0.05f}, {0.05f, 0.85f, 0.92f}, {0.10f, 0.80f, 0.15f},
        {0.85f, 0.10f, 0.80f}, {0.90f, 0.10f, 0.10f}, {0.10f, 0.20f, 0.90f}};
    // The middle, u = 0, gives 3.5 and so bar 3.
    const int i = std::clamp(static_cast<int>((u + HALF_W) / (2 * HALF_W) * 7), 0, 6);
    return Solid(bars[i][0], bars[i][1], bars[i][2]);
  }
  if (v < 35) {
    const float s = std::clamp((u + HALF_W) / (2 * HALF_W), 0.0f, 1.0f);
    return Hue(s * 0.85f, 1.0f - 0.7f * s);  // fades towards the right: partly transparent
  }
  // Floor keeps cells equal across zero: -10 falls in cell -1 and 10 in cell 0, where truncation
  // would put both in 0.
  const int cell =
      (static_cast<int>(std::floor(u / 25)) + static_cast<int>(std::floor(v / 25))) & 1;
  return cell ? Solid(0.95f, 0.95f, 0.95f) : Solid(0.12f, 0.12f, 0.14f);
}

struct Pose {
  double cx, cy, cos_t, sin_t, unit;  // unit: pixels per card unit
  double disc_x[2], disc_y[2];
};

// Each term completes whole cycles in one second, so the motion repeats every second.
Pose PoseAt(double t, int width, int height) {
  Pose p;
  p.cx = width * (0.5 + 0.26 * std::sin(2 * PI * t));
  p.cy = height * (0.5 + 0.16 * std::sin(4 * PI * t));
  const double angle = 2 * PI * t + 0.35 * std::sin(2 * PI * t);
  p.cos_t = std::cos(angle);
  p.sin_t = std::sin(angle);
  p.unit =
      static_cast<float>(height) / REFERENCE_HEIGHT * (1.0 + 0.22 * std::sin(4 * PI * t + 0.8));
  for (int i = 0; i < 2; ++i) {
    const double phi = 4 * PI * t + i * PI;
    p.disc_x[i] = p.cx + ORBIT * p.unit * std::cos(phi);
    p.disc_y[i] = p.cy + ORBIT * p.unit * std::sin(phi);
  }
  return p;
}

}  // namespace

void DrawTestCard(double seconds, int width, int height, float weight, int y0, int y1,
                  float* band) {
  const Pose p = PoseAt(seconds, width, height);
  // Half the diagonal covers the card at any angle; two pixels are added as margin.
  const double card_reach = std::hypot(HALF_W, HALF_H) * p.unit + 2;
  const double disc_reach = DISC * p.unit + 2;
  const float disc_r2 = static_cast<float>(DISC * p.unit * DISC * p.unit);
  static const Rgba disc_colour[2] = {Solid(0.55f, 1.0f, 0.2f, 0.85f),
                                      Solid(1.0f, 0.25f, 0.7f, 0.85f)};
  // A rotated grid of four points per pixel.
  static const float sub[4][2] = {
      {0.375f, 0.125f}, {0.875f, 0.375f}, {0.625f, 0.875f}, {0.125f, 0.625f}};
  const float k = weight / 4;
  {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < width; ++x) {
        const bool near_card =
            std::fabs(x + 0.5 - p.cx) < card_reach && std::fabs(y + 0.5 - p.cy) < card_reach;
        bool near_disc[2];
        for (int i = 0; i < 2; ++i) {
          near_disc[i] = std::fabs(x + 0.5 - p.disc_x[i]) < disc_reach &&
                         std::fabs(y + 0.5 - p.disc_y[i]) < disc_reach;
        }
        if (!near_card && !near_disc[0] && !near_disc[1]) continue;
        Rgba sum{0, 0, 0, 0};
        for (const auto& s : sub) {
          const double dx = static_cast<float>(x) + s[0] - p.cx;
          const double dy = static_cast<float>(y) + s[1] - p.cy;
          Rgba c{0, 0, 0, 0};
          if (near_card) {
            // Turns the offset back by the card's angle and divides by its scale.
            const float u = static_cast<float>((dx * p.cos_t + dy * p.sin_t) / p.unit);
            const float v = static_cast<float>((-dx * p.sin_t + dy * p.cos_t) / p.unit);
            c = CardAt(u, v);
          }
          for (int i = 0; i < 2; ++i) {
            if (!near_disc[i]) continue;
            const float ex = static_cast<float>(static_cast<float>(x) + s[0] - p.disc_x[i]);
            const float ey = static_cast<float>(static_cast<float>(y) + s[1] - p.disc_y[i]);
            if (ex * ex + ey * ey < disc_r2) c = Over(disc_colour[i], c);
          }
          sum.r += c.r;
          sum.g += c.g;
          sum.b += c.b;
          sum.a += c.a;
        }
        // The band starts at row y0 and holds four floats per pixel.
        float* d = &band[(static_cast<size_t>(y - y0) * width + x) * 4];
        d[0] += sum.r * k;
        d[1] += sum.g * k;
        d[2] += sum.b * k;
        d[3] += sum.a * k;
      }
    }
  }
}

}  // namespace vcli
