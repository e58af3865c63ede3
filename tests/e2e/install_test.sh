#!/usr/bin/env bash
# cmake --install into a scratch prefix: every file in its place, the man pages readable by
# man, and the installed program copying the shipped help files into a directory without
# them (and leaving a directory's own help files alone).
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/kestrano_install_XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/kestrano bin/qc share/kestrano/kestrano.HLP share/kestrano/kestrano.NDX \
         share/man/man1/kestrano.1 share/man/man1/qc.1 share/bash-completion/completions/kestrano; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -x "$prefix/bin/qc" ] || { echo "qc is not executable"; exit 1; }
MANWIDTH=80 man -l "$prefix/share/man/man1/kestrano.1" 2>&1 | grep -q "bb751922-834f-5696-b7de-98ad2bdab38f" \
  || { echo "the man page does not render with the UID namespace"; exit 1; }
MANWIDTH=80 man -l "$prefix/share/man/man1/qc.1" 2>&1 | grep -q "KESTRANO_EDIT_ERROR_FILE" \
  || { echo "the qc page does not render"; exit 1; }
"$prefix/bin/kestrano" --version | grep -q '^kestrano ' || { echo "--version"; exit 1; }

# The full-screen program in a pseudo-terminal whose type is unknown: it copies the help
# files before it finds it cannot use the terminal, and ends with its message.
empty="$prefix/empty"; own="$prefix/own"
mkdir "$empty" "$own"
echo "my own help" > "$own/kestrano.HLP"
for d in "$empty" "$own"; do
  TERM=no-such-terminal script -qec "$prefix/bin/kestrano -C $d" /dev/null >/dev/null 2>&1 || true
done
cmp -s "$empty/kestrano.HLP" "$prefix/share/kestrano/kestrano.HLP" || { echo "help text not copied"; exit 1; }
cmp -s "$empty/kestrano.NDX" "$prefix/share/kestrano/kestrano.NDX" || { echo "help index not copied"; exit 1; }
[ "$(cat "$own/kestrano.HLP")" = "my own help" ] || { echo "a directory's own help file was replaced"; exit 1; }
[ ! -e "$own/kestrano.NDX" ] || { echo "half of a help set was filled in"; exit 1; }
echo "install ok"
