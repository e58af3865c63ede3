#!/usr/bin/env bash
# Builds and runs the benchmarks (an optimised build of their own in build-bench/); each
# prints its tables with ratios against its peer, the target beside each ratio and whether it
# is met.
#   scripts/bench.sh [--quick] [--huge] [--durable] [--no-strace]
#     --quick      10,000 and 100,000 records (the index: 100,000 keys) instead of up to 1,000,000
#     --huge       also 10,000,000 records in the file manager's tables (see README: time, disk)
#     --durable    the measured adds durable: fdatasync per add in ours, synchronous=FULL in SQLite
#     --no-strace  leave out SQLite's system calls (counted with strace -c)
# Every benchmark is named in bench/CMakeLists.txt; this script runs the ones it names.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKESTRANO_BENCH=ON \
  -DKESTRANO_SANITIZE=OFF -DKESTRANO_PARTS="base;dbase;term;screen;filemgr;bench" >/dev/null
cmake --build "$root/build-bench" --target bench -j6 >/dev/null
index_args=() filemgr_args=()
for a in "$@"; do
  case "$a" in
    --quick|--durable) index_args+=("$a"); filemgr_args+=("$a") ;;
    --huge|--no-strace) filemgr_args+=("$a") ;;
    *) echo "usage: scripts/bench.sh [--quick] [--huge] [--durable] [--no-strace]" >&2; exit 2 ;;
  esac
done
echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "== screen_bytes_bench"
"$root/build-bench/screen_bytes_bench"
echo "== dbase_bench"
"$root/build-bench/dbase_bench" "${index_args[@]}"
echo "== filemgr_bench"
"$root/build-bench/filemgr_bench" "${filemgr_args[@]}"
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
