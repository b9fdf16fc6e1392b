#!/bin/bash
# The demo: builds the loader (build/efi) and the host tools with the sample
# programs (build/host), packs the demo image from demo/demo.toml into
# build/demo/, lists it, and boots it under QEMU with edk2. The serial log
# shows the firmware, the loader's banner, then the sample kernel's report of
# what the loader handed it, the root pager and the root task. Repeat runs
# only rebuild what changed.
#
#   scripts/demo.sh [--el2] [--uboot]
#     --el2    the "arm:hyp" kernel (demo/demo-el2.toml) on a machine at EL2
#     --uboot  U-Boot's UEFI instead of edk2
# The run is cut off after KICKSTAGE_DEMO_SECONDS (default 60) seconds;
# normally the kernel switches the machine off within a few.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

demo=demo
el=1
qemu_opts=()
firmware=edk2
while [ $# -gt 0 ]; do
  case "$1" in
    --el2) demo=demo-el2; el=2; qemu_opts+=(--el2); shift ;;
    --uboot) firmware=uboot; shift ;;
    --help|-h) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

step() { printf '\n==== %s\n' "$*"; }
jobs="${KICKSTAGE_JOBS:-$(nproc)}"
generator=(-G Ninja)
if ! command -v ninja >/dev/null; then generator=(); fi

step "Dependencies"
scripts/install-deps.sh

step "Target build (build/efi): kickstage.efi"
if [ ! -f build/efi/CMakeCache.txt ]; then
  cmake -S . -B build/efi "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-efi.cmake >/dev/null
fi
cmake --build build/efi -j "$jobs"

step "Host build (build/host): the image tool and the sample programs"
if [ ! -f build/host/CMakeCache.txt ]; then
  cmake -S . -B build/host "${generator[@]}" -DKICKSTAGE_TARGET_BUILD_DIR="$root/build/efi" >/dev/null
fi
cmake --build build/host -j "$jobs" --target kickstage samples
kickstage=build/host/tools/kickstage
image="build/demo/$demo.img"

step "Packing $image from demo/$demo.toml"
mkdir -p build/demo
"$kickstage" pack -m "demo/$demo.toml"

step "What the image holds ($kickstage list $image)"
"$kickstage" list "$image"

step "Booting it under QEMU with $firmware ($kickstage qemu ${qemu_opts[*]} --firmware $firmware $image)"
echo "The loader's own console UART is not emulated: after its banner comes the kernel's output."
echo
log=build/demo/serial.log
status=0
"$kickstage" qemu "${qemu_opts[@]}" --firmware "$firmware" --timeout "${KICKSTAGE_DEMO_SECONDS:-60}" \
  "$image" | tee "$log" || status=$?

step "Result"
report="$(tr -d '\r' <"$log" | sed -n '/KERNEL REPORT BEGIN/,/KERNEL REPORT END/p')"
if ! grep -q "KERNEL DONE" "$log" || [ -z "$report" ]; then
  echo "The demo boot did not reach the end of the kernel (QEMU status $status); serial log: $log" >&2
  exit 1
fi
echo "The kernel reported $(printf '%s\n' "$report" | wc -l) lines and finished; serial log: $log"
echo "The same boot on the simulated board, with the loader's console output and a memory map:"
echo "  $kickstage sim --el $el $image"
echo "  $kickstage sim --el $el --map build/demo/$demo-map.svg $image"
