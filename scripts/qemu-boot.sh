#!/bin/bash
# Boots an EFI application under QEMU with real UEFI firmware: the same as
# "kickstage qemu" (the launcher every QEMU start of the project goes
# through), with the tool of the host build.
#
#   scripts/qemu-boot.sh [kickstage qemu options] IMAGE [-- qemu arguments...]
#     --firmware edk2|uboot  edk2 (the default) or U-Boot's UEFI
#     --timeout SECONDS      end the run after that long (exit status 124)
#     --el 1|2, --el2        the exception level the firmware runs at
#     --cpu NAME             processor model (default cortex-a53)
#     --memory SIZE          RAM size (default 2G)
#
# The tool is $KICKSTAGE, or build/host/tools/kickstage (scripts/demo.sh
# and scripts/test.sh build it). Exit status: that of "kickstage qemu"
# (kickstage qemu --help lists it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  --help|-h) sed -n '2,15p' "$0"; exit 0 ;;
esac
kickstage="${KICKSTAGE:-$root/build/host/tools/kickstage}"
if [ ! -x "$kickstage" ]; then
  echo "qemu-boot.sh: $kickstage not built (cmake --build build/host --target kickstage)" >&2
  exit 1
fi
exec "$kickstage" qemu "$@"
