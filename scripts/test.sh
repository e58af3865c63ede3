#!/usr/bin/env bash
# Builds everything and runs every test, in passes: the normal build (warnings as errors) and
# its tests, the same tests under AddressSanitizer + UndefinedBehaviorSanitizer with leak
# detection, and short fuzzing runs of the storage library, the help store, the card model,
# the WebDAV answers and the CSV reader. Every pass runs even when an earlier one failed; the end is one summary
# of the passes, and the very last line is the closing line of the normal build's ctest run.
# Exit status 0 only when every pass passed.
#   scripts/test.sh              KESTRANO_JOBS=N limits parallel jobs (default: every CPU)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KESTRANO_JOBS:-$(nproc)}
# Every folder, whatever an earlier configure of the same build directory chose.
all_parts="base;text;phone;dbase;carddav;term;screen;filemgr;directory;input;help;sync;cli;app;e2e;bench"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

results=()
passed=0
# run_pass NAME FUNCTION: runs the function, records PASSED or FAILED and how long it took.
run_pass() {
  local name=$1 start=$SECONDS
  echo "== $name"
  if "$2"; then
    results+=("passed  $name ($((SECONDS - start)) s)")
    passed=$((passed + 1))
  else
    results+=("FAILED  $name ($((SECONDS - start)) s)")
    failed=$((failed + 1))
  fi
}
failed=0

deps() { "$root/scripts/deps.sh"; }

normal() {
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANO_PARTS="$all_parts" \
    -DKESTRANO_SANITIZE=OFF -DKESTRANO_BENCH=ON >/dev/null || return 1
  cmake --build "$root/build" -j"$jobs" || return 1
  (cd "$root/build" && ctest -j"$jobs" --output-on-failure --timeout 300) | tee "$logs/ctest"
}

sanitizers() {
  cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKESTRANO_SANITIZE=ON \
    -DKESTRANO_PARTS="$all_parts" -DKESTRANO_BENCH=OFF >/dev/null || return 1
  cmake --build "$root/build-asan" -j"$jobs" || return 1
  # Leaks count as failures: a test process (and the program the end-to-end tests run) that
  # leaks ends with a nonzero status. Later options win, so this holds whatever is set outside.
  (cd "$root/build-asan" &&
     ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1" \
     ctest -j"$jobs" --output-on-failure --timeout 300)
}

# fuzz_target TARGET BUILD_DIR PARTS CORPUS SECONDS: builds the libFuzzer target with clang in
# BUILD_DIR (configuring only the folders PARTS) and runs it for SECONDS from a copy of the
# seeds in CORPUS (the seeds themselves stay as they are). Prints the whole log when the fuzzer
# found something, else its closing statistics; the fuzzer's status.
fuzz_target() {
  local target=$1 build=$2 parts=$3 seeds=$4 seconds=$5
  if ! command -v clang++ >/dev/null; then
    echo "clang++ is missing (scripts/deps.sh installs it)"
    return 1
  fi
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DKESTRANO_FUZZ=ON \
    -DKESTRANO_PARTS="$parts" -DKESTRANO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
    return 1
  cmake --build "$build" --target "$target" -j"$jobs" >/dev/null || return 1
  local corpus status
  corpus=$(mktemp -d)
  cp "$seeds"/* "$corpus"/
  "$build/$target" -max_total_time="$seconds" -seed=1 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" >"$logs/$target" 2>&1
  status=$?
  rm -rf "$corpus"
  if [ $status -ne 0 ]; then cat "$logs/$target"; else tail -n 3 "$logs/$target"; fi
  return $status
}

# The storage library, from data files and indexes made of arbitrary bytes.
fuzz() { fuzz_target fuzz_open "$root/build-fuzz" "base;dbase" "$root/src/dbase/fuzz_corpus" 60; }

# The help store and viewer, from help files made of arbitrary bytes.
fuzz_help() {
  fuzz_target fuzz_help "$root/build-fuzz-help" "base;term;screen;input;help" "$root/src/help/fuzz_corpus" 30
}

# The card model, from vCards made of arbitrary bytes (read, written back, changed, read again).
fuzz_vcard() {
  fuzz_target fuzz_vcard "$root/build-fuzz-carddav" "base;carddav" "$root/src/carddav/fuzz_vcard_corpus" 30
}

# The CardDAV client's reader of WebDAV answers, from XML made of arbitrary bytes.
fuzz_dav_xml() {
  fuzz_target fuzz_dav_xml "$root/build-fuzz-carddav" "base;carddav" "$root/src/carddav/fuzz_xml_corpus" 30
}

# The import's CSV reader, from CSV files made of arbitrary bytes.
fuzz_csv() { fuzz_target fuzz_csv "$root/build-fuzz-cli" "base;text;cli" "$root/src/cli/fuzz_csv_corpus" 30; }

run_pass "dependencies" deps
run_pass "build and tests (normal)" normal
run_pass "build and tests (AddressSanitizer + UndefinedBehaviorSanitizer, leak detection on)" sanitizers
run_pass "fuzzing the storage library (about a minute)" fuzz
run_pass "fuzzing the help store (about 30 seconds)" fuzz_help
run_pass "fuzzing the card model (about 30 seconds)" fuzz_vcard
run_pass "fuzzing the WebDAV answers (about 30 seconds)" fuzz_dav_xml
run_pass "fuzzing the CSV reader (about 30 seconds)" fuzz_csv

echo
echo "== summary"
for line in "${results[@]}"; do echo "  $line"; done
echo "passes: $passed passed, $failed failed (total $SECONDS s)"
# CI reads ctest's closing line of the normal build: it comes last.
closing=$(grep -E '^[0-9]+% tests passed' "$logs/ctest" 2>/dev/null | tail -n 1)
if [ -n "$closing" ]; then
  echo "$closing"
else
  echo "the normal build's tests did not run"
fi
exit $((failed > 0))
