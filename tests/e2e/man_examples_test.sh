#!/usr/bin/env bash
# The examples of kestrano(1), taken from the page itself (the literal lines of its EXAMPLES
# section, roff's escapes undone), each run by bash in the home of a user who has what the
# examples name: a directory here and one in ~/phone, Google and Outlook exports, a vCard
# file, an abook address book, a khard folder ~/.contacts, and for the sync a Radicale on
# loopback. Each must succeed and do what the page says. An example that needs a server
# elsewhere (a URL of another host) is not run here, and says so.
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

# The sync's examples name a Radicale on this machine (127.0.0.1:5232, an address book of the
# user ada): one is started here, at a free port put in their place, with its storage in the
# scratch folder, and stopped at the end. khard reads the vdir the examples sync.
radicale_pid=
stop_radicale() { [ -n "$radicale_pid" ] && kill "$radicale_pid" 2>/dev/null; rm -rf "$scratch"; }
trap stop_radicale EXIT
port=
if grep -q '127.0.0.1:5232' <<<"$examples"; then
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$scratch/radicale"
  printf 'ada:secret\n' > "$scratch/radicale/users"
  printf '[server]\nhosts = 127.0.0.1:%s\n[auth]\ntype = htpasswd\nhtpasswd_filename = %s\nhtpasswd_encryption = plain\ndelay = 0\n[rights]\ntype = owner_only\n[storage]\nfilesystem_folder = %s\n' \
    "$port" "$scratch/radicale/users" "$scratch/radicale/collections" > "$scratch/radicale/config"
  /usr/bin/python3 -m radicale --config "$scratch/radicale/config" > "$scratch/radicale/log" 2>&1 &
  radicale_pid=$!
  made=
  for _ in $(seq 100); do
    if curl -s -o /dev/null -u ada:secret -X MKCOL -H 'Content-Type: application/xml' \
         --data-binary '<?xml version="1.0"?><mkcol xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav"><set><prop><resourcetype><collection/><C:addressbook/></resourcetype></prop></set></mkcol>' \
         "http://127.0.0.1:$port/ada/contacts/" -w '%{http_code}' | grep -q 201; then made=1; break; fi
    sleep 0.1
  done
  if [ -z "$made" ]; then
    if [ "${CI:-}" = true ]; then echo "cannot set up under CI: Radicale did not start"; cat "$scratch/radicale/log"; exit 1; fi
    echo "SKIPPED: Radicale could not be started on loopback (scripts/deps.sh installs it)"
    exit 77
  fi
  examples=${examples//127.0.0.1:5232/127.0.0.1:$port}
fi
mkdir -p "$HOME/.config/khard"
printf '[addressbooks]\n[[kestrano]]\npath = %s\n[general]\ndebug = no\ndefault_action = list\neditor = true\nmerge_editor = true\n' \
  "$HOME/.contacts/kestrano" > "$HOME/.config/khard/khard.conf"

failed=0
ran=0
while IFS= read -r example; do
  case $example in
    *://*127.0.0.1:*) ;;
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
if [ -n "$port" ]; then
  # The address book holds the directory's numbers, and the state says it is kept.
  cards=$(curl -s -u ada:secret -X PROPFIND -H 'Depth: 1' "http://127.0.0.1:$port/ada/contacts/" | grep -o '\.vcf</' | wc -l)
  [ "$cards" -ge 2 ] || { echo "the address book holds $cards cards after the sync"; failed=1; }
  kestrano check | grep -q '^sync state: 2 remotes' || { echo "check does not sum up the sync state"; kestrano check; failed=1; }
fi
if grep -q -- 'sync --vdir ~/.contacts/kestrano' <<<"$examples"; then
  khard list -p | grep -q Lovelace || { echo "khard does not list the synced vdir"; failed=1; }
fi
[ "$failed" = 0 ] && echo "$ran examples ok"
exit "$failed"
