#!/usr/bin/env bash
# Builds and runs the benchmarks (an optimised build of their own in build-bench/); each
# prints its tables with ratios against its peer, the target beside each ratio and whether it
# is met.
#   scripts/bench.sh [--quick] [--huge] [--durable] [--no-strace] [--only NAME]
#     --quick      10,000 and 100,000 records (the index: 100,000 keys) instead of up to 1,000,000
#     --huge       also 10,000,000 records in the file manager's tables (see README: time, disk)
#     --durable    the measured adds durable: fdatasync per add in ours, synchronous=FULL in SQLite
#     --no-strace  leave out SQLite's system calls (counted with strace -c) in the file
#                  manager's and the ordered pass's tables
#     --only       one benchmark: screen_bytes_bench, latency_bench, dbase_bench, filemgr_bench,
#                  journal_bench, scan_bench, cli_bench, check_bench, who_bench or carddav_bench
#   cli_bench (the command line: export of 1,000,000 records against the sqlite3 tool, import
#   of 100,000 CSV rows against plain adds, and of 100,000 and 1,000,000 against sqlite3
#   .import with five indexes each side, without a region and under one; about 8 minutes,
#   500 MB in TMPDIR; build-bench/cli_bench --imports runs the last alone):
#     scripts/bench.sh --only cli_bench [--quick]
#   who_bench (kestrano who, the whole command, at 100,000 and 1,000,000 records against the
#   sqlite3 tool on an indexed column of E.164 forms; about 2 minutes, 400 MB in TMPDIR):
#     scripts/bench.sh --only who_bench [--quick]
#   carddav_bench (the CardDAV client against one REPORT by curl, on a Radicale of its own
#   with 10,000 cards, --quick 1,000):
#     scripts/bench.sh --only carddav_bench [--quick]
#   latency_bench (a key's answer on the screen through libvterm at 100,000 and 1,000,000
#   records, grep over an export beside it; about 3 minutes, 300 MB in TMPDIR; --quick
#   100,000 only):
#     scripts/bench.sh --only latency_bench [--quick]
# Every benchmark is named in bench/CMakeLists.txt; this script runs the ones it names.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
only=""
index_args=() filemgr_args=() other_args=() scan_args=() carddav_args=() latency_args=() who_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --only) [ $# -gt 1 ] || { echo "--only needs a benchmark's name" >&2; exit 2; }
            only=$2; shift ;;
    --quick) index_args+=("$1"); filemgr_args+=("$1"); other_args+=("$1"); carddav_args+=("$1")
             latency_args+=("$1"); who_args+=("$1") ;;
    --durable) index_args+=("$1"); filemgr_args+=("$1"); other_args+=("$1") ;;
    --huge) filemgr_args+=("$1") ;;
    --no-strace) filemgr_args+=("$1"); scan_args+=("$1") ;;
    *) echo "usage: scripts/bench.sh [--quick] [--huge] [--durable] [--no-strace] [--only NAME]" >&2
       exit 2 ;;
  esac
  shift
done
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKESTRANO_BENCH=ON \
  -DKESTRANO_SANITIZE=OFF -DKESTRANO_PARTS="base;text;phone;dbase;carddav;term;screen;filemgr;directory;input;help;sync;cli;app;e2e;bench" >/dev/null
cmake --build "$root/build-bench" --target bench -j6 >/dev/null
echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
if [ -z "$only" ] || [ "$only" = screen_bytes_bench ]; then
  echo "== screen_bytes_bench"
  "$root/build-bench/screen_bytes_bench"
fi
run() {
  local name=$1
  shift
  [ -z "$only" ] || [ "$only" = "$name" ] || return 0
  echo "== $name"
  "$root/build-bench/$name" "$@"
}
# Beside the bytes, the time a key takes to be answered on the screen.
run latency_bench ${latency_args[@]+"${latency_args[@]}"}
run dbase_bench ${index_args[@]+"${index_args[@]}"}
run filemgr_bench ${filemgr_args[@]+"${filemgr_args[@]}"}
run journal_bench ${other_args[@]+"${other_args[@]}"}
# The writers again on two processors: more writers than cores must not add less than one.
if [ -z "$only" ] || [ "$only" = journal_bench ]; then
  echo "== journal_bench --writers-only on 2 CPUs (taskset -c 0,1)"
  taskset -c 0,1 "$root/build-bench/journal_bench" --writers-only ${other_args[@]+"${other_args[@]}"}
fi
run scan_bench ${other_args[@]+"${other_args[@]}"} ${scan_args[@]+"${scan_args[@]}"}
run cli_bench ${other_args[@]+"${other_args[@]}"}
run check_bench --kestrano "$root/build-bench/kestrano" ${other_args[@]+"${other_args[@]}"}
run who_bench --kestrano "$root/build-bench/kestrano" ${who_args[@]+"${who_args[@]}"}
run carddav_bench ${carddav_args[@]+"${carddav_args[@]}"}
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
