#!/bin/bash
# Produces every figure of docs/performance.md:
#   1. the host benchmarks (kickstage_benchmarks; BM_whole_boot is the whole
#      simulated boot against one memmove of the bytes it moves)
#   2. bytes per instruction of the loader's move, copy and fill paths and of
#      its MD5 on the AArch64 build under QEMU with -icount shift=0
#      (benchmarks/qemu_icount.py, benchmarks/md5_icount.py)
#   3. the size of kickstage.efi by section and contributor
#      (benchmarks/image_size.py)
#   4. the boot-time budget of the demo image under QEMU, edk2 and U-Boot
#      (benchmarks/boot_time.py)
#
#   scripts/bench.sh [--host DIR] [--efi DIR] [--filter REGEX] [--only host|qemu|size|boot]
#     --host DIR     host build directory (Release; default build-perf-host)
#     --efi DIR      target build directory (default build-perf-efi)
#     --filter RE    --benchmark_filter for the host benchmarks (default: all)
#     --only PART    run one part only
#
# Both builds are configured if needed and brought up to date first. The
# host figures are wall-clock times: run on an otherwise idle machine.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
host="$root/build-perf-host"
efi="$root/build-perf-efi"
filter=""
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --host) host="$(realpath -m "$2")"; shift 2 ;;
    --efi) efi="$(realpath -m "$2")"; shift 2 ;;
    --filter) filter="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --help|-h) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

want() { [ -z "$only" ] || [ "$only" = "$1" ]; }

if want host || want qemu || want boot; then
  [ -f "$host/CMakeCache.txt" ] || cmake -S "$root" -B "$host" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$host"
fi
if want qemu || want size || want boot; then
  [ -f "$efi/CMakeCache.txt" ] || cmake -S "$root" -B "$efi" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-efi.cmake"
  cmake --build "$efi"
fi

if want host; then
  echo "== host benchmarks ($host)"
  args=()
  [ -n "$filter" ] && args=(--benchmark_filter="$filter")
  "$host/benchmarks/kickstage_benchmarks" "${args[@]}"
fi
if want qemu; then
  echo "== instruction counts under QEMU ($efi)"
  python3 "$root/benchmarks/qemu_icount.py" --efi "$efi" --host "$host"
  python3 "$root/benchmarks/md5_icount.py" --efi "$efi" --host "$host"
fi
if want size; then
  echo "== size of kickstage.efi ($efi)"
  python3 "$root/benchmarks/image_size.py" --efi "$efi"
fi
if want boot; then
  echo "== boot-time budget under QEMU ($efi)"
  python3 "$root/benchmarks/boot_time.py" --efi "$efi" --host "$host"
fi
