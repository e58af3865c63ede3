#!/usr/bin/env bash
# The bash completion as installed by cmake --install, loaded by Debian's bash-completion
# the way an interactive shell loads it (by the command's name, from the prefix's
# share/bash-completion/completions), completing commands, options, --by fields, formats,
# files and directories; and for every command the program lists, the options its help
# text names, so the completion cannot drift from the program.
#   completion_test.sh BUILD_DIR
set -euo pipefail
build=$1
loader=/usr/share/bash-completion/bash_completion
if [ ! -r "$loader" ]; then
  if [ "${CI:-}" = true ]; then
    echo "cannot set up under CI: $loader is missing (scripts/deps.sh installs bash-completion)"
    exit 1
  fi
  echo "SKIPPED: $loader is missing (scripts/deps.sh installs bash-completion)"
  exit 77
fi
prefix=$(mktemp -d /tmp/kestrano_completion_XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/share/bash-completion/completions/kestrano" ] || { echo "the completion is not installed"; exit 1; }
work="$prefix/work"
mkdir -p "$work/adir"
: > "$work/afile"
cd "$work"

# Runs in a shell of its own, as an interactive one would have it: the program on PATH from
# the prefix, the completion found by bash-completion's loader.
PATH="$prefix/bin:$PATH" XDG_DATA_DIRS="$prefix/share" HOME="$work" bash --norc --noprofile <<'EOF'
set -u
. /usr/share/bash-completion/bash_completion
__load_completion kestrano || { echo "bash-completion did not load the completion for kestrano"; exit 1; }
[ "$(complete -p kestrano)" = "complete -F _kestrano kestrano" ] || { echo "not bound: $(complete -p kestrano)"; exit 1; }
failed=0

export LC_ALL=C

# The candidates for a line as typed (the completion at its end), sorted, on one line. The
# words are split as readline splits them: at blanks, and with "=" a word of its own.
candidates() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  read -ra COMP_WORDS <<<"${1//=/ = }"
  case $1 in *" " | *=) COMP_WORDS+=("") ;; esac
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kestrano kestrano "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local got
  got=$(candidates "$2")
  if [ "$got" != "$1" ]; then
    echo "completing [$2]: got [$got], want [$1]"
    failed=1
  fi
}

commands=$(kestrano --help | awk '/^Commands:/ { on = 1; next } /^$/ { on = 0 } on { print $1 }' | sort | tr '\n' ' ' | sed 's/ $//')
for c in check export find import list pack repair search; do
  case " $commands " in *" $c "*) ;; *) echo "kestrano --help does not list $c"; failed=1 ;; esac
done
expect "$commands" "kestrano "
expect "list" "kestrano li"
expect "--directory --help --version -C -V -h" "kestrano -"
expect "adir" "kestrano -C "
expect "adir" "kestrano --directory "
expect "--by --format --from --help" "kestrano list --"
expect "company first last telephone" "kestrano list --by "
expect "first" "kestrano list --by f"
expect "company first last telephone" "kestrano list --by="
expect "last" "kestrano list --by=l"
expect "csv table tsv" "kestrano list --format "
expect "csv" "kestrano find --format c"
expect "csv vcard3 vcard4" "kestrano export --format "
expect "adir afile" "kestrano export -o "
expect "adir" "kestrano export --vdir "
expect "adir afile" "kestrano import "
expect "adir afile" "kestrano import --columns name,-,telephone,-,- "
expect "" "kestrano import --columns "
expect "" "kestrano find --by last "
expect "--exact" "kestrano -C adir find --e"
expect "--by --format --help" "kestrano search --"
expect "company first last telephone" "kestrano search --by "
expect "" "kestrano search acme "
expect "search" "kestrano sea"
expect "--help" "kestrano check --"

# Every option a command's usage names is offered for it.
for c in $commands; do
  want=$( (kestrano "$c" --help | sed -n '/^Usage:/,/^$/p' | grep -oE -- '(^|[[ ])--?[a-zA-Z][-a-zA-Z]*' | tr -d '[ '; echo --help) | sort -u | tr '\n' ' ' | sed 's/ $//')
  got=$(candidates "kestrano $c -" | tr ' ' '\n' | sort -u | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$want" ] || { echo "options of $c: got [$got], want [$want]"; failed=1; }
done
exit $failed
EOF
echo "completion ok"
