# Sourced by the tests of the README's pictures: gives them $tmp, a folder
# removed when they end, and holds the committed picture to the one just
# rendered, or with --update rewrites it.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

#   readme_picture RENDERED PICTURE UPDATE WHAT RERUN
# WHAT says what the picture shows; RERUN is the command that rewrites it.
readme_picture() {
  local rendered=$1 picture=$2 update=$3 what=$4 rerun=$5
  if [ "$update" = "--update" ]; then
    cp "$rendered" "$picture"
    echo "wrote $picture"
    return 0
  fi
  [ -f "$picture" ] || { echo "FAIL: no $picture (run with --update)" >&2; return 1; }
  oiiotool "$rendered" "$picture" --fail 0.01 --failpercent 0.1 --diff || {
    echo "FAIL: $picture is not $what; if that changed on purpose: $rerun --update" >&2
    return 1
  }
}
