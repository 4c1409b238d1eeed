#!/usr/bin/env bash
# Builds the release build and runs the program with the given switches.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh" >&2
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$here/build/release" --target vantrelo -j "$(nproc)" >&2
exec "$here/build/release/vantrelo" "$@"
