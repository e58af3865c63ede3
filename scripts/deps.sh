#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, when missing.
# Safe to run again: it asks apt only for what is not installed yet.
set -euo pipefail

packages=(
  cmake g++ make pkg-config          # build
  libncurses-dev                     # the terminal device (ncursesw)
  ncurses-term                       # end-to-end tests: direct-colour terminal descriptions
  libgtest-dev                       # unit tests
  libvterm-dev                       # end-to-end tests: a terminal emulator in the test
  libdbd-xbase-perl python3 python3-dbf  # the independent dBASE readers of tests/tools/
  libsqlite3-dev sqlite3             # the peer the benchmarks compare against (library and CLI)
  strace                             # the benchmarks count SQLite's system calls
  khard abook python3-vobject        # address books the command line's exports and imports meet
  clang libclang-rt-14-dev           # libFuzzer
  libutf8proc-dev                    # UTF-8 names: grapheme clusters, display width, NFC
  libicu-dev                         # plain forms of names (Latin-ASCII) for transliteration and search
  libphonenumber-dev                 # telephone numbers compared as numbers (E.164 under a region)
  python3-phonenumbers               # the number index's keys checked by an independent port
  libcurl4-openssl-dev libexpat1-dev # CardDAV sync: HTTP(S) and WebDAV's XML
  radicale openssl curl              # sync tests: a CardDAV server on loopback, its certificate, a second client
  bash-completion                    # the completion test
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
