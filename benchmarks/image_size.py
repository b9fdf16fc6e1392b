#!/usr/bin/env python3
"""Size of kickstage.efi (no modules), by PE section (in the file and in
memory), by section of the link and by who contributes: the loader's own
objects (compiled together by the link-time optimisation), its PE header
and entry, picolibc, libfdt, gnu-efi's libefi, libgcc, and the linker's
padding. Read from the PE header, the ELF section headers and the link map
the target build writes beside kickstage.elf. Zero-initialised data (.bss)
take memory only.

  benchmarks/image_size.py [--efi BUILD-EFI] [--top N]
"""
import argparse
import collections
import os
import re
import struct
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE_SECTIONS = [".head", ".text", ".rodata", ".dynamic", ".data", ".tdata", ".bss", ".rela.dyn"]
FILE_SECTIONS = [s for s in IMAGE_SECTIONS if s != ".bss"]


def owner(path):
    if "libc.a" in path:
        return "picolibc"
    if "libfdt" in path:
        return "libfdt"
    if "pe_header" in path:
        return "PE header, entry"
    if "libefi" in path or "libgnuefi" in path:
        return "gnu-efi libefi"
    if "libgcc" in path:
        return "libgcc"
    if ".obj" in path or ".ltrans" in path:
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

    data = open(efi, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    headers = struct.unpack_from("<I", data, pe + 24 + 60)[0]
    print("\nPE sections (address, size in memory, file offset, size in the file):")
    print(f"  {'headers':8} {0:#8x} {headers:7} {0:#8x} {headers:7}")
    for i in range(count):
        name, vsize, vaddr, raw, ptr = struct.unpack_from("<8sIIII", data, pe + 24 + opt_size + 40 * i)
        name = name.rstrip(b"\0").decode()
        print(f"  {name:8} {vaddr:#8x} {vsize:7} {ptr:#8x} {raw:7}")

    print("\nsections of the link (address, size; .bss in memory only):")
    layout = [r for r in section_layout(elf) if r[0] in IMAGE_SECTIONS]
    for name, addr, size in layout:
        print(f"  {name:10} {addr:#8x} {size:7}")

    by_owner, by_file = parse_map(os.path.join(a.efi, "kickstage.map"))
    # What the map does not list by object: the linker's veneer room, less the
    # bytes saved by merging strings (those are listed before merging).
    sizes = {name: size for name, _, size in layout}
    for sec in IMAGE_SECTIONS:
        listed = sum(v for (s, o), v in by_owner.items() if s == sec and o != "linker")
        by_owner[(sec, "linker")] = sizes.get(sec, 0) - listed
    owners = ["loader", "PE header, entry", "picolibc", "libfdt", "gnu-efi libefi", "libgcc", "linker", "padding"]
    print("\nby contributor (bytes; 'in file' leaves .bss out):")
    print("  " + f"{'':17}" + "".join(f"{s:>9}" for s in IMAGE_SECTIONS) + f"{'in file':>9}")
    in_file = 0
    for o in owners:
        cells = [by_owner.get((s, o), 0) for s in IMAGE_SECTIONS]
        if any(cells):
            f = sum(c for s, c in zip(IMAGE_SECTIONS, cells) if s in FILE_SECTIONS)
            in_file += f
            print("  " + f"{o:17}" + "".join(f"{c:9}" for c in cells) + f"{f:9}")
    print(f"  file alignment (512 bytes per PE section): {total - in_file}")
    print("  (.rela.dyn is listed under the link's first object, the PE header; it holds every")
    print("  part's relocation records. linker: veneer room, less the bytes saved by merging strings)")

    print(f"\nlargest objects (text, read-only and written data, zero-initialised data):")
    per_file = collections.defaultdict(int)
    for (s, f), v in by_file.items():
        if s in IMAGE_SECTIONS and s != ".rela.dyn":
            per_file[f] += v
    for f, v in sorted(per_file.items(), key=lambda x: -x[1])[:a.top]:
        short = re.sub(r"^.*/(lib[^/]*\.a\()", r"\1", f).replace("CMakeFiles/kickstage.dir/", "")
        if ".ltrans" in short:
            short = "the loader's objects, optimised together (" + short.rsplit("/", 1)[-1] + ")"
        print(f"  {v:7} {short}")


if __name__ == "__main__":
    main()
