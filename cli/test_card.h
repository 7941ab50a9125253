// The built-in scene: a colourful, partly transparent test card that flies a
// figure of eight, turns and pulses fast enough that motion blur is obvious,
// with two small discs orbiting it. Loops every second.
#pragma once

#include <vector>

namespace vcli {

// Adds `weight` times the scene at `seconds`, premultiplied RGBA, into
// `accum` (width x height x 4), anti-aliased.
void DrawTestCard(double seconds, int width, int height, float weight, int threads,
                  std::vector<float>& accum);

}  // namespace vcli
