#!/usr/bin/env python3
"""The boot-time budget of the demo image under QEMU, edk2 and U-Boot: the
three spans "kickstage qemu --json" measures (QEMU's start to the loader's
banner, the loader to the kernel's entry, the kernel to its power-off), as
the median and range of --runs boots each, and what the loader's console
output costs on the board at 115200 baud ("kickstage sim"'s count of the
bytes it writes to the board UART).

The spans are wall-clock times of QEMU's emulation on this host (TCG), not
of the board: the first is mostly the firmware's own start-up.

  benchmarks/boot_time.py --efi BUILD-EFI --host BUILD-HOST [--runs N] [--work DIR]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO_CMDLINE = "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--efi", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work")
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="kickstage-boot-time-")
    os.makedirs(work, exist_ok=True)
    tool = os.path.join(args.host, "tools", "kickstage")
    samples = os.path.join(args.host, "samples")
    image = os.path.join(work, "demo.img")
    subprocess.run([tool, "pack", "-l", os.path.join(args.efi, "kickstage.efi"), "-o", image, "-c", DEMO_CMDLINE,
                    "-k", os.path.join(samples, "sample_kernel.elf"), "--cmdline", "-serial_esc",
                    "-p", os.path.join(samples, "sample_root_pager.elf"),
                    "-t", os.path.join(samples, "sample_root_task.elf"), "--attr", "reloc=y"],
                   check=True, capture_output=True)
    print(f"demo image: {image}, {args.runs} boots per firmware (seconds: median [min, max])")
    for firmware in ["edk2", "uboot"]:
        spans = {"to_banner": [], "in_loader": [], "in_kernel": []}
        for _ in range(args.runs):
            r = subprocess.run([tool, "qemu", "--json", "--firmware", firmware, "--timeout", "120", image],
                               capture_output=True, text=True)
            doc = json.loads(r.stdout)
            if doc["outcome"]["result"] != "powered_off":
                raise SystemExit(f"boot_time: {firmware}: {doc['outcome']['text']}")
            for k in spans:
                spans[k].append(doc["times"][k])
        row = ", ".join(f"{k} {statistics.median(v):.3f} [{min(v):.3f}, {max(v):.3f}]" for k, v in spans.items())
        share = statistics.median(spans["in_loader"]) / statistics.median(spans["to_banner"])
        print(f"{firmware:5}: {row}; loader / firmware (to the banner): {share:.3f}")
        sim = subprocess.run([tool, "sim", "--at", doc["image_address"], image], capture_output=True, text=True)
        uart = re.search(r"^The loader wrote .*$", sim.stdout, re.M)
        print(f"       at the image address {doc['image_address']}: {uart.group(0) if uart else 'no UART line'}")


if __name__ == "__main__":
    main()
