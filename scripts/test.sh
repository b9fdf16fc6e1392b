#!/bin/bash
# The whole test run: dependencies, a host build from scratch in build/host
# (unit tests, simulator, tools), the target build in build/efi
# (kickstage.efi), then the host tests and the end-to-end tests under real
# firmware in QEMU, every benchmark once at its smallest size (so that none
# stops working unseen), the fuzz targets for a bounded time and the
# sanitizer and memcheck runs. The project's own code is built with warnings as
# errors (KICKSTAGE_WERROR), so a new warning fails the run where it is made.
# Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${KICKSTAGE_JOBS:-$(nproc)}"

step() { printf '\n==== %s\n' "$*"; }

step "Dependencies"
scripts/install-deps.sh

generator=(-G Ninja)
if ! command -v ninja >/dev/null; then generator=(); fi

step "Target build (build/efi)"
rm -rf build/efi
cmake -S . -B build/efi "${generator[@]}" -DKICKSTAGE_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-efi.cmake
cmake --build build/efi -j "$jobs"

step "Host build (build/host)"
rm -rf build/host
cmake -S . -B build/host "${generator[@]}" -DKICKSTAGE_WERROR=ON -DKICKSTAGE_TARGET_BUILD_DIR="$root/build/efi"
cmake --build build/host -j "$jobs"

step "Tests"
ctest --test-dir build/host --output-on-failure -j "$jobs"

step "Benchmarks, each once at its smallest size (scripts/bench.sh --smallest; figures not judged)"
scripts/bench.sh --smallest --host build/host --efi build/efi

step "Fuzzing (scripts/fuzz.sh, build/fuzz)"
scripts/fuzz.sh

step "Sanitizers and memcheck (scripts/sanitize.sh, build/ubsan, build/asan, build/valgrind)"
scripts/sanitize.sh
