#!/usr/bin/env bash
# Renders the README's colour picture, docs/colour_edge.png, and holds the
# committed copy to it: a black/white edge of an 8-bit sRGB PNG swept 64
# pixels under a 360-degree shutter of 64 samples, above averaged as stored
# (--working-space none), below in the linear working space. The tolerance is
# for the rounding of another OpenImageIO or OpenColorIO build, small enough
# that an edge blurred with any other average fails.
#   colour_edge_test.sh VELLTRACE SOURCE_DIR            # checks
#   colour_edge_test.sh VELLTRACE SOURCE_DIR --update   # rewrites the picture
set -euo pipefail
# shellcheck source=readme_picture.sh
source "$(dirname "$0")/readme_picture.sh"
velltrace=$1 source=$2 update=${3:-}
picture=$source/docs/colour_edge.png

# Black left of column 192, white from it on, opaque: wide enough to cover
# the composition at every instant.
oiiotool --pattern constant:color=0,0,0,1 384x24 4 --fill:color=1,1,1,1 192x24+192+0 \
  -d uint8 -o "$tmp/edge.png"
for space in none lin_rec709; do
  "$velltrace" render --layer-image "$tmp/edge.png" --size 128x24 --fps 1 --frames 0 \
    --samples 64 --override on --shutter-angle 360 --position "0:0,12 1:64,12" --depth 16 \
    --working-space "$space" --quiet --output "$tmp/$space/f_####.png"
done
oiiotool "$tmp/none/f_0000.png" --ch R,G,B "$tmp/lin_rec709/f_0000.png" --ch R,G,B \
  --mosaic:pad=4 1x2 --resize 200% -d uint8 -o "$tmp/picture.png"
readme_picture "$tmp/picture.png" "$picture" "$update" "the edge blurred as stored and in linear light" \
  "bash tests/install/colour_edge_test.sh $velltrace $source"
