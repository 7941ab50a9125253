#!/usr/bin/env bash
# Installs velltrace into a temporary root, with `cmake --install --prefix`
# (prefix) or from the Debian package `cpack -G DEB` builds (deb), and runs it
# from there: `info` must name the installed module and descriptor, never the
# build tree's, and a small render must give the build tree's pictures. Where
# a mount namespace can be had (root), the build tree is also covered by an
# empty folder while the installed copy runs, so not even a fallback can
# reach it.
# Usage: install_test.sh prefix|deb BUILD_DIR BUILT_VELLTRACE [CPACK]
set -euo pipefail
unset OCIO  # the installed colour config, whatever config this machine names
mode=$1 build=$2 built=$3 cpack=${4:-cpack}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# /proc/self/exe, which the renderer finds itself by, names no symlinks.
tmp="$(cd "$(mktemp -d)" && pwd -P)"
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root

case $mode in
prefix)
  prefix=$root/opt/velltrace
  cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
    { cat "$tmp/install.log"; fail "cmake --install"; }
  ;;
deb)
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
  deb=$(echo "$tmp"/package/velltrace_*.deb)
  [ -f "$deb" ] || fail "cpack wrote no velltrace_*.deb: $(ls "$tmp/package")"
  # dpkg-shlibdeps named the packages of what the renderer and module link.
  depends=$(dpkg-deb -f "$deb" Depends)
  for p in libc6 libstdc++6 libopenimageio libavformat libavcodec libopencv-video; do
    grep -q "\(^\|, \)$p" <<<"$depends" || fail "Depends lacks $p: $depends"
  done
  dpkg-deb -x "$deb" "$root"
  prefix=$root/usr
  ;;
*) fail "mode $mode: prefix or deb" ;;
esac

for f in bin/velltrace lib/velltrace/Mirevo.so share/velltrace/descriptor.bin \
  share/velltrace/colour/config.ocio share/doc/velltrace/README.md share/doc/velltrace/LICENSE \
  share/doc/velltrace/docs/contact_sheet.png; do
  [ -f "$prefix/$f" ] || fail "$f not installed (under $prefix: $(cd "$prefix" && find . -type f))"
done
for f in bin/velltrace lib/velltrace/Mirevo.so; do
  if readelf -d "$prefix/$f" | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then
    fail "$f loads libraries from the build tree: $(readelf -d "$prefix/$f" | grep PATH)"
  fi
done

# Runs "$@" with the build tree covered by an empty folder in a private mount
# namespace, where one can be had (as root), else as it is.
# shellcheck disable=SC2016  # expanded by the inner shell
cover='mount -t tmpfs velltrace-hidden "$0" && exec "$@"'
if unshare --mount --propagation private sh -c "$cover" "$build" true 2>/dev/null; then
  echo "the build tree is covered while the installed copy runs"
  hidden() { unshare --mount --propagation private sh -c "$cover" "$build" "$@"; }
else
  echo "no mount namespace here: the paths info reports are checked only"
  hidden() { "$@"; }
fi

# As installed, and through a symlink as a studio puts it on PATH.
mkdir -p "$tmp/path"
ln -s "$prefix/bin/velltrace" "$tmp/path/velltrace"
for exe in "$prefix/bin/velltrace" "$tmp/path/velltrace"; do
  info=$(hidden "$exe" info) || fail "$exe info exited $?"
  module=$(awk '/^module / { print $2; exit }' <<<"$info")
  descriptor=$(awk '/^descriptor / { print $2; exit }' <<<"$info")
  [ "$module" = "$prefix/lib/velltrace/Mirevo.so" ] || fail "$exe info: module $module"
  [ "$descriptor" = "$prefix/share/velltrace/descriptor.bin" ] ||
    fail "$exe info: descriptor $descriptor"
  colour=$(sed -n 's/^Colour spaces  (config \(.*\))$/\1/p' <<<"$info")
  [ "$colour" = "$prefix/share/velltrace/colour/config.ocio" ] ||
    fail "$exe info: colour config $colour"
done

args=(render --frames 0-1 --samples 4)
hidden "$prefix/bin/velltrace" "${args[@]}" --output "$tmp/installed/f_####.png" ||
  fail "the installed render exited $?"
"$built" "${args[@]}" --output "$tmp/built/f_####.png" >/dev/null
for f in f_0000.png f_0001.png; do
  cmp -s "$tmp/installed/$f" "$tmp/built/$f" || fail "$f differs from the build tree's"
done
echo "installed under $prefix: info names it, and it renders as the build tree does"
