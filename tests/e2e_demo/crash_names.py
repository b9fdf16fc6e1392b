#!/usr/bin/env python3
"""A crash named by function: a kernel that stops with an undefined
instruction on purpose, and a loader whose startup function starts with one,
booted under both firmwares. The tool's line must name the program, the
function, the offset and the source line exactly as binutils' addr2line and
the source file have them; without the loader's ELF file only the offset."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from demo_boot import demo_script_args, pack_demo, pack_fault_kernel  # noqa: E402
from e2e_checks import check, summary  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def symbol(elf, name):
    nm = subprocess.run(["aarch64-linux-gnu-nm", "--defined-only", elf], check=True, text=True,
                        capture_output=True).stdout
    return next(int(p[0], 16) for p in (l.split() for l in nm.splitlines()) if len(p) == 3 and p[2] == name)


def addr2line(elf, address):
    """(function, line number) as binutils tells them."""
    out = subprocess.run(["aarch64-linux-gnu-addr2line", "-f", "-C", "-e", elf, hex(address)], check=True,
                         text=True, capture_output=True).stdout.splitlines()
    return out[0], int(out[1].rsplit(":", 1)[1].split()[0])


def boot(kickstage, image, firmware, *extra):
    r = subprocess.run([kickstage, "qemu", "--firmware", firmware, "--timeout", "60", "--no-uart", *extra, image],
                       capture_output=True, text=True, errors="replace")
    base = re.search(r"the firmware loaded the image at (0x[0-9a-f]+)\n", r.stderr)
    return r, int(base.group(1), 16) if base else None


def crash_line(stderr):
    return next((l for l in stderr.splitlines() if l.startswith("kickstage: qemu: the crash is at ")), None)


def main():
    args = demo_script_args("--crashing")
    kernel = os.path.join(args.samples, "sample_kernel_fault.elf")
    fault_img = pack_fault_kernel(args)
    crash_img = pack_demo(args, "crashing", loader=args.crashing)
    crashing_elf = os.path.splitext(args.crashing)[0] + ".elf"

    # The kernel's faulting line, from the source: the one instruction of fault_on_purpose.
    source = "samples/kernel/kernel_main.cc"
    with open(os.path.join(SOURCE, source)) as f:
        line = next(i + 1 for i, l in enumerate(f) if 'asm volatile("udf #0")' in l)
    fault = symbol(kernel, "_ZN12_GLOBAL__N_116fault_on_purposeEv")
    function, number = addr2line(kernel, fault)
    check(number == line, f"addr2line puts fault_on_purpose's instruction on line {line} of {source}")
    startup = symbol(crashing_elf, "_Z7startupPKc")
    loader_function, loader_line = addr2line(crashing_elf, startup)

    for firmware in ["edk2", "uboot"]:
        r, _ = boot(args.kickstage, fault_img, firmware)
        check(r.returncode == 4, f"{firmware}: the faulting kernel ends the run with exit status 4 ({r.returncode})")
        want = f"kickstage: qemu: the crash is at {hex(fault)}: kernel sample_kernel_fault.elf, {function}+0x0, " \
               f"{source}:{line}"
        got = crash_line(r.stderr)
        check(got == want, f"{firmware}: the kernel's crash named: {got!r}, want {want!r}")

        r, base = boot(args.kickstage, crash_img, firmware, "--loader-elf", crashing_elf)
        want = f"kickstage: qemu: the crash is at {hex((base or 0) + startup)}: loader crashing.img, " \
               f"{loader_function}+0x0, src/startup.cc:{loader_line}"
        got = crash_line(r.stderr)
        check(r.returncode == 4 and got == want, f"{firmware}: the loader's crash named: {got!r}, want {want!r}")

        r, base = boot(args.kickstage, crash_img, firmware)
        want = f"kickstage: qemu: the crash is at {hex((base or 0) + startup)}: loader crashing.img at offset " \
               f"{hex(startup)} (no symbols: give the loader's ELF file with --loader-elf)"
        got = crash_line(r.stderr)
        check(got == want, f"{firmware}: without a matching ELF file only the loader's offset: {got!r}")

    # An ELF file that is not the image's loader is refused before the run.
    r = subprocess.run([args.kickstage, "qemu", "--timeout", "60", "--loader-elf", kernel, crash_img],
                       capture_output=True, text=True)
    check(r.returncode == 1 and r.stderr == f"kickstage: error: --loader-elf: {kernel} is not the ELF file of "
          "this image's loader\n", f"another ELF file as --loader-elf is refused: {r.stderr!r}")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
