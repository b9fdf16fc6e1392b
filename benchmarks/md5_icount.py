#!/usr/bin/env python3
"""Bytes per instruction of the loader's MD5 ("-verify") on the AArch64
build, booted under QEMU (edk2) with -icount shift=0.

Two images are booted with "-verify" on the loader command line, both set up
as in qemu_icount.py (same plugin, same demo modules):

  verify         the demo image
  verify+module  the demo plus one data module of --module-mib MiB

The figure is the difference between them: the instructions of the MD5
functions more, over the module bytes more, so the fixed cost of each
digest (padding, text form) drops out. The whole window's difference is
printed beside it (the bigger image also moves its module).

  benchmarks/md5_icount.py --efi BUILD-EFI --host BUILD-HOST [--work DIR]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_icount as q  # noqa: E402

MD5_FUNCTIONS = ["_Z3md5PKvm", "_ZN12_GLOBAL__N_19transformERA4_jPKh"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--efi", default=os.path.join(q.ROOT, "build-perf-efi"), help="target build directory")
    ap.add_argument("--host", default=os.path.join(q.ROOT, "build-perf-host"), help="host build directory")
    ap.add_argument("--work", default="/tmp/kickstage-md5-icount", help="scratch directory")
    ap.add_argument("--module-mib", type=int, default=16)
    ap.add_argument("--timeout", type=int, default=600)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    syms = q.symbol_file(a.efi, a.work)

    size = a.module_mib << 20
    module = os.path.join(a.work, "module.bin")
    with open(module, "wb") as f:
        f.write(bytes((i * 7) & 0xFF for i in range(256)) * (size // 256))
    cmdline = q.DEMO_CMDLINE + " -verify"
    counts = {}
    for name, extra in [("verify", None), ("verify+module", module)]:
        img = os.path.join(a.work, name + ".img")
        q.pack(a.host, a.efi, img, cmdline, module=extra)
        counts[name] = q.boot(a.host, img, syms, os.path.join(a.work, name + ".counts"), a.timeout)

    small, big = counts["verify"], counts["verify+module"]
    ins, _ = q.delta(small, big, MD5_FUNCTIONS)
    print(f"QEMU -icount shift=0, edk2, \"-verify\", {a.module_mib} MiB module more")
    print(f"demo boot with -verify, loader entry to kernel entry: {small['window']} instructions, "
          f"of them MD5 {sum(small['functions'].get(n, (0, 0))[0] for n in MD5_FUNCTIONS)}")
    print(f"MD5 ({'+'.join(MD5_FUNCTIONS)}): +{ins} instructions for {size} bytes: {size / ins:.3f} bytes/insn, "
          f"{ins / (size / 64):.1f} instructions per 64-byte block")
    extra = big["window"] - small["window"]
    print(f"whole window: +{extra} instructions for {size} bytes (digested and moved): {size / extra:.3f} bytes/insn")


if __name__ == "__main__":
    main()
