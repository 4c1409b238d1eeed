#!/usr/bin/env bash
# Builds the release, the sanitizer and the fuzz builds; runs every test of
# the first two and each fuzz target for a while.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh test
jobs=$(nproc)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELO_SANITIZE=ON -DVANTRELO_BENCH=OFF
cmake --build build/asan -j "$jobs"
# ThreadSanitizer cannot share a build with AddressSanitizer. It runs the
# unit tests and the end-to-end tests of the worker loops (label threads).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELO_TSAN=ON -DVANTRELO_BENCH=OFF
cmake --build build/tsan -j "$jobs"
# The libFuzzer targets need clang; they get their own build.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELO_FUZZ=ON \
  -DVANTRELO_TESTS=OFF -DVANTRELO_BENCH=OFF
cmake --build build/fuzz -j "$jobs"
status=0
failed=()
reran=()
# No silent reruns. A sanitizer build never runs a test twice. In the
# release build a failed test runs once more, alone, only when its CMake
# file gives it the label "flaky", beside a comment that names the cause;
# any other failure fails the run. Those that needed the rerun are named at
# the end.
run_ctest() {
  local build=$1 rerun=$2
  shift 2
  ctest --test-dir "build/$build" --output-on-failure -j "$jobs" "$@" && return 0
  local list="build/$build/Testing/Temporary/LastTestsFailed.log"
  cp "$list" "build/$build/first-failures.log" 2>/dev/null || true
  [[ $rerun == rerun ]] || return 1
  local labelled names=()
  labelled=$(ctest --test-dir "build/$build" -N -L '^flaky$' | sed -n 's/^ *Test *#[0-9]*: //p')
  while IFS= read -r line; do
    local name=${line#*:}
    grep -qxF -- "$name" <<<"$labelled" || return 1
    names+=("$name")
  done <"$list"
  [[ ${#names[@]} -gt 0 ]] || return 1
  local pattern
  pattern=$(printf '%s\n' "${names[@]}" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd'|')
  echo "build/$build: the failed tests labelled flaky once more"
  ctest --test-dir "build/$build" --output-on-failure -R "^($pattern)\$" "$@" || return 1
  for n in "${names[@]}"; do reran+=("build/$build: $n"); done
}
run_ctest release rerun --timeout 600 || { status=1; failed+=(release); }
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest asan never --timeout 900 || { status=1; failed+=(asan); }
TSAN_OPTIONS=halt_on_error=1 \
  run_ctest tsan never --timeout 900 -L "unit|threads" || { status=1; failed+=(tsan); }
# Each fuzz target for 30 s on a copy of its corpus, so runs never grow the
# committed one; a crash's input is kept in build/fuzz/.
for dir in tests/fuzz/corpus/*/; do
  name=$(basename "$dir")
  work=$(mktemp -d)
  cp -r "$dir". "$work"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build/fuzz/tests/fuzz/fuzz_$name" -max_total_time=30 -artifact_prefix=build/fuzz/ "$work" || { status=1; failed+=("fuzz_$name"); }
  rm -rf "$work"
done
# The fuzzers' output is long: the failures are repeated last, where a
# truncated log still shows them.
for build in release asan tsan; do
  list="build/$build/first-failures.log"
  if [[ " ${failed[*]} " == *" $build "* && -f "$list" ]]; then
    echo "failed in build/$build:"
    sed 's/^/  /' "$list"
  fi
done
if [[ ${#reran[@]} -gt 0 ]]; then
  echo "labelled flaky, failed, then passed alone:"
  printf '  %s\n' "${reran[@]}"
fi
[[ $status -eq 0 ]] && echo "all passed" || echo "failed: ${failed[*]}"
exit $status
