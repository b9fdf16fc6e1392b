#!/bin/bash
# Builds kickstage.efi twice from the same sources, in build directories at
# two different paths, and compares the images byte for byte: nothing of the
# build's location or time may end up in the image.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/kickstage-repro.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

build() {
  cmake -S "$root" -B "$1" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-efi.cmake" >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log"; exit 1; }
  cmake --build "$1" --target kickstage -j "${KICKSTAGE_JOBS:-$(nproc)}" >"$tmp/build.log" 2>&1 ||
    { tail -50 "$tmp/build.log"; exit 1; }
}

first="$tmp/a"
second="$tmp/another/much/longer/build/directory"
build "$first"
sleep 1  # a different wall-clock second for the second build
build "$second"
if cmp "$first/kickstage.efi" "$second/kickstage.efi"; then
  echo "kickstage.efi is the same from $first and $second"
  echo "1 passed, 0 failed"
else
  echo "kickstage.efi differs between $first and $second"
  echo "0 passed, 1 failed"
  exit 1
fi
