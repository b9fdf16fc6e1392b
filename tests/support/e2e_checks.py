"""What the end-to-end scripts share: one line per check on stdout, the
failures kept for the script's exit status, the mark "kickstage qemu"
puts in front of each board UART line and the tool's fatal stop status."""

UART_MARK = "[board UART] "
# Exit status of "kickstage sim" and "kickstage qemu" for a fatal stop that
# ended in the board reset.
FATAL_STOP_STATUS = 5

failures = []


def check(ok, what):
    print(f"{'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        failures.append(what)
    return ok


def summary():
    """Prints the outcome; the script's exit status."""
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


def pe_file_offset(image, rva):
    """File offset of the byte at rva (an offset from the image's first byte
    in memory) in a PE file, from its section table."""
    import struct
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, = struct.unpack_from("<H", image, pe + 6)
    table = pe + 24 + struct.unpack_from("<H", image, pe + 20)[0]
    for i in range(count):
        _, _, vaddr, raw_size, raw_ptr = struct.unpack_from("<8sIIII", image, table + 40 * i)
        if vaddr <= rva < vaddr + raw_size:
            return raw_ptr + rva - vaddr
    raise ValueError(f"address 0x{rva:x} lies in no section's file data")
