#!/usr/bin/env bash
# Fetches and unpacks Debian source packages, with Debian's patches applied,
# for the targets whose toolchains lack a library (WebAssembly, Windows).
#
#   scripts/deb-source.sh PACKAGE...   prints each unpacked source directory
#
# Sources land in .cache/deb-src/ (kept between runs). apt needs a source
# entry: when it has none, one is added beside the existing binary entry,
# with the same URIs and suites, and the lists are updated once.
set -euo pipefail
cd "$(dirname "$0")/.."
cache="$PWD/.cache/deb-src"
mkdir -p "$cache"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

has_sources() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}

add_sources() {
  local src=/etc/apt/sources.list.d/debian.sources uris suites
  uris=$(sed -n 's/^URIs: *//p' "$src" 2>/dev/null | head -1)
  suites=$(sed -n 's/^Suites: *//p' "$src" 2>/dev/null | head -1)
  [ -n "$uris" ] || { echo "deb-source: no binary entry in $src to copy" >&2; exit 1; }
  # A deb822 file: a one-line deb-src entry would conflict with the existing
  # entry's Signed-By.
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uris" "$suites" | $SUDO tee /etc/apt/sources.list.d/zeltamend-src.sources >/dev/null
  $SUDO apt-get update -qq
}

command -v dpkg-source >/dev/null || {
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
}

for pkg in "$@"; do
  dir=$(find "$cache/$pkg" -mindepth 1 -maxdepth 1 -type d -name "*-[0-9]*" 2>/dev/null | head -1 || true)
  if [ -z "$dir" ]; then
    has_sources || add_sources
    mkdir -p "$cache/$pkg"
    # Unpacked as the current user; apt-get source wants a writable directory.
    (cd "$cache/$pkg" && apt-get source -qq "$pkg" >/dev/null 2>&1) ||
      (apt-get update -qq && cd "$cache/$pkg" && apt-get source -qq "$pkg" >/dev/null)
    dir=$(find "$cache/$pkg" -mindepth 1 -maxdepth 1 -type d -name "*-[0-9]*" | head -1)
  fi
  [ -n "$dir" ] || { echo "deb-source: $pkg did not unpack" >&2; exit 1; }
  echo "$dir"
done
