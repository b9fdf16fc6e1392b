#!/bin/bash
# The demo: builds the loader (build/efi) and the host tools with the sample
# programs (build/host), packs the demo image from demo/demo.toml into
# build/demo/, lists it, writes the EFI system partition image a board
# would boot (build/demo/esp.img) and boots that under QEMU with edk2. The
# run shows the firmware, the loader's banner, the loader's own console (its
# S32G UART, lines marked "[board UART]"), then the sample kernel's report
# of what the loader handed it, the root pager and the root task. Repeat
# runs only rebuild what changed.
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
# Everything "cmake --install build/host" installs, and the sample programs.
cmake --build build/host -j "$jobs" --target kickstage kickstage_qemu_plugin kickstage_man samples
kickstage=build/host/tools/kickstage
image="build/demo/$demo.img"

step "Packing $image from demo/$demo.toml"
mkdir -p build/demo
"$kickstage" pack -m "demo/$demo.toml"

step "What the image holds ($kickstage list $image)"
"$kickstage" list "$image"

esp=build/demo/esp.img
step "The EFI system partition image for a card ($kickstage esp $image -o $esp)"
"$kickstage" esp "$image" -o "$esp"

step "Booting it under QEMU with $firmware ($kickstage qemu ${qemu_opts[*]} --firmware $firmware $esp)"
echo "Lines marked [board UART] are the S32G console UART the plugin plays: the loader's, then the kernel's."
echo
log=build/demo/serial.log
uart_log=build/demo/uart.log
status=0
"$kickstage" qemu "${qemu_opts[@]}" --firmware "$firmware" --timeout "${KICKSTAGE_DEMO_SECONDS:-60}" \
  --serial-log "$log" --uart-log "$uart_log" "$esp" || status=$?

step "Result"
# The kernel prints on the board's console UART: in an S32G image that is the
# board UART, on a board whose console is the serial port the serial log.
report="$(cat "$log" "$uart_log" | tr -d '\r' | sed -n '/KERNEL REPORT BEGIN/,/KERNEL REPORT END/p')"
if [ "$status" -ne 0 ] || ! cat "$log" "$uart_log" | grep -q "KERNEL DONE" || [ -z "$report" ]; then
  echo "The demo boot did not reach the end of the kernel (kickstage qemu status $status); serial log: $log" >&2
  exit 1
fi
echo "The kernel reported $(printf '%s\n' "$report" | wc -l) lines and finished; serial log: $log,"
echo "the board UART: $uart_log"
echo "The same boot on the simulated board, with the loader's console output and a memory map:"
echo "  $kickstage sim --el $el $image"
echo "  $kickstage sim --el $el --map build/demo/$demo-map.svg $image"
