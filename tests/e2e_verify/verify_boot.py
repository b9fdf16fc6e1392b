#!/usr/bin/env python3
"""Boots images under UEFI firmware in QEMU ("kickstage qemu") and checks
what the loader prints on its board UART:

  clean     packed with "kickstage pack --verify": one "Verified module"
            line per module with the digest of its file, then the kernel
  changed   the same image with one byte of the last module changed: the
            modules before it verified, then the stop naming that module
            with both digests, and the board reset
  damaged   the same image with the module count of the module information
            raised past the image: the damaged-image stop

  verify_boot.py --kickstage TOOL --loader kickstage.efi --samples DIR --work DIR
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_checks import FATAL_STOP_STATUS, UART_MARK, check, pe_file_offset, summary  # noqa: E402


def tool(a, *args, timeout=30):
    p = subprocess.run([a.kickstage, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1")


def boot(a, image, name):
    status, out = tool(a, "qemu", "--timeout", str(a.timeout), image, timeout=a.timeout + 30)
    with open(os.path.join(a.work, name + ".log"), "w") as f:
        f.write(out)
    lines = [l.strip("\r") for l in out.split("\n")]
    uart = [l[len(UART_MARK):] for l in lines if l.startswith(UART_MARK)]
    return status, uart


def contains(lines, expected):
    """True if expected occurs in lines as one contiguous run."""
    n = len(expected)
    return any(lines[i:i + n] == expected for i in range(len(lines) - n + 1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kickstage", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=60)
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)

    notes = os.path.join(a.work, "notes.txt")
    with open(notes, "w") as f:
        f.write("answer = 42\n")
    files = [os.path.join(a.samples, n) for n in ("sample_kernel.elf", "sample_root_pager.elf",
                                                   "sample_root_task.elf")] + [notes]
    datas = [open(p, "rb").read() for p in files]
    names = [os.path.basename(p) for p in files]
    clean = os.path.join(a.work, "clean.img")
    status, out = tool(a, "pack", "-l", a.loader, "-o", clean, "--verify",
                       "-c", "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000",
                       "-k", files[0], "-p", files[1], "-t", files[2], "--attr", "reloc=y", "-M", files[3])
    if not check(status == 0, "pack --verify"):
        print(out)
        return 1
    verified = [f"  Verified module {i:02d} {n}: MD5 {hashlib.md5(d).hexdigest()}"
                for i, (n, d) in enumerate(zip(names, datas))]

    status, uart = boot(a, clean, "clean")
    check(status == 0, f"clean image: kernel entered and machine switched off (status {status})")
    check(contains(uart, ["  Total RAM: 960MB"] + verified + ["  Scanning sample_kernel.elf"]),
          "clean image: one Verified line per module, before the first scan")

    # One byte of the last module's data changed.
    _, listing = tool(a, "list", "--verbose", clean)
    m = re.search(r" notes\.txt,.*?file offset (0x[0-9a-f]+)", listing, re.S)
    if not check(m is not None, "list --verbose shows where notes.txt lies"):
        print(listing)
        return 1
    at = int(m.group(1), 16)
    image = bytearray(open(clean, "rb").read())
    image[at + 9] ^= 0x40
    changed = os.path.join(a.work, "changed.img")
    open(changed, "wb").write(image)
    new = bytearray(datas[3])
    new[9] ^= 0x40
    status, uart = boot(a, changed, "changed")
    check(status == FATAL_STOP_STATUS, f"changed module: fatal stop and board reset (status {status})")
    stop = (f"Module 3 'notes.txt' damaged: its data have MD5 {hashlib.md5(new).hexdigest()}, "
            f"the image records {hashlib.md5(datas[3]).hexdigest()}")
    check(contains(uart, verified[:3] + [stop]), "changed module: stop names the module and both digests")
    check(not any("Scanning" in l for l in uart), "changed module: nothing scanned")

    # The module count raised past the image.
    m = re.search(r"module info offset: *(0x[0-9a-f]+)", listing)
    if not check(m is not None, "list --verbose shows the module info offset"):
        return 1
    image = bytearray(open(clean, "rb").read())
    info = pe_file_offset(image, int(m.group(1), 16))
    image[info + 0x20 + 3] = 0x7F
    damaged = os.path.join(a.work, "damaged.img")
    open(damaged, "wb").write(image)
    status, uart = boot(a, damaged, "damaged")
    check(status == FATAL_STOP_STATUS, f"damaged module information: fatal stop and board reset (status {status})")
    check(any(re.fullmatch(r"Boot image damaged: module info header: count 2130706436 and entries_offset 0x38 "
                           r"put the entries outside the image \[0x[0-9a-f]+, 0x[0-9a-f]+\)", l) for l in uart),
          "damaged module information: the damaged-image stop names the count")
    check(not any("Uq Kickstager" in l for l in uart), "damaged module information: stopped before the banner")

    return summary()


if __name__ == "__main__":
    sys.exit(main())
