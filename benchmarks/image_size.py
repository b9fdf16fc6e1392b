#!/usr/bin/env python3
"""Size of kickstage.efi (no modules), by section of the link and by who
contributes: the loader's own objects, picolibc, libfdt, gnu-efi (its entry
stub with the PE header, and libefi), libgcc, and the linker's padding.
Read from the link map the target build writes beside kickstage.elf.

  benchmarks/image_size.py [--efi BUILD-EFI] [--top N]
"""
import argparse
import collections
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE_SECTIONS = [".text", ".rodata", ".dynamic", ".data", ".tdata", ".bss", ".rela.dyn"]


def owner(path):
    if "libc.a" in path:
        return "picolibc"
    if "libfdt" in path:
        return "libfdt"
    if "crt0-efi" in path:
        return "gnu-efi stub"
    if "libefi" in path or "libgnuefi" in path:
        return "gnu-efi libefi"
    if "libgcc" in path:
        return "libgcc"
    if ".obj" in path:
        return "loader"
    return "linker"


def parse_map(path):
    """(section, owner) -> bytes and (section, file) -> bytes."""
    by_owner = collections.defaultdict(int)
    by_file = collections.defaultdict(int)
    section = None
    started = False
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith("Linker script and memory map"):
            started = True
        if not started:
            continue
        m = re.match(r"^(\.\S+)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+)?", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"^ \*fill\*\s+0x[0-9a-f]+\s+0x([0-9a-f]+)", line)
        if m:
            by_owner[(section, "padding")] += int(m.group(1), 16)
            continue
        m = re.match(r"^\s+(?:\S+\s+)?0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m:
            size, where = int(m.group(1), 16), m.group(2)
            by_owner[(section, owner(where))] += size
            by_file[(section, where)] += size
    return by_owner, by_file


def section_layout(elf):
    out = subprocess.run(["aarch64-linux-gnu-readelf", "-SW", elf], check=True, text=True,
                         capture_output=True).stdout
    rows = []
    for m in re.finditer(r"\]\s+(\.\S+)\s+\S+\s+([0-9a-f]{16})\s+[0-9a-f]+\s+([0-9a-f]+)", out):
        rows.append((m.group(1), int(m.group(2), 16), int(m.group(3), 16)))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--efi", default=os.path.join(ROOT, "build-perf-efi"), help="target build directory")
    ap.add_argument("--top", type=int, default=15, help="largest objects to list")
    a = ap.parse_args()
    efi = os.path.join(a.efi, "kickstage.efi")
    elf = os.path.join(a.efi, "kickstage.elf")
    total = os.path.getsize(efi)
    print(f"kickstage.efi: {total} bytes ({total / 1024:.1f} KiB)")

    print("\nsections in the file (address, size, gap to the next one):")
    layout = [r for r in section_layout(elf) if r[0] in IMAGE_SECTIONS]
    for i, (name, addr, size) in enumerate(layout):
        nxt = layout[i + 1][1] if i + 1 < len(layout) else total
        print(f"  {name:10} {addr:#8x} {size:7} {nxt - addr - size:6}")

    by_owner, by_file = parse_map(os.path.join(a.efi, "kickstage.map"))
    # What the map does not list by object: the linker's veneer room, less the
    # bytes saved by merging strings (those are listed before merging).
    sizes = {name: size for name, _, size in layout}
    for sec in IMAGE_SECTIONS:
        listed = sum(v for (s, o), v in by_owner.items() if s == sec and o != "linker")
        by_owner[(sec, "linker")] = sizes.get(sec, 0) - listed
    owners = ["loader", "picolibc", "libfdt", "gnu-efi libefi", "gnu-efi stub", "libgcc", "linker", "padding"]
    print("\nby contributor (bytes):")
    print("  " + f"{'':16}" + "".join(f"{s:>10}" for s in IMAGE_SECTIONS) + f"{'sum':>10}")
    for o in owners:
        cells = [by_owner.get((s, o), 0) for s in IMAGE_SECTIONS]
        if any(cells):
            print("  " + f"{o:16}" + "".join(f"{c:10}" for c in cells) + f"{sum(cells):10}")
    print("  (.rela.dyn is listed under the stub that declares it; it holds every part's relocation")
    print("  records. linker: veneer room, less the bytes saved by merging strings)")

    print(f"\nlargest objects (text, read-only and written data, zero-initialised data):")
    per_file = collections.defaultdict(int)
    for (s, f), v in by_file.items():
        if s in IMAGE_SECTIONS and s != ".rela.dyn":
            per_file[f] += v
    for f, v in sorted(per_file.items(), key=lambda x: -x[1])[:a.top]:
        short = re.sub(r"^.*/(lib[^/]*\.a\()", r"\1", f).replace("CMakeFiles/kickstage.dir/", "")
        print(f"  {v:7} {short}")


if __name__ == "__main__":
    main()
