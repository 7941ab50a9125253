// The layer a render shows: the test card, a still image moved by keyframes or
// an image sequence, opened and checked before anything is written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/scene.h"
#include "host/host.h"
#include "layers/footage_layer.h"
#include "layers/sequence_layer.h"

namespace vcli {

struct LayerSetup {
  std::unique_ptr<vhost::LayerSource> source;
  SequenceLayer* sequence = nullptr;  // the source, when it is a sequence
  FootageLayer* footage = nullptr;    // the source, when it is a movie or blended
  std::vector<std::string> files;     // what it reads, which no output may replace
  ColourPipeline colour;              // into the working space and out of it
  // The channels written beside the picture, each set rendered through the
  // effect; null when there is only the picture.
  std::shared_ptr<const ChannelPlan> channels;

  // The first file the layer failed to read while rendering, or empty.
  std::string ReadError() const;
};

// Opens the layer `scene` asks for; a sequence gives the composition its size
// unless --size did, and its frames unless --frames did, and warns of frames
// it does not cover. `draw_threads` draw the test card and moving images.
// Sets up the colour conversions, and without --depth a depth that holds
// the working space. Throws Failure (bad input) for a file that cannot be
// read or is too large, or a colour space the config lacks.
LayerSetup SetUpLayer(const Options& raw, Scene* scene, int draw_threads);

}  // namespace vcli
