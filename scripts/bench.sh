#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints one table with ratios against its peer.
#   scripts/bench.sh [--quick]   (--quick stops the file manager at 100,000 records)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DKESTRANO_BENCH=ON >/dev/null
cmake --build "$root/build" --target bench -j"$(nproc)" >/dev/null
for b in dbase_bench filemgr_bench screen_bytes_bench; do
  if [ -x "$root/build/$b" ]; then
    echo "== $b"
    "$root/build/$b" "$@"
  fi
done
