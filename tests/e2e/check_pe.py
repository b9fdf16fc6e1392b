#!/usr/bin/env python3
"""Checks the PE/COFF header of a freshly built kickstage.efi: a PE32+ EFI
application for AArch64 (machine 0xAA64, subsystem 10) with image base 0;
a code, a data and a relocation section one after another, in memory at the
section alignment and in the file at the file alignment, together covering
the whole file; zero-initialised data only in memory (the data section
larger there than in the file, the uninitialised size declared); an entry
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
    code_size, init_size, uninit_size = struct.unpack_from("<III", data, opt + 4)
    check("size of image aligned to the section alignment", size_of_image % section_align == 0)
    check("headers fit one file alignment unit", size_of_headers == file_align)

    sections = []
    table = opt + opt_size
    check("section table inside the headers", table + 40 * nsections <= size_of_headers)
    for i in range(nsections):
        name, vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), vsize, vaddr, raw_size, raw_ptr))
    names = [s[0] for s in sections]
    check("sections .text, .data and .rela", names == [".text", ".data", ".rela"])
    if names == [".text", ".data", ".rela"]:
        text, dat, rela = sections
        check("addresses at the section alignment", all(s[2] % section_align == 0 for s in sections))
        check("file offsets at the file alignment",
              all(s[4] % file_align == 0 and s[3] % file_align == 0 for s in sections))
        check(".text right behind the headers in the file", text[4] == size_of_headers)
        check("each section's file data right behind the one before",
              dat[4] == text[4] + text[3] and rela[4] == dat[4] + dat[3])
        check("the sections cover the whole file", rela[4] + rela[3] == len(data))
        check(".data follows .text in memory", text[2] + text[1] <= dat[2] < text[2] + text[1] + section_align)
        check(".rela follows .data in memory", rela[2] == dat[2] + dat[1])
        check("size of image ends with .rela", size_of_image == -(-(rela[2] + rela[1]) // section_align) * section_align)
        check("zero-initialised data in memory only", dat[1] > dat[3])
        check("uninitialised size declared", uninit_size > 0 and uninit_size <= dat[1] - dat[3] + file_align)
        check("code and initialised sizes declared", code_size == text[3] and init_size == dat[3] + rela[3])
        check("entry point inside .text", text[2] <= entry < text[2] + text[1])

    failed = 0
    for what, ok in checks:
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
        failed += not ok
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
