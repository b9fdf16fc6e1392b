#!/bin/bash
# Produces every figure of docs/performance.md:
#   1. the host benchmarks (kickstage_benchmarks; BM_whole_boot is the whole
#      simulated boot against one memmove of the bytes it moves)
#   2. bytes per instruction of the loader's move, copy and fill paths and of
#      its MD5 on the AArch64 build under QEMU with -icount shift=0
#      (benchmarks/qemu_icount.py, benchmarks/md5_icount.py)
#   3. the size of kickstage.efi by section and contributor
#      (benchmarks/image_size.py)
#   4. the image tool's time and peak memory against md5sum, dumpimage and
#      sbsign (benchmarks/tool_bench.py)
#   5. the boot-time budget of the demo image under QEMU, edk2 and U-Boot
#      (benchmarks/boot_time.py)
#
#   scripts/bench.sh [--host DIR] [--efi DIR] [--filter REGEX] [--only host|qemu|size|tool|boot] [--smallest]
#                    [--before-tool PROGRAM]
#     --host DIR     host build directory (Release; default build-perf-host)
#     --efi DIR      target build directory (default build-perf-efi)
#     --filter RE    --benchmark_filter for the host benchmarks (default: all)
#     --only PART    run one part only
#     --smallest     every benchmark once at its smallest size: a check that
#                    each still runs (the test run does this), no figures
#     --before-tool P  the image tool's part also for the kickstage program P
#                    (an older build), right after this build's
#
# Both builds are configured if needed and brought up to date first. The
# host figures are wall-clock times: run on an otherwise idle machine. The
# run starts with the date, the commit and the machine's load, which go
# with every figure pasted into docs/performance.md. Exits non-zero when a
# benchmark fails.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
host="$root/build-perf-host"
efi="$root/build-perf-efi"
filter=""
only=""
smallest=0
before_tool=""
while [ $# -gt 0 ]; do
  case "$1" in
    --host) host="$(realpath -m "$2")"; shift 2 ;;
    --efi) efi="$(realpath -m "$2")"; shift 2 ;;
    --filter) filter="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --smallest) smallest=1; shift ;;
    --before-tool) before_tool="$(realpath "$2")"; shift 2 ;;
    --help|-h) sed -n '2,32p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

want() { [ -z "$only" ] || [ "$only" = "$1" ]; }

echo "== start $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD 2>/dev/null || echo ' (modified)'), $(nproc) processors, load:$(uptime | sed 's/.*load average:/ /')"
work="$host/bench-work"
mkdir -p "$work"

if want host || want qemu || want tool || want boot; then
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
  bench="$host/benchmarks/kickstage_benchmarks"
  if [ "$smallest" = 1 ] && [ -z "$filter" ]; then
    # The first of each family is its smallest size.
    first="$("$bench" --benchmark_list_tests | awk -F/ '!seen[$1]++' |
      sed 's/[][\\.^$*+?(){}|]/\\&/g' | paste -sd'|')"
    args=(--benchmark_filter="^($first)\$" --benchmark_min_time=0.01)
  fi
  out="$work/host-benchmarks.txt"
  "$bench" "${args[@]}" 2>&1 | tee "$out"
  if grep -q "ERROR OCCURRED" "$out"; then
    echo "bench.sh: a host benchmark failed" >&2
    exit 1
  fi
fi
if want qemu; then
  echo "== instruction counts under QEMU ($efi)"
  mib=()
  [ "$smallest" = 1 ] && mib=(--module-mib 1)
  python3 "$root/benchmarks/qemu_icount.py" --efi "$efi" --host "$host" --work "$work/icount" "${mib[@]}"
  python3 "$root/benchmarks/md5_icount.py" --efi "$efi" --host "$host" --work "$work/md5-icount" "${mib[@]}"
fi
if want size; then
  echo "== size of kickstage.efi ($efi)"
  python3 "$root/benchmarks/image_size.py" --efi "$efi"
fi
if want boot; then
  echo "== boot-time budget under QEMU ($efi)"
  runs=()
  [ "$smallest" = 1 ] && runs=(--runs 1)
  python3 "$root/benchmarks/boot_time.py" --efi "$efi" --host "$host" --work "$work/boot" "${runs[@]}"
fi
if want tool; then
  echo "== image tool: time and memory against md5sum, dumpimage and sbsign"
  small=()
  [ "$smallest" = 1 ] && small=(--smallest)
  python3 "$root/benchmarks/tool_bench.py" --efi "$efi" --host "$host" --work "$work/tool" "${small[@]}"
  if [ -n "$before_tool" ]; then
    python3 "$root/benchmarks/tool_bench.py" --efi "$efi" --host "$host" --work "$work/tool" "${small[@]}" \
      --kickstage "$before_tool"
  fi
fi
echo "== done $(date -u '+%Y-%m-%d %H:%M UTC'), load:$(uptime | sed 's/.*load average:/ /')"
