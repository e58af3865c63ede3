#!/usr/bin/env bash
# Builds and runs the benchmarks (an optimised build of their own in build-bench/); each
# prints one table with ratios against its peer.
#   scripts/bench.sh [--quick] [--durable]
#     --quick    100,000 keys/records at most instead of 1,000,000
#     --durable  fdatasync on every flush in ours, synchronous=FULL in SQLite
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKESTRANO_BENCH=ON \
  -DKESTRANO_SANITIZE=OFF -DKESTRANO_PARTS="base;dbase;term;screen;filemgr;bench" >/dev/null
cmake --build "$root/build-bench" --target bench -j"$(nproc)" >/dev/null
echo "== screen_bytes_bench"
"$root/build-bench/screen_bytes_bench"
for b in dbase_bench filemgr_bench journal_bench scan_bench; do
  echo "== $b"
  "$root/build-bench/$b" "$@"
done
