#!/bin/bash
# Boots an EFI application under qemu-system-aarch64 (-M virt) with real
# UEFI firmware: the image is put on a read-only FAT drive as
# EFI/BOOT/BOOTAA64.EFI, which the firmware starts by itself. The serial
# console (firmware log and the application's ConOut) goes to stdout.
#
#   scripts/qemu-boot.sh [options] IMAGE [extra qemu arguments...]
#     --firmware edk2|uboot  edk2 (QEMU_EFI.fd, the default) or U-Boot's UEFI
#     --timeout SECONDS      end the run after that long (exit status 0)
#     --el2                  start at EL2 (-M virt,virtualization=on)
#     --cpu NAME             processor model (default cortex-a57)
#     --memory SIZE          RAM size (default 2G)
#
# Without --timeout the run lasts until QEMU ends (Ctrl-A x quits).
# The S32G console UART at 0x401C8000 is plain RAM on this board; its status
# word is preset so that the UART driver's start-up finishes. Output written
# to it after the switch to the board UART is not visible.
set -euo pipefail

firmware=edk2
timeout_s=
machine=virt
cpu=cortex-a57
memory=2G
while [ $# -gt 0 ]; do
  case "$1" in
    --firmware) firmware="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --el2) machine=virt,virtualization=on; shift ;;
    --cpu) cpu="$2"; shift 2 ;;
    --memory) memory="$2"; shift 2 ;;
    --help|-h) sed -n '2,17p' "$0"; exit 0 ;;
    --) shift; break ;;
    -*) echo "qemu-boot.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ]; then
  echo "usage: qemu-boot.sh [options] IMAGE [qemu arguments...]" >&2
  exit 2
fi
image="$1"
shift
if [ ! -f "$image" ]; then
  echo "qemu-boot.sh: no such image: $image" >&2
  exit 2
fi

case "$firmware" in
  edk2) bios=/usr/share/qemu-efi-aarch64/QEMU_EFI.fd ;;
  uboot) bios=/usr/lib/u-boot/qemu_arm64/u-boot.bin ;;
  *) echo "qemu-boot.sh: unknown firmware $firmware" >&2; exit 2 ;;
esac

fat="$(mktemp -d "${TMPDIR:-/tmp}/kickstage-fat.XXXXXX")"
trap 'rm -rf "$fat"' EXIT
mkdir -p "$fat/EFI/BOOT"
cp "$image" "$fat/EFI/BOOT/BOOTAA64.EFI"

cmd=(qemu-system-aarch64 -M "$machine" -cpu "$cpu" -m "$memory" -smp 1
  -bios "$bios"
  -drive "if=virtio,file=fat:$fat,format=raw,readonly=on"
  -boot menu=on,splash-time=0
  -nographic -monitor none -serial stdio -net none
  -device loader,addr=0x401C8008,data=0x1000,data-len=4
  "$@")

if [ -n "$timeout_s" ]; then
  # The loader never returns to the firmware: a bounded run ends by time.
  status=0
  timeout --kill-after=5 "$timeout_s" "${cmd[@]}" </dev/null || status=$?
  if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    status=0
  fi
  exit $status
fi
exec "${cmd[@]}"
