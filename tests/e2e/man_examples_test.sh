#!/usr/bin/env bash
# The examples of kestrano(1), taken from the page itself (the literal lines of its EXAMPLES
# section, roff's escapes undone), each run by bash in the home of a user who has what the
# examples name: a directory here and one in ~/phone, Google and Outlook exports, a vCard
# file, an abook address book, a khard folder ~/.contacts. Each must succeed and do what the
# page says. An example that needs a server (a URL) is not run here, and says so.
#   man_examples_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
page="$src/docs/kestrano.1"
for peer in abook; do
  if ! command -v "$peer" >/dev/null; then
    if [ "${CI:-}" = true ]; then echo "cannot set up under CI: $peer is missing"; exit 1; fi
    echo "SKIPPED: $peer is missing (scripts/deps.sh installs it)"
    exit 77
  fi
done

examples=$(awk '/^\.SH EXAMPLES/ { on = 1; next } /^\.SH/ { on = 0 }
                on && /^\.nf/ { literal = 1; next } on && /^\.fi/ { literal = 0; next }
                on && literal' "$page" |
           sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\(aq/'"'"'/g' -e 's/\\e/\\/g')
[ -n "$examples" ] || { echo "no examples found in $page"; exit 1; }

scratch=$(mktemp -d /tmp/kestrano_examples_XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" PATH="$build:$PATH" LC_ALL=C.UTF-8
mkdir -p "$HOME/phone" "$HOME/.contacts" "$HOME/.abook" "$scratch/work"
cd "$scratch/work"
printf 'First Name,Last Name,Telephone,Company\r\nAda,Lovelace,555-0100,Acme\r\nCharles,Babbage,555-0150,Engines\r\n' > seed.csv
kestrano import seed.csv >/dev/null 2>&1
kestrano -C "$HOME/phone" import "$scratch/work/seed.csv" >/dev/null 2>&1
printf '%s\n' 'Name,Given Name,Additional Name,Family Name,Organization 1 - Name,Phone 1 - Type,Phone 1 - Value' \
  'Grace Hopper,Grace,,Hopper,Navy,Mobile,555-0300' > google.csv
printf '%s\r\n' '"First Name","Middle Name","Last Name","Company","Business Phone"' \
  '"Alan","","Turing","Bletchley Park","555-0200"' > outlook.csv
printf '%s\r\n' BEGIN:VCARD VERSION:3.0 'N:Jackson;Mary;;;' 'FN:Mary Jackson' 'TEL;TYPE=VOICE:555-0400' END:VCARD > phone.vcf
printf '%s\n' '# abook addressbook file' '' '[format]' 'program=abook' 'version=0.6.1' '' '' \
  '[0]' 'name=Katherine Johnson' 'email=kj@example.org' 'phone=555-0500' > "$HOME/.abook/addressbook"

failed=0
ran=0
while IFS= read -r example; do
  case $example in
    *://*) echo "SKIPPED (needs a server): $example"; continue ;;
  esac
  ran=$((ran + 1))
  if ! out=$(bash -o pipefail -c "$example" 2>&1 </dev/null); then
    echo "example failed: $example"
    echo "$out"
    failed=1
  fi
done <<<"$examples"
[ "$ran" -ge 5 ] || { echo "only $ran examples ran"; exit 1; }

# What the examples did, where the page names it.
expect_found() {  # DIR LAST: kestrano finds the last name in DIR
  kestrano -C "$1" find --by last --exact "$2" >/dev/null || { echo "$2 is not in $1"; failed=1; }
}
if grep -q 'import google.csv' <<<"$examples"; then
  for last in Hopper Turing Jackson; do expect_found . "$last"; done
fi
if grep -q '^abook ' <<<"$examples"; then expect_found . Johnson; fi
if grep -q -- '-o contacts.vcf' <<<"$examples"; then
  grep -q '^VERSION:4.0' contacts.vcf || { echo "contacts.vcf is not vCard 4.0"; failed=1; }
fi
if grep -q -- '--vdir ~/.contacts/kestrano' <<<"$examples"; then
  [ "$(find "$HOME/.contacts/kestrano" -name '*.vcf' | wc -l)" -ge 2 ] || { echo "no cards in ~/.contacts/kestrano"; failed=1; }
fi
if grep -q 'init --encoding utf-8' <<<"$examples"; then
  [ "$(cat "$HOME/office/KESTRANS.CPG" 2>/dev/null)" = UTF-8 ] || { echo "~/office is not a UTF-8 directory"; failed=1; }
fi
if grep -q 'phone convert --encoding utf-8' <<<"$examples"; then
  [ "$(cat "$HOME/phone/KESTRANS.CPG" 2>/dev/null)" = UTF-8 ] || { echo "~/phone was not converted"; failed=1; }
  expect_found "$HOME/phone" Lovelace
fi
if grep -q '^kestrano who ' <<<"$examples"; then
  kestrano who 555-0100 | grep -q Lovelace || { echo "who does not find 555-0100"; failed=1; }
fi
if grep -q 'init --encoding utf-8 --region DE' <<<"$examples"; then
  [ "$(kestrano -C "$HOME/office" region)" = DE ] || { echo "~/office has not the region DE"; failed=1; }
fi
[ "$failed" = 0 ] && echo "$ran examples ok"
exit "$failed"
