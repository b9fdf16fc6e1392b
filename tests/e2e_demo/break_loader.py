#!/usr/bin/env python3
"""Writes a copy of an EFI loader whose function SYMBOL starts with "udf #0",
so that the loader crashes when it calls it, and beside it (OUT.elf) its ELF
file with the same change, whose symbols name the crash.

  break_loader.py LOADER.efi LOADER.elf SYMBOL OUT.efi"""
import os
import struct
import subprocess
import sys


def write_elf(elf, address, out):
    """The ELF file with "udf #0" at the same address of its section's bytes."""
    data = bytearray(open(elf, "rb").read())
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    for i in range(shnum):
        _name, kind, _flags, addr, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        if kind == 1 and addr <= address < addr + size:  # SHT_PROGBITS
            data[offset + address - addr:offset + address - addr + 4] = struct.pack("<I", 0)
            open(out, "wb").write(data)
            return
    sys.exit(f"break_loader: {address:#x} lies in no section of {elf}")


def main():
    efi, elf, symbol, out = sys.argv[1:5]
    nm = subprocess.run(["aarch64-linux-gnu-nm", "--defined-only", elf], check=True, text=True,
                        capture_output=True).stdout
    address = next((int(p[0], 16) for p in (l.split() for l in nm.splitlines())
                    if len(p) == 3 and p[2] == symbol), None)
    if address is None:
        sys.exit(f"break_loader: {symbol} not in {elf}")
    data = bytearray(open(efi, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    for i in range(sections):
        _name, _vsize, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if rva <= address < rva + raw_size:  # the image base is 0: addresses are RVAs
            data[raw + address - rva:raw + address - rva + 4] = struct.pack("<I", 0)
            os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
            open(out, "wb").write(data)
            write_elf(elf, address, os.path.splitext(out)[0] + ".elf")
            return
    sys.exit(f"break_loader: {symbol} at {address:#x} lies in no section of {efi}")


if __name__ == "__main__":
    main()
