#!/bin/bash
# Installs everything the host and target builds and the tests need, on a
# Debian 12 machine. Idempotent and non-interactive; apt is skipped when
# every package is already there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages, by name (":arm64" for the AArch64 libraries).
PACKAGES=(
  g++
  g++-aarch64-linux-gnu
  gcc-aarch64-linux-gnu
  gnu-efi:arm64
  picolibc-aarch64-linux-gnu
  libfdt-dev
  qemu-system-arm
  qemu-efi-aarch64
  u-boot-qemu
  u-boot-rpi
  u-boot-tools
  mtools
  device-tree-compiler
  cmake
  ninja-build
  libgtest-dev
  googletest
  libbenchmark-dev
  clang
  libtomlplusplus-dev
  libssl-dev
  libcli11-dev
  valgrind
  pkg-config
  python3
  libclang-rt-14-dev
  nlohmann-json3-dev
  help2man
  sbsigntool
  osslsigncode
  efitools
  swtpm
  swtpm-tools
  tpm2-tools
  openssl
  zsh
  fish
  time
  libfdisk-dev
  gdb-multiarch
  libdw-dev
)

# libfdt for AArch64 is unpacked into the project (libfdt-dev:arm64 cannot be
# installed beside the host's libfdt-dev).
LIBFDT_ARM64_DIR="$ROOT/.deps/libfdt-arm64"

SUDO=()
# As root, apt's download sandbox user could not write into the project.
APT_DOWNLOAD_OPTS=(-o APT::Sandbox::User=root)
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
  APT_DOWNLOAD_OPTS=()
fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

need_arm64_lists=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${SUDO[@]}" dpkg --add-architecture arm64
  need_arm64_lists=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_arm64_lists -eq 1 ] || [ ! -f "$LIBFDT_ARM64_DIR/usr/lib/aarch64-linux-gnu/libfdt.a" ]; then
  updated=0
  apt_update() {
    if [ $updated -eq 0 ]; then
      "${SUDO[@]}" apt-get update -q
      updated=1
    fi
  }
  if [ ${#missing[@]} -gt 0 ] || [ $need_arm64_lists -eq 1 ]; then
    apt_update
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi

  if [ ! -f "$LIBFDT_ARM64_DIR/usr/lib/aarch64-linux-gnu/libfdt.a" ]; then
    echo "install-deps: unpacking libfdt-dev:arm64 into $LIBFDT_ARM64_DIR"
    cache="$ROOT/.deps/cache"
    mkdir -p "$cache"
    rm -f "$cache"/libfdt-dev_*_arm64.deb
    if ! (cd "$cache" && apt-get download -q "${APT_DOWNLOAD_OPTS[@]}" libfdt-dev:arm64); then
      apt_update
      (cd "$cache" && apt-get download -q "${APT_DOWNLOAD_OPTS[@]}" libfdt-dev:arm64)
    fi
    rm -rf "$LIBFDT_ARM64_DIR.tmp"
    dpkg -x "$cache"/libfdt-dev_*_arm64.deb "$LIBFDT_ARM64_DIR.tmp"
    rm -rf "$LIBFDT_ARM64_DIR"
    mv "$LIBFDT_ARM64_DIR.tmp" "$LIBFDT_ARM64_DIR"
  fi
fi
