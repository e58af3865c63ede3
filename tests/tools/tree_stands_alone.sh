#!/bin/sh
# tree_stands_alone.sh ROOT [SKIP_DIR...]: fails when a file of the tree names the folder that
# sits beside the checkout on the developers' machines and in CI, or the build setting that
# once pointed there. A clone has only the project, so any such reference is a build or a test
# that works there and nowhere else; only this check shows it where that folder exists.
# .git, top-level build* folders and each SKIP_DIR (e.g. a build tree inside the sources) are
# passed over, and so are binary files.
#   tree_stands_alone.sh --self-test   checks that the search finds a planted reference.
set -u

# The searched strings are put together here so that this file does not match itself.
dots=..
beside="$dots/shared"
setting="KESTRANO_""SHARED_DIR"

search() {
  root=$1
  shift
  set -f  # the build* below is for find, not for the shell
  prune="-path $root/.git -o -path $root/build*"
  for skip in "$@"; do prune="$prune -o -path $skip"; done
  # shellcheck disable=SC2086
  find "$root" \( $prune \) -prune -o -type f -print0 |
    xargs -0 -r grep -I -n -F -e "$beside" -e "$setting" --
}

if [ "${1:-}" = "--self-test" ]; then
  dir=$(mktemp -d) || exit 2
  trap 'rm -rf "$dir"' EXIT
  mkdir -p "$dir/src" "$dir/build" "$dir/.git"
  echo "clean" >"$dir/src/a.cc"
  echo "$beside/x" >"$dir/build/skipped.txt"
  echo "$beside/x" >"$dir/.git/skipped"
  if search "$dir" >/dev/null; then echo "a clean tree was reported"; exit 1; fi
  for planted in "cp $beside/fixtures/x ." "-D$setting=/somewhere"; do
    echo "$planted" >"$dir/src/b.cmake"
    if ! search "$dir" >/dev/null; then echo "not found: $planted"; exit 1; fi
  done
  echo "self-test passed"
  exit 0
fi

[ $# -ge 1 ] || { echo "usage: tree_stands_alone.sh ROOT [SKIP_DIR...] | --self-test" >&2; exit 2; }
if search "$@"; then
  echo "the lines above refer to the folder beside the checkout: a clone has only the project"
  exit 1
fi
echo "no file refers to the folder beside the checkout"
exit 0
