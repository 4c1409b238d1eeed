#!/usr/bin/env bash
# Builds the release and the sanitizer builds and runs every test of both.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh test
jobs=$(nproc)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELO_SANITIZE=ON -DVANTRELO_BENCH=OFF
cmake --build build/asan -j "$jobs"
status=0
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600 || status=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900 || status=1
exit $status
