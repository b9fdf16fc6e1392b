"""The firmware's memory map for "kickstage sim --firmware-map", taken from
memory_map_probe.efi (tests/efi_target) booted the way the loader is, so
that the simulator's map owes nothing to the loader's reading of it.

The probe's own pages are turned back into ConventionalMemory: the
simulator puts the loader image where the firmware put it ("--at") and
marks those pages itself.

Two programs started one after the other do not find the firmware in quite
the same state: its boot time allocations may differ by a page or so (under
edk2, one page of BootServicesData seen in a direct start). The comparison
allows for that and for nothing else: at most ALLOWED_PAGES pages that one
side shows as boot time BootServicesCode/BootServicesData and the other as
free. Those pages of the probe's map are set to what the loader saw, and
the simulation must then match the board byte for byte."""
import re

PROBE_LINE = re.compile(r"^memory map: (0x[0-9A-Fa-f]+) (0x[0-9A-Fa-f]+) (\d+)$", re.M)
PROBE_IMAGE = re.compile(r"^memory map: image (0x[0-9A-Fa-f]+) (0x[0-9A-Fa-f]+)$", re.M)
PROBE_DONE = re.compile(r"^memory map: done, (\d+) descriptors of (\d+) bytes", re.M)
FIRMWARE_LINE = re.compile(
    rb"^  Firmware: ([0-9a-f]{16}) - ([0-9a-f]{16}): (\w+) \((reserved|boot time)\)\r$", re.M)

PAGE = 4096
CONVENTIONAL = 7
# Boot time types whose pages may differ between the two runs, by the names
# the loader prints.
BOOT_TIME_TYPES = {"BootServicesCode": 3, "BootServicesData": 4}
ALLOWED_PAGES = 2


def read_probe(serial):
    """(entries, image, descriptor size) from the probe's serial log: entries
    as [first, last, type], image as (first, last) of its own pages, the
    size of the firmware's descriptors in bytes; None when the probe did not
    finish."""
    serial = serial.replace("\r", "")  # the firmware console's line ends
    done = PROBE_DONE.search(serial)
    image = PROBE_IMAGE.search(serial)
    entries = [[int(a, 16), int(b, 16), int(t)] for a, b, t in PROBE_LINE.findall(serial)]
    if not done or not image or int(done.group(1)) != len(entries):
        return None
    return entries, (int(image.group(1), 16), int(image.group(2), 16)), int(done.group(2))


def retype(entries, first, last, kind):
    """The map with [first, last] (whole pages) of type kind, neighbours of
    one type joined."""
    out = []
    for b, e, t in sorted(entries):
        if e < first or b > last:
            out.append([b, e, t])
            continue
        if b < first:
            out.append([b, first - 1, t])
        if e > last:
            out.append([last + 1, e, t])
    out.append([first, last, kind])
    joined = []
    for b, e, t in sorted(out):
        if joined and joined[-1][2] == t and joined[-1][1] + 1 == b:
            joined[-1][1] = e
        else:
            joined.append([b, e, t])
    return joined


def map_text(entries):
    return "".join(f"{b:#x} {e:#x} {t}\n" for b, e, t in entries)


def firmware_pages(uart):
    """Page address -> (type name, kept) of the "  Firmware:" lines."""
    pages = {}
    for b, e, kind, how in FIRMWARE_LINE.findall(uart):
        for page in range(int(b, 16), int(e, 16) + 1, PAGE):
            pages[page] = (kind.decode(), how == b"reserved")
    return pages


def boot_time_differences(simulated_uart, board_uart):
    """The pages where the two transcripts' firmware lines differ, as
    (page, type number on the board); None if any difference is of another
    kind than boot time memory on one side and free memory on the other."""
    sim, board = firmware_pages(simulated_uart), firmware_pages(board_uart)
    out = []
    for page in sorted(set(sim) | set(board)):
        a, b = sim.get(page), board.get(page)
        if a == b:
            continue
        if a is None and b[0] in BOOT_TIME_TYPES and not b[1]:
            out.append((page, BOOT_TIME_TYPES[b[0]]))
        elif b is None and a[0] in BOOT_TIME_TYPES and not a[1]:
            out.append((page, CONVENTIONAL))
        else:
            return None
    return out
