#!/usr/bin/env bash
# "kickstage qemu --dry-run" prints a command that runs as printed: the
# board, the firmware, the ESP made by "kickstage esp", the plugin with the
# loader's own arguments, extra arguments at the end; run, it boots the
# image to the kernel's end.
#   qemu_dry_run.sh KICKSTAGE LOADER SAMPLES WORK
set -euo pipefail
tool=$1 loader=$2 samples=$3 work=$4
fail() { echo "FAIL $*" >&2; exit 1; }
mkdir -p "$work"
"$tool" pack -l "$loader" -o "$work/dry.img" -c "kickstage -mem=0x3c000000@0x80200000" \
  -k "$samples/sample_kernel.elf" -p "$samples/sample_root_pager.elf" -t "$samples/sample_root_task.elf" >/dev/null

line=$("$tool" qemu --dry-run --el2 --firmware uboot "$work/dry.img" -- -d guest_errors)
pattern='^esp=\$\(mktemp --suffix=\.img\) && trap .* && [^ ]*/kickstage esp [^ ]*/dry\.img --size [0-9]+ -o "\$esp" >/dev/null && '
pattern+='qemu-system-aarch64 -M virt,virtualization=on -cpu cortex-a53 -m 2048M -smp 1 -nodefaults .* '
pattern+='-bios /usr/lib/u-boot/qemu_arm64/u-boot.bin -drive if=virtio,file="\$esp",format=raw,readonly=on .*'
pattern+='-plugin [^ ]*/kickstage-qemu-plugin.so,sig=[0-9a-f]{64},entry=0x[0-9a-f]+,size=0x[0-9a-f]+,'
pattern+='uart=0x401c8000,reset=0x40088000:0xa50f,endless=1,events=2 -d guest_errors$'
[[ $line =~ $pattern ]] || fail "dry-run line: $line"

# Run as printed (edk2, EL1): the board UART's bytes as the plugin's event
# lines on standard error, the loader's ("uart") and the kernel's ("text",
# its report up to "KERNEL DONE"), the sample root task's lines on the
# serial console.
line=$("$tool" qemu --dry-run "$work/dry.img")
timeout 120 sh -c "$line" >"$work/dry.out" 2>"$work/dry.err" || fail "the printed command failed: $(tail -5 "$work/dry.err")"
grep -q "root task: running at" "$work/dry.out" || fail "no root task: $(tail -5 "$work/dry.out")"
grep -q "^uart 55 " "$work/dry.err" || fail "no board UART events"
kernel=$(sed -n 's/^text \([0-9a-f][0-9a-f]\) .*/\\x\1/p' "$work/dry.err" | tr -d '\n')
printf "$kernel" | grep -q "KERNEL DONE" || fail "no KERNEL DONE on the board UART"

# An ESP image is booted as it is: its own path on the command line.
"$tool" esp "$work/dry.img" -o "$work/dry-esp.img" >/dev/null
[[ $("$tool" qemu --dry-run "$work/dry-esp.img") == qemu-system-aarch64\ *file=$work/dry-esp.img,* ]] ||
  fail "ESP dry-run line"

# Secure Boot under edk2: the code and a copy of the variable store (made by
# the command itself, removed at its end) as the two flash devices, no -bios.
line=$("$tool" qemu --dry-run --secure-boot "$work/dry.img")
pattern='^esp=\$\(mktemp --suffix=\.img\) && vars=\$\(mktemp --suffix=\.img\) && trap .rm -f "\$esp" "\$vars". EXIT && '
pattern+='[^ ]*/kickstage esp [^ ]*/dry\.img --size [0-9]+ -o "\$esp" >/dev/null && cp /usr/share/AAVMF/[^ ]* "\$vars" && '
pattern+='qemu-system-aarch64 -M virt -cpu cortex-a53 -m 2048M -smp 1 -nodefaults -nographic -monitor none -serial stdio '
pattern+='-drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/AAVMF/AAVMF_CODE.fd '
pattern+='-drive if=pflash,format=raw,unit=1,file="\$vars" -drive if=virtio,file="\$esp",format=raw,readonly=on '
[[ $line =~ $pattern ]] || fail "Secure Boot dry-run line: $line"

# --dump-dtb passes no QEMU note through.
err=$("$tool" qemu --dump-dtb "$work/virt.dtb" 2>&1 >/dev/null)
[ -z "$err" ] || fail "--dump-dtb printed: $err"
[ -s "$work/virt.dtb" ] || fail "no device tree dumped"
# With an image: QEMU gets it read-only, its format named (no note that
# QEMU guessed it), and the image stays as it was.
before=$(md5sum <"$work/dry.img")
[[ $("$tool" qemu --dry-run --dump-dtb "$work/virt.dtb" "$work/dry.img") == *" -drive if=virtio,file=$work/dry.img,format=raw,readonly=on "* ]] ||
  fail "--dump-dtb IMAGE dry-run line"
rm "$work/virt.dtb"
err=$("$tool" qemu --dump-dtb "$work/virt.dtb" "$work/dry.img" 2>&1 >/dev/null)
[ -z "$err" ] || fail "--dump-dtb IMAGE printed: $err"
[ -s "$work/virt.dtb" ] || fail "no device tree dumped with an image"
[ "$(md5sum <"$work/dry.img")" = "$before" ] || fail "--dump-dtb changed the image"
echo "ok   qemu --dry-run and --dump-dtb"
