#!/usr/bin/env bash
# Sanitizer and memcheck runs, each of which must report nothing:
#  1. every host test under UndefinedBehaviorSanitizer (build/ubsan);
#  2. every host test under AddressSanitizer (build/asan); simulated memory
#     lies wherever the host maps it, so none skips;
#     both with the end-to-end tests, kickstage.efi from build/efi: the tool
#     that runs QEMU, its TPM and Secure Boot set-up is sanitized, the QEMU
#     plugin (loaded by QEMU, which is not) is built without the sanitizer;
#  3. whole boots on the simulated board under valgrind memcheck: the demo
#     image, the same image placed elsewhere by the firmware, RAM from a
#     device tree (also with the tree and the image low, where valgrind
#     keeps its own maps), RAM above the host's 47-bit addresses, and a
#     fatal stop. They use the plain host build (build/host).
# build/efi and build/host are made as scripts/test.sh makes them when they
# are missing.
# Reports are kept as files in build/<ubsan|asan>/sanitizer-reports and
# build/valgrind; the script exits non-zero on any report or failed test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs="${KICKSTAGE_JOBS:-$(nproc)}"
generator=(-G Ninja)
command -v ninja >/dev/null || generator=()
problems=0

step() { printf '\n==== %s\n' "$*"; }
seconds_since() { echo $(($(date +%s) - $1)); }

# The options are applied to a build folder made before too.
configure() {  # dir, cmake options...
  local dir=$1 made=()
  shift
  [ -f "$dir/CMakeCache.txt" ] || made=("${generator[@]}")
  cmake -S . -B "$dir" "${made[@]}" "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log" >&2
    return 1
  }
}

# The loader the end-to-end tests boot, configured again so that its build
# line is the commit's, as the sanitized builds' simulated loader prints it.
mkdir -p build
configure build/efi -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-efi.cmake
cmake --build build/efi -j "$jobs" >build/efi.build.log 2>&1 || {
  tail -40 build/efi.build.log >&2
  exit 1
}

# One sanitizer build with all host tests; reports go to files, one per
# process, so that those of forked children count too.
sanitized_tests() {  # name, cmake option
  local name=$1 option=$2 dir=build/$1 start
  start=$(date +%s)
  step "Host tests under $name ($dir)"
  mkdir -p build
  configure "$dir" -D"$option"=ON -DKICKSTAGE_TARGET_BUILD_DIR="$root/build/efi"
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || {
    tail -40 "$dir/build.log" >&2
    echo "$name: build failed" >&2
    problems=$((problems + 1))
    return
  }
  local reports=$dir/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$root/$reports/report" \
  ASAN_OPTIONS="log_path=$root/$reports/report" \
    ctest --test-dir "$dir" -j "$jobs" --timeout 900 --output-on-failure >"$dir/ctest.log" 2>&1 ||
    status=$?
  local passed skipped failed found
  passed=$(grep -c '   Passed ' "$dir/ctest.log" || true)
  skipped=$(grep -c '\*\*\*Skipped' "$dir/ctest.log" || true)
  failed=$(grep -cE '\*\*\*(Failed|Exception|Timeout)|Not Run' "$dir/ctest.log" || true)
  found=$(find "$reports" -type f | wc -l)
  echo "$name: $passed passed, $skipped skipped, $failed failed, $found report(s), $(seconds_since "$start") s"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    problems=$((problems + 1))
    grep -E '\*\*\*(Failed|Exception|Timeout)|Not Run' "$dir/ctest.log" | sed 's/^/  /' >&2 || true
    for f in $(find "$reports" -type f | head -3); do
      echo "  --- $f" >&2
      head -20 "$f" | sed 's/^/  /' >&2
    done
  fi
}

sanitized_tests ubsan KICKSTAGE_UBSAN
sanitized_tests asan KICKSTAGE_ASAN

step "Simulated boots under valgrind memcheck (build/valgrind)"
start=$(date +%s)
if ! command -v valgrind >/dev/null; then
  echo "valgrind not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
configure build/host -DKICKSTAGE_TARGET_BUILD_DIR="$root/build/efi"
cmake --build build/host -j "$jobs" --target kickstage samples >build/host.tool.log 2>&1 || {
  tail -40 build/host.tool.log >&2
  exit 1
}

out=build/valgrind
rm -rf "$out"
mkdir -p "$out"
tool=build/host/tools/kickstage
$tool pack -m demo/demo.toml -o "$out/demo.img" >/dev/null
$tool pack -m demo/demo.toml -c "kickstage -modaddr 0x01100000" -o "$out/no-mem.img" >/dev/null
$tool pack -m demo/demo.toml -o "$out/high.img" \
  -c "kickstage -modaddr 0xffff8fe00000 -mem=0x3c000000@0x80200000 -mem=1G@0x1000000000000" >/dev/null
dtc -q -I dts -O dtb -o "$out/board.dtb" tests/sim/fixtures/s32g_board.dts

# name, expected exit status of "kickstage sim", its arguments
boot() {
  local name=$1 expect=$2
  shift 2
  local status=0
  valgrind --tool=memcheck --error-exitcode=99 --log-file="$root/$out/$name.%p.memcheck" \
    "$tool" sim "$@" >"$out/$name.txt" 2>&1 || status=$?
  local errors
  errors=$(grep -h 'ERROR SUMMARY:' "$out/$name".*.memcheck | awk '{s += $4} END {print s + 0}')
  echo "$name: exit $status (want $expect), $errors memcheck error(s)"
  if [ "$status" -ne "$expect" ] || [ "$errors" -ne 0 ]; then
    problems=$((problems + 1))
    tail -5 "$out/$name.txt" | sed 's/^/  /' >&2
  fi
}
boot demo 0 "$out/demo.img"
boot demo-placed-higher 0 --at 0x98000000 "$out/demo.img"
boot ram-from-device-tree 0 --dtb "$out/board.dtb" "$out/no-mem.img"
boot device-tree-and-image-low 0 --memory 512M@0x40000000 --memory 2G@0x80000000 --at 0x50000000 \
  --dtb "$out/board.dtb" --dtb-at 0x48000000 "$out/no-mem.img"
boot ram-above-47-bits 0 --memory 2G@0x80000000 --memory 1G@0x1000000000000 --at 0x1000000100000 \
  "$out/high.img"
boot fatal-stop 5 "$out/no-mem.img"
echo "valgrind: $(seconds_since "$start") s"

if [ "$problems" -ne 0 ]; then
  echo "sanitize: $problems problem(s)" >&2
  exit 1
fi
echo "sanitize: no reports"
