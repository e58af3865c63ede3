#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (warnings as errors), the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer, and a short fuzzing run of the
# storage library. The last lines are ctest's summary of the normal build.
#   scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Every folder, whatever an earlier configure of the same build directory chose.
all_parts="base;dbase;term;screen;filemgr;input;help;cli;app;e2e;bench"

"$root/scripts/deps.sh"

echo "== build (normal)"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANO_PARTS="$all_parts" \
  -DKESTRANO_SANITIZE=OFF -DKESTRANO_BENCH=ON >/dev/null
cmake --build "$root/build" -j"$jobs"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKESTRANO_SANITIZE=ON \
  -DKESTRANO_PARTS="$all_parts" -DKESTRANO_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j"$jobs"

if command -v clang++ >/dev/null; then
  echo "== fuzzing the storage library (about a minute)"
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DKESTRANO_FUZZ=ON \
    -DKESTRANO_PARTS="base;dbase" -DKESTRANO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build-fuzz" --target fuzz_open -j"$jobs" >/dev/null
  corpus=$(mktemp -d)
  cp "$root"/src/dbase/fuzz_corpus/* "$corpus"/
  "$root/build-fuzz/fuzz_open" -max_total_time=60 -seed=1 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
fi

echo "== tests under the sanitizers"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=0 ctest -j"$jobs" --output-on-failure --timeout 300)

echo "== tests"
cd "$root/build" && ctest -j"$jobs" --output-on-failure --timeout 300
