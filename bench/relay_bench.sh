#!/usr/bin/env bash
# Builds the release build and runs the relay benchmark against it:
#   bench/relay_bench.sh [--scale=F] [--best-of=R] [--cpu=N] [--dante-mothers=M]
# F multiplies every byte and round count (default 1; 0.25 for a quick look);
# bench/README.md says what the others do.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$here/build/release" --target vantrelo relay_bench >&2
exec "$here/build/release/bench/relay_bench" "$here/build/release/vantrelo" "$@"
