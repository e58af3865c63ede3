#!/bin/sh
# sources_listed.sh ROOT: fails when a source file of the tree is named in no build file. The
# build lists its sources by name, so a new file that nobody lists would silently not be
# built, or a test file not run: every .cc and .c under src/, bench/ and tests/ must be named
# in a CMakeLists.txt or .cmake file of its own folder, and every .cmake part in some
# CMakeLists.txt of the tree.
#   sources_listed.sh --self-test   checks that an unlisted file is found.
set -u

# Prints each file of ROOT that no build file names; status 0 when there is none.
unlisted() {
  root=$1
  missing=0
  for file in $(find "$root/src" "$root/bench" "$root/tests" \( -name '*.cc' -o -name '*.c' \) \
                  -not -path '*/fixtures/*' 2>/dev/null); do
    folder=$(dirname "$file")
    name=$(basename "$file")
    if ! cat "$folder"/CMakeLists.txt "$folder"/*.cmake 2>/dev/null | grep -w -F "$name" >/dev/null; then
      echo "not in the build files of $folder: $name"
      missing=1
    fi
  done
  for file in $(find "$root/src" "$root/bench" "$root/tests" "$root/cmake" -name '*.cmake' 2>/dev/null); do
    stem=$(basename "$file" .cmake)
    if ! find "$root" -name CMakeLists.txt -not -path "$root/build*" -not -path "$root/.git/*" \
           -exec cat {} + | grep -w -F "$stem" >/dev/null; then
      echo "included by no CMakeLists.txt: $file"
      missing=1
    fi
  done
  return $missing
}

if [ "${1:-}" = "--self-test" ]; then
  dir=$(mktemp -d) || exit 2
  trap 'rm -rf "$dir"' EXIT
  mkdir -p "$dir/src/x" "$dir/tests/e2e" "$dir/bench" "$dir/cmake"
  echo "kestrano_library(kx SOURCES a.cc)" >"$dir/src/x/CMakeLists.txt"
  echo "include(cmake/k.cmake)" >"$dir/CMakeLists.txt"
  touch "$dir/src/x/a.cc" "$dir/cmake/k.cmake"
  if ! unlisted "$dir" >/dev/null; then echo "a complete tree was reported"; exit 1; fi
  touch "$dir/src/x/b_test.cc"
  if unlisted "$dir" >/dev/null; then echo "an unlisted source was not found"; exit 1; fi
  rm "$dir/src/x/b_test.cc"
  touch "$dir/tests/e2e/e2e_new.cmake"
  if unlisted "$dir" >/dev/null; then echo "an unlisted .cmake part was not found"; exit 1; fi
  echo "self-test passed"
  exit 0
fi

[ $# -eq 1 ] || { echo "usage: sources_listed.sh ROOT | --self-test" >&2; exit 2; }
unlisted "$1" || exit 1
echo "every source is named in the build files"
