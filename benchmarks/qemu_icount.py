#!/usr/bin/env python3
"""Bytes per instruction of the loader's move, copy and fill paths on the
AArch64 build, booted under QEMU (edk2) with -icount shift=0.

Instructions are counted by kickstage's QEMU plugin (tools/qemu_plugin, built
by the host build and loaded by "kickstage qemu"): per function of
kickstage.elf, with the bytes each function stores, and for the whole loader
window from its entry to the kernel entry. Four images are booted:

  demo     the demo image (kernel, root pager, root task)
  module   demo plus one extra data module of --module-mib MiB
  preset   demo with "-presetmem=0x5a" on the loader command line
  segment  demo with a root task whose load segment holds --module-mib MiB
           of file data and as much zero fill

Each figure is a difference against the demo boot: instructions more over
bytes more, so fixed costs drop out.

  benchmarks/qemu_icount.py --efi BUILD-EFI --host BUILD-HOST [--work DIR]
"""
import argparse
import os
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO_CMDLINE = "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000"
KERNEL_ENTRY = 0x80400000
# The loader's own bulk move and fill (src/bulk_memory.cc).
MOVE, FILL = "_Z9bulk_movePvPKvm", "_Z9bulk_fillPvhm"
ROOT_TASK_ADDRESS = 0x80C00000


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw).stdout


def symbol_file(efi_dir, work):
    """The loader's functions as "offset size name" lines, for the plugin."""
    elf = os.path.join(efi_dir, "kickstage.elf")
    syms = os.path.join(work, "kickstage.syms")
    with open(syms, "w") as f:
        for line in run(["aarch64-linux-gnu-nm", "--defined-only", "-S", elf]).splitlines():
            p = line.split()
            if len(p) == 4 and p[2] in "tTwW":
                f.write(f"{p[0]} {p[1]} {p[3]}\n")
    return syms


def big_root_task(path, data_bytes, zero_bytes):
    """A root task that only returns, with one load segment of data_bytes of
    file data (its code first) and zero_bytes of zero fill."""
    code = struct.pack("<I", 0xD65F03C0)  # ret
    body = bytearray(data_bytes)
    body[0:4] = code
    for i in range(4096, data_bytes, 4096):
        body[i] = i >> 12 & 0xFF
    ehsize, phentsize, offset = 64, 56, 4096
    header = struct.pack("<4sBBBBB7xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 0, 2, 183, 1,
                         ROOT_TASK_ADDRESS, ehsize, 0, 0, ehsize, phentsize, 1, 0, 0, 0)
    phdr = struct.pack("<IIQQQQQQ", 1, 7, offset, ROOT_TASK_ADDRESS, ROOT_TASK_ADDRESS,
                       data_bytes, data_bytes + zero_bytes, 4096)
    with open(path, "wb") as f:
        f.write(header + phdr + bytes(offset - ehsize - phentsize) + body)


def pack(host_dir, efi_dir, out, cmdline, root_task=None, module=None):
    samples = os.path.join(host_dir, "samples")
    cmd = [os.path.join(host_dir, "tools", "kickstage"), "pack", "-l", os.path.join(efi_dir, "kickstage.efi"),
           "-o", out, "-c", cmdline, "-k", os.path.join(samples, "sample_kernel.elf"),
           "-p", os.path.join(samples, "sample_root_pager.elf"),
           "-t", root_task or os.path.join(samples, "sample_root_task.elf"), "--attr", "reloc=y"]
    if module:
        cmd += ["-M", module]
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    run(cmd, env=env)


def boot(host_dir, image, syms, out, timeout):
    if os.path.exists(out):
        os.remove(out)
    # The kernel prints on the board's console UART: for an S32G image the
    # board UART the plugin plays, which goes to its log, not to stdout.
    uart_log = out + ".uart"
    counts = [f"syms={syms}", f"end={KERNEL_ENTRY:#x}", "zva=64", f"out={out}"]
    cmd = [os.path.join(host_dir, "tools", "kickstage"), "qemu", "--timeout", str(timeout), "--no-uart",
           "--uart-log", uart_log]
    for c in counts:
        cmd += ["--plugin-arg", c]
    console = run(cmd + [image, "--", "-icount", "shift=0,sleep=off"])
    if os.path.exists(uart_log):
        with open(uart_log, encoding="utf-8", errors="replace") as f:
            console += f.read()
    if "KERNEL DONE" not in console or not os.path.exists(out):
        sys.exit(f"qemu_icount: {image} did not reach the kernel's end:\n{console[-2000:]}")
    counts = {"window": 0, "functions": {}}
    for line in open(out):
        p = line.split()
        if p[0] == "window":
            counts["window"] = int(p[1])
        elif p[0] == "function":
            name = p[1]
            ins, stored = int(p[3]), int(p[4])
            old = counts["functions"].get(name, (0, 0))  # local and global twins add up
            counts["functions"][name] = (old[0] + ins, old[1] + stored)
    return counts


def delta(a, b, names):
    ins = sum(b["functions"].get(n, (0, 0))[0] - a["functions"].get(n, (0, 0))[0] for n in names)
    stored = sum(b["functions"].get(n, (0, 0))[1] - a["functions"].get(n, (0, 0))[1] for n in names)
    return ins, stored


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--efi", default=os.path.join(ROOT, "build-perf-efi"), help="target build directory")
    ap.add_argument("--host", default=os.path.join(ROOT, "build-perf-host"), help="host build directory")
    ap.add_argument("--work", default="/tmp/kickstage-icount", help="scratch directory")
    ap.add_argument("--module-mib", type=int, default=64)
    ap.add_argument("--timeout", type=int, default=300)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    syms = symbol_file(a.efi, a.work)

    size = a.module_mib << 20
    module = os.path.join(a.work, "module.bin")
    with open(module, "wb") as f:
        f.write(bytes((i * 7) & 0xFF for i in range(256)) * (size // 256))
    task = os.path.join(a.work, "big_root_task.elf")
    big_root_task(task, size, size)
    images = {
        "demo": dict(cmdline=DEMO_CMDLINE),
        "module": dict(cmdline=DEMO_CMDLINE, module=module),
        "preset": dict(cmdline=DEMO_CMDLINE + " -presetmem=0x5a"),
        "segment": dict(cmdline=DEMO_CMDLINE, root_task=task),
    }
    counts = {}
    for name, how in images.items():
        img = os.path.join(a.work, name + ".img")
        pack(a.host, a.efi, img, **how)
        counts[name] = boot(a.host, img, syms, os.path.join(a.work, name + ".counts"), a.timeout)

    demo = counts["demo"]
    print(f"QEMU -icount shift=0, edk2, {a.module_mib} MiB extra; differences against the demo boot")
    print(f"demo boot, loader entry to kernel entry: {demo['window']} instructions")
    print(f"{'path':28} {'image':8} {'function':24} {'+instructions':>14} {'+bytes stored':>14} {'bytes/insn':>10}")
    for path, image, names in [("module packing (move)", "module", [MOVE]),
                               ("segment copy", "segment", ["_Z12copy_alignedPvPKvm"]),
                               ("segment zero fill", "segment", [FILL]),
                               ("free RAM preset (0x5a)", "preset", [FILL])]:
        ins, stored = delta(demo, counts[image], names)
        print(f"{path:28} {image:8} {'+'.join(names)[:24]:24} {ins:14} {stored:14} {stored / ins:10.2f}")
    # The whole window: every instruction the bigger boot costs, over the
    # bytes it moves more (for the preset image: the bytes memset stored more).
    moved = {"module": size, "segment": 3 * size, "preset": delta(demo, counts["preset"], [FILL])[1]}
    for image, what in [("module", "module moved"), ("segment", "module moved, segment copied and zero-filled"),
                        ("preset", "free RAM filled")]:
        extra = counts[image]["window"] - demo["window"]
        print(f"whole window, {image:8}: +{extra} instructions for {moved[image]} bytes ({what}): "
              f"{moved[image] / extra:.2f} bytes/insn")


if __name__ == "__main__":
    main()
