#!/usr/bin/env bash
# Builds the two Debian packages, vantrelo and vantrelo-window, into the
# given folder (build/pkg by default) and prints their paths.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$here/build/pkg}")"
"$here/scripts/deps.sh" >&2
# Debian's hardening flags (fortify, stack protector, relro, now), as
# dpkg-buildpackage would set them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS; the fortify macro is there.
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVANTRELO_TESTS=OFF -DVANTRELO_BENCH=OFF >&2
cmake --build "$out" -j "${VANTRELO_JOBS:-$(nproc)}" >&2
rm -f "$out"/*.deb
(cd "$out" && cpack -G DEB >&2)
ls "$out"/*.deb
