#!/bin/bash
# The link-time check of EFI images (cmake/make_efi_image.cmake) refuses what
# the self-relocation would run wrongly: relocations other than
# R_AARCH64_RELATIVE, and gnu-efi's own byte-wise memcpy/memset serving the
# program. A correct link passes and yields the PE file.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/kickstage-imgcheck.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cc=aarch64-linux-gnu-gcc
passed=0
failed=0

check_image() {  # ELF expected-message-or-"ok"
  local out
  out="$(cmake -DIN="$1" -DELF="$tmp/out.elf" -DEFI="$tmp/out.efi" \
    -DREADELF=aarch64-linux-gnu-readelf -DNM=aarch64-linux-gnu-nm \
    -DOBJCOPY=aarch64-linux-gnu-objcopy -P "$root/cmake/make_efi_image.cmake" 2>&1)"
  local rc=$?
  if [ "$2" = ok ]; then
    if [ $rc -eq 0 ] && [ -s "$tmp/out.efi" ]; then
      echo "ok   accepted: $1"; passed=$((passed + 1))
    else
      echo "FAIL refused a correct image: $out"; failed=$((failed + 1))
    fi
  elif [ $rc -ne 0 ] && grep -q "$2" <<<"$(tr '\n' ' ' <<<"$out" | tr -s ' ')"; then
    echo "ok   refused ($2): $1"; passed=$((passed + 1))
  else
    echo "FAIL expected a refusal with '$2', got: $out"; failed=$((failed + 1))
  fi
}

cat >"$tmp/app.c" <<'C'
#include <efi.h>
#include <efilib.h>
void* memcpy(void*, const void*, unsigned long);
void* memset(void*, int, unsigned long);
static char a[4096], b[4096];
EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  InitializeLib(image, st);
  memset(a, 1, sizeof a);
  memcpy(b, a, sizeof a);
  return b[100];
}
C
cflags=(-O2 -fpic -ffreestanding -fno-stack-protector -I/usr/include/efi -I/usr/include/efi/aarch64)
link=(-nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-T,"$root/efi/kickstage.lds"
  -Wl,--no-warn-rwx-segments -Wl,--build-id=none -Wl,--defsym=EFI_SUBSYSTEM=10 "$tmp/pe_header.o")
libc=/usr/lib/picolibc/aarch64-linux-gnu/lib/release/libc.a
$cc "${cflags[@]}" -c "$tmp/app.c" -o "$tmp/app.o"
$cc -c "$root/efi/pe_header.S" -o "$tmp/pe_header.o"
aarch64-linux-gnu-objcopy --localize-symbol=memcpy --localize-symbol=memset /usr/lib/libefi.a "$tmp/libefi-local.a"

$cc "${link[@]}" "$tmp/app.o" -Wl,--start-group "$tmp/libefi-local.a" /usr/lib/libgnuefi.a "$libc" -Wl,--end-group -o "$tmp/good.elf"
check_image "$tmp/good.elf" ok

$cc "${link[@]}" "$tmp/app.o" -Wl,--start-group /usr/lib/libefi.a /usr/lib/libgnuefi.a "$libc" -Wl,--end-group -o "$tmp/bytewise.elf"
check_image "$tmp/bytewise.elf" "private byte-wise copy"

# A shared link keeps a symbol reference that only a dynamic linker resolves.
printf 'extern int ext; int* p = &ext;\nvoid* q = &q;\n' >"$tmp/shared.c"
$cc -fpic -shared -nostdlib -Wl,-T,"$root/efi/kickstage.lds" -Wl,--defsym=EFI_SUBSYSTEM=10 \
  -Wl,--no-warn-rwx-segments -Wl,--build-id=none "$tmp/pe_header.o" "$tmp/shared.c" -o "$tmp/shared.elf" 2>/dev/null
check_image "$tmp/shared.elf" "applies R_AARCH64_RELATIVE only"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
