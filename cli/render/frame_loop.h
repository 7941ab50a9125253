// The frame loop: each frame of the composition rendered once through the
// effect, as the host renders it, and once without it where the output wants
// that; Ctrl-C stops it at the next row block.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/render/layer_stage.h"
#include "cli/render/output.h"
#include "cli/scene.h"
#include "host/host.h"

namespace vcli {

// What the host asks of the effect for frame `frame` of `scene`.
vhost::FrameSpec FrameSpecOf(const Scene& scene, int64_t frame);

// Frame `frame` through the effect, placed on a world of the composition's
// size; nothing when the render was interrupted. Throws Failure for an effect
// that fails or writes outside a world, and for a layer file that fails to
// read.
// With `differs` given, it is set when the samples showed more than one file
// of a sequence without blending, or any other layer. With `channels` given,
// a layer that carries channels beside its picture gives them there.
std::optional<vhost::World> RenderWithEffect(vhost::Host& host, const Scene& scene,
                                             LayerSetup& layer, int64_t frame,
                                             bool* differs = nullptr,
                                             FrameChannels* channels = nullptr);
// The layer as the host shows it without the effect: at the frame's time,
// with its own motion blur over the frame when that is on.
vhost::World RenderWithoutEffect(vhost::LayerSource& layer, const Scene& scene, int64_t frame);

struct RunReport {
  int64_t rendered = 0;
  int64_t skipped = 0;  // with --no-clobber, frames whose files all existed
  double seconds = 0;
};

// Renders every frame of `scene` into `output`, then finishes it. Throws
// Failure, with EXIT_CANCELLED after Ctrl-C or SIGTERM.
RunReport RenderFrames(vhost::Host& host, const Scene& scene, LayerSetup& layer,
                       FrameOutput& output);

}  // namespace vcli
