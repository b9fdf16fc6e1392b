#!/usr/bin/env python3
"""Checks the PE/COFF header of a freshly built kickstage.efi: a PE32+ EFI
application for AArch64 (machine 0xAA64, subsystem 10) with image base 0, a
code and a data section that together cover the whole file, and an entry
point inside the code."""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    checks = []

    def check(what, ok):
        checks.append((what, bool(ok)))

    check("MZ signature", data[:2] == b"MZ")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check("PE signature", data[pe:pe + 4] == b"PE\0\0")
    machine, nsections, _, _, _, opt_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    check("machine 0xAA64", machine == 0xAA64)
    check("executable image", characteristics & 0x0002)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    check("PE32+ optional header (0x20B)", magic == 0x20B)
    entry, = struct.unpack_from("<I", data, opt + 16)
    image_base, section_align, file_align = struct.unpack_from("<QII", data, opt + 24)
    size_of_image, size_of_headers = struct.unpack_from("<II", data, opt + 56)
    subsystem, = struct.unpack_from("<H", data, opt + 68)
    check("subsystem 10 (EFI application)", subsystem == 10)
    check("image base 0", image_base == 0)
    check("size of image = file size", size_of_image == len(data))
    check("size of image aligned to the section alignment", size_of_image % section_align == 0)

    sections = []
    table = opt + opt_size
    for i in range(nsections):
        name, vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), vsize, vaddr, raw_size, raw_ptr))
    names = [s[0] for s in sections]
    check("sections .text and .data", names == [".text", ".data"])
    if names == [".text", ".data"]:
        text, dat = sections
        check("headers end where .text begins", text[2] == size_of_headers)
        check(".data follows .text", text[2] + text[1] == dat[2])
        check(".data ends at the end of the image", dat[2] + dat[1] == size_of_image)
        check("file offsets equal addresses", all(s[2] == s[4] and s[1] == s[3] for s in sections))
        check("entry point inside .text", text[2] <= entry < text[2] + text[1])

    failed = 0
    for what, ok in checks:
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
        failed += not ok
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
