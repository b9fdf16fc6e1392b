#!/bin/bash
# Builds kickstage.efi and boots it under QEMU with edk2: the firmware log,
# then the loader's banner on the firmware console. The run ends by itself
# after KICKSTAGE_DEMO_SECONDS (default 12) seconds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
generator=(-G Ninja)
if ! command -v ninja >/dev/null; then generator=(); fi
if [ ! -f build/efi/CMakeCache.txt ]; then
  cmake -S . -B build/efi "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-efi.cmake >/dev/null
fi
cmake --build build/efi -j "$(nproc)" --target kickstage

echo
echo "Booting build/efi/kickstage.efi under QEMU (edk2); the loader's banner follows the firmware log."
echo
scripts/qemu-boot.sh --timeout "${KICKSTAGE_DEMO_SECONDS:-12}" build/efi/kickstage.efi
