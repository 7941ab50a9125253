// The built-in scene: a colourful, partly transparent test card that flies a
// figure of eight, turns and pulses fast enough that motion blur is obvious,
// with two small discs orbiting it. Loops every second.
#pragma once

namespace vcli {

// Adds `weight` times rows y0 to y1 of the scene at `seconds`, premultiplied
// RGBA and anti-aliased, into `band` ((y1 - y0) rows of width x 4 floats).
void DrawTestCard(double seconds, int width, int height, float weight, int y0, int y1, float* band);

}  // namespace vcli
