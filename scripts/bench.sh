#!/usr/bin/env bash
# Builds and runs the benchmarks (an optimised build of their own in build-bench/); each
# prints one table with ratios against its peer.
#   scripts/bench.sh [--quick] [--durable] [--only NAME]
#     --quick    100,000 keys/records at most instead of 1,000,000
#     --durable  fdatasync on every flush in ours, synchronous=FULL in SQLite
#     --only     one benchmark: screen_bytes_bench, dbase_bench, filemgr_bench, journal_bench,
#                scan_bench or cli_bench
#   cli_bench (the command line: export of 1,000,000 records against the sqlite3 tool, import
#   of 100,000 CSV rows against plain adds; about 3 minutes, 300 MB in TMPDIR):
#     scripts/bench.sh --only cli_bench [--quick]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
only=""
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--only" ] && [ $# -gt 1 ]; then only=$2; shift 2; else args+=("$1"); shift; fi
done
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKESTRANO_BENCH=ON \
  -DKESTRANO_SANITIZE=OFF -DKESTRANO_PARTS="base;dbase;term;screen;filemgr;input;help;cli;app;bench" >/dev/null
cmake --build "$root/build-bench" --target bench -j"$(nproc)" >/dev/null
if [ -z "$only" ] || [ "$only" = screen_bytes_bench ]; then
  echo "== screen_bytes_bench"
  "$root/build-bench/screen_bytes_bench"
fi
for b in dbase_bench filemgr_bench journal_bench scan_bench cli_bench; do
  [ -z "$only" ] || [ "$only" = "$b" ] || continue
  echo "== $b"
  "$root/build-bench/$b" ${args[@]+"${args[@]}"}
done
