#!/usr/bin/env bash
# Builds the program and runs it in a data directory (./data unless given), with the shipped
# help files copied there when missing (never over existing ones: a user may have edited them).
#   scripts/run.sh [DATA_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data_dir=${1:-./data}

"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANO_SANITIZE=OFF \
  -DKESTRANO_PARTS="base;dbase;carddav;term;screen;filemgr;directory;input;help;cli;app;e2e;bench" >/dev/null
log=$(mktemp)
if ! cmake --build "$root/build" --target kestrano help_files -j"$(nproc)" >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  exit 1
fi
rm -f "$log"

mkdir -p "$data_dir"
for f in kestrano.HLP kestrano.NDX; do
  [ -e "$data_dir/$f" ] || cp "$root/build/$f" "$data_dir/$f"
done

# "qc", the outside editor for help texts, is our small script that runs the user's editor.
export PATH="$root/scripts:$PATH"
cd "$data_dir"
exec "$root/build/kestrano"
