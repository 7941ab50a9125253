#!/usr/bin/env bash
# Renders the scene of scripts/demo with the demo's own command and holds the
# README's picture, docs/contact_sheet.png, to its contact sheet. The picture
# is the sheet at half size and without its alpha (the sheet is opaque), which
# keeps the file small. The render itself is exact; the tolerance is for
# resampling and rounding of another OpenImageIO build, small enough that a
# sheet of 12 samples in place of 16 (1% of pixels off by over 0.01) fails.
#   contact_sheet_test.sh VELLTRACE SOURCE_DIR            # checks
#   contact_sheet_test.sh VELLTRACE SOURCE_DIR --update   # rewrites the picture
set -euo pipefail
# shellcheck source=readme_picture.sh
source "$(dirname "$0")/readme_picture.sh"
velltrace=$1 source=$2 update=${3:-}
picture=$source/docs/contact_sheet.png

# The demo's render command, continued lines and all, run with its own
# variables: the build folder holding cli/velltrace, and the picture folder.
command=$(awk '/cli\/velltrace" render/ { on = 1 } on { print; if ($0 !~ /\\$/) exit }' \
  "$source/scripts/demo")
if [ -z "$command" ]; then
  echo "FAIL: scripts/demo has no \"\$build_dir/cli/velltrace\" render command" >&2
  exit 1
fi
# shellcheck disable=SC2034  # both are read by the command
build_dir=$(dirname "$(dirname "$velltrace")")
out_dir=$tmp/demo
eval "$command" >/dev/null

oiiotool "$out_dir/contact_sheet.png" --ch R,G,B --resize 50% -o "$tmp/picture.png"
readme_picture "$tmp/picture.png" "$picture" "$update" "the demo's contact sheet (at half size)" \
  "bash tests/install/contact_sheet_test.sh $velltrace $source"
