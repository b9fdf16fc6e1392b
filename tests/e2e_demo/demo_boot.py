#!/usr/bin/env python3
"""Packs a demo manifest, boots the image under UEFI firmware in QEMU
("kickstage qemu") and checks what it shows against what "kickstage sim"
predicts for the same image, placed where the firmware put it.

The loader's board UART transcript under QEMU must equal the simulation's
byte for byte (the firmware console phase before it is not simulated). For
an image of QEMU's virt board the loader's console is the serial console,
and the transcript is the serial bytes the loader wrote there. A
boot that reaches the kernel must show the same report as the simulation,
line for line, the "cpu." lines included: the simulation is given the
identification registers of QEMU's virt board, which is a Cortex-A53 without
EL3 (and without EL2 unless started there). Then come the root pager, the
root task at the predicted address listing the predicted modules, and
"KERNEL DONE" before the kernel switches the machine off. --expect-line pins
lines that follow from the manifest itself, so that a fault shared by the
loader and the simulation does not pass unseen.

With --probe ("-mem=" reaching into the firmware's memory) the simulation
is handed the firmware's memory map as memory_map_probe.efi, booted the same
way on the same QEMU set-up, reads it (probe_map.py: the probe's own pages
free again, and the one stated allowance for boot time pages that differ
between two runs). With --shell both start from edk2's UEFI Shell.

With --secure-boot the image is signed as packed (with the test key store's
key, or with --sign-key and --sign-cert, whose certificate --db-cert then
enrolls) and booted with Secure Boot enforced.

With --expect-stop TEXT both must end in a fatal stop showing TEXT on the
board UART, followed by the board reset, and no kernel report.

With --tpm (for a "-measure" command line) the board has a TPM: swtpm under
QEMU, the TPM double in the simulation. PCR 9 as tpm2_pcrread reads it from
swtpm after the run, and as the loader reads it back, must equal the value
"kickstage list" predicts. With --tpm-banks sha1 the TPM's only bank is SHA-1
(swtpm_setup), the simulation's too: the loader's digests and the PCR it reads
back must be SHA-1's, equal to what tpm2_pcrread reads, and the transcript
the simulation's. --edit-manifest OLD NEW packs the manifest with OLD made
NEW (a module's command line, say): with --tpm only the module information's
event and the PCR may change, and the TPM must agree with the new
prediction. --flip-byte N changes one byte of module N's
data first: the prediction must change, and the TPM must still agree.

The manifest's files are linked into a scratch tree at the same relative
places, so the manifest is used as it stands: the loader comes from
--loader, files found in --samples from there, the rest from the manifest's
own folder."""
import argparse
import difflib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_checks import FATAL_STOP_STATUS, UART_MARK, check, summary  # noqa: E402
import probe_map  # noqa: E402

BANNER = "EFI Uq::Kickstage"
SIM_SECTION = "----- what the kernel receives -----"
BEGIN, END = "KERNEL REPORT BEGIN", "KERNEL REPORT END"
ROOT_TASK_SYMBOL = "root_task_main"
UART_BEGIN, UART_END = b"----- board UART -----\n", b"----- end of UART output -----\n"
LOADED_AT = re.compile(r"kickstage: qemu: the firmware loaded the image at (0x[0-9a-f]+)")
PCR_READ = re.compile(r"kickstage: qemu: PCR 9 read from the TPM after the run: (sha1 [0-9a-f]{40}|sha256 [0-9a-f]{64})")
# QEMU's virt board: 2 GiB of RAM from 0x40000000, and the fields of the
# Cortex-A53's identification registers that it clears because the board has
# no EL3 (secure=off) and, unless started at EL2, no EL2.
QEMU_RAM = (0x40000000, 0xbfffffff)  # first and last byte
QEMU_MEMORY = f"{(QEMU_RAM[1] + 1 - QEMU_RAM[0]) >> 30}G@{QEMU_RAM[0]:#x}"  # as --memory takes it
NO_EL3 = {"id_aa64pfr0_el1": 0xF000, "id_pfr1_el1": 0xF0, "id_dfr0_el1": 0xF0}
NO_EL2 = {"id_aa64pfr0_el1": 0xF00, "id_pfr1_el1": 0xF000}
# The key and certificate of Debian's test key store (AAVMF_VARS.snakeoil.fd).
TEST_KEY = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
TEST_CERT = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
TEST_PASSPHRASE = "snakeoil"

def run(cmd, timeout, **kw):
    start = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=timeout, **kw)
    return p.returncode, p.stdout.decode("latin-1"), time.monotonic() - start


def sim_transcript(out):
    """The board UART bytes of "kickstage sim --raw" output."""
    data = out.encode("latin-1")
    if UART_BEGIN not in data or UART_END not in data:
        return None
    t = data[data.index(UART_BEGIN) + len(UART_BEGIN):data.index(UART_END)]
    # The account ends the section with a line end when the transcript has none.
    return t[:-1] if t.endswith(b"\n") and not t.endswith(b"\r\n") else t


def uart_lines(data):
    lines = data.decode("latin-1").replace("\r\n", "\n").split("\n")
    if lines[-1] == "":
        lines.pop()
    return lines


def terminal_in_order(shown, uart, loader_uart, kernel_ran):
    """kickstage qemu's terminal shows the banner's line whole, then the board
    UART's lines whole and marked, the loader's one after the other, then
    (when the kernel ran) the kernel's report, which the kernel prints on the
    board UART too: the order the guest wrote them in. (The sample root
    pager and root task print on the serial console in between.)"""
    lines = shown.split("\n")
    marked = [i for i, l in enumerate(lines) if UART_MARK in l]
    n = len(uart_lines(loader_uart))
    if not marked or marked[:n] != list(range(marked[0], marked[0] + n)):
        return False
    if [lines[i].split(UART_MARK, 1)[1] for i in marked] != uart_lines(uart):
        return False
    if not any(l.rstrip("\r").endswith(BANNER) for l in lines[:marked[0]]):
        return False
    # The kernel prints on the board UART too (the loader's record names it).
    return not kernel_ran or any(l.rstrip("\r").endswith(BEGIN) for l in lines[marked[0]:])


def probe_firmware_map(args, el):
    """The firmware's map as memory_map_probe.efi finds it, started as the
    loader will be, with the probe's own pages free, and the size of the
    firmware's descriptors; None on failure."""
    serial_log = os.path.join(args.work, "probe-serial.log")
    cmd = [args.kickstage, "qemu", "--firmware", args.firmware, "--timeout", str(args.timeout),
           "--el", str(el), "--no-uart", "--serial-log", serial_log]
    status, out, seconds = run(cmd + (["--shell"] if args.shell else []) + [args.probe],
                               args.timeout + 30)
    print(f"qemu {os.path.basename(args.probe)}: status {status}, {seconds:.1f} s")
    with open(serial_log, "rb") as f:
        found = probe_map.read_probe(f.read().decode("latin-1"))
    if not check(status == 0 and found is not None, "the probe printed the firmware's memory map"):
        print(out[-3000:])
        return None
    entries, (first, last), descriptor_size = found
    print(f"  {len(entries)} descriptors of {descriptor_size} bytes, the probe's own pages "
          f"{first:#x} - {last:#x}")
    return probe_map.retype(entries, first, last, probe_map.CONVENTIONAL), descriptor_size


def virt_board_id_regs(sim_report, el):
    """--id-reg options for the registers as QEMU's virt board shows them."""
    opts = []
    for name in sorted(set(NO_EL3) | set(NO_EL2)):
        value = number(field(sim_report, "cpu." + name))
        value &= ~NO_EL3.get(name, 0)
        if el < 2:
            value &= ~NO_EL2.get(name, 0)
        opts += ["--id-reg", f"{name}={value:#x}"]
    return opts


def stage(manifest, loader, samples, scratch):
    """Copies the manifest into `scratch` deep enough for its '..' paths and
    links every file it names; returns the copy's path and the root task's
    staged file (or None)."""
    with open(manifest, "rb") as f:
        m = tomllib.load(f)
    files = [m["loader"]] + [mod["file"] for mod in m.get("module", [])]
    depth = max(p.split("/").count("..") for p in files)
    here = os.path.join(scratch, *(["d"] * depth))
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(here)
    copy = os.path.join(here, os.path.basename(manifest))
    shutil.copy(manifest, copy)
    root_task = None
    for p in files:
        name = os.path.basename(p)
        if p == m["loader"]:
            source = loader
        elif os.path.isfile(os.path.join(samples, name)):
            source = os.path.join(samples, name)
        else:
            source = os.path.join(os.path.dirname(os.path.abspath(manifest)), p)
        place = os.path.normpath(os.path.join(here, p))
        os.makedirs(os.path.dirname(place), exist_ok=True)
        if not os.path.exists(place):
            os.symlink(os.path.abspath(source), place)
    for mod in m.get("module", []):
        if mod.get("kind") == "root-task":
            root_task = os.path.normpath(os.path.join(here, mod["file"]))
    return copy, root_task


def demo_script_args(*more):
    """The arguments of a script that boots images of the demo manifest:
    --kickstage, --loader, --manifest, --samples, --work and the names in
    more, all required; the work folder is made."""
    ap = argparse.ArgumentParser()
    for name in ("--kickstage", "--loader", "--manifest", "--samples", "--work", *more):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    return args


def pack_demo(args, name, loader=None, options=(), env=None, manifest=None):
    """The demo manifest (or another) packed with loader (default --loader)
    and further pack options into WORK/NAME.img; returns its path."""
    manifest, _ = stage(manifest or args.manifest, loader or args.loader, args.samples, os.path.join(args.work, name))
    image = os.path.join(args.work, name + ".img")
    subprocess.run([args.kickstage, "pack", "-m", manifest, *options, "-o", image], check=True,
                   capture_output=True, env=env)
    return image


def pack_fault_kernel(args):
    """WORK/fault.img: the demo's loader command line and the kernel that
    faults on purpose (sample_kernel_fault.elf) with the root pager."""
    image = os.path.join(args.work, "fault.img")
    subprocess.run([args.kickstage, "pack", "-l", args.loader, "-o", image,
                    "-c", "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000",
                    "-k", os.path.join(args.samples, "sample_kernel_fault.elf"),
                    "-p", os.path.join(args.samples, "sample_root_pager.elf")], check=True, capture_output=True)
    return image


def elf_symbol(path, wanted):
    """The value of a symbol in an ELF64 little-endian file, or None."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]]
        for off in range(s[4], s[4] + s[5], s[9]):
            name, _info, _other, _shndx, value, _size = struct.unpack_from("<IBBHQQ", data, off)
            start = strtab[4] + name
            if data[start:data.index(b"\0", start)].decode() == wanted:
                return value
    return None


def report(text):
    """The report lines from BEGIN to END, or None without a BEGIN."""
    lines = text.replace("\r", "").split("\n")
    for i, line in enumerate(lines):
        if line.endswith(BEGIN):  # firmware escape codes may lead the line
            out = [BEGIN]
            for rest in lines[i + 1:]:
                out.append(rest)
                if rest == END:
                    return out
            return out
    return None


def field(lines, key):
    for line in lines:
        if line.startswith(key + ": "):
            return line[len(key) + 2:]
    return None


def number(text):
    return int(text, 0) if text is not None else None


def check_after_report(log, sim, root_task_elf, expect_moved):
    lines = log.replace("\r", "").split("\n")
    after = lines[lines.index(END) + 1:] if END in lines else []

    pager = number(field(sim, "kip.root_pager_entry"))
    check(f"root pager: running at {pager:#x}" in after, f"root pager runs at {pager:#x}")

    entry = number(field(sim, "kip.root_task_entry"))
    link_entry = None
    predicted = entry
    if root_task_elf:
        with open(root_task_elf, "rb") as f:
            link_entry, = struct.unpack_from("<Q", f.read(0x20), 0x18)
        main = elf_symbol(root_task_elf, ROOT_TASK_SYMBOL)
        if check(main is not None, f"{ROOT_TASK_SYMBOL} found in {os.path.basename(root_task_elf)}"):
            predicted = entry + (main - link_entry)
            if expect_moved:
                check(predicted != main,
                      f"root task shifted: predicted {predicted:#x}, linked at {main:#x}")
    running = [number(l.split()[-1]) for l in after if l.startswith("root task: running at ")]
    check(running == [predicted],
          f"root task runs at the predicted {predicted:#x} (seen: {[hex(r) for r in running]})")

    records = [l for l in sim if l.startswith("mbi[")]
    listed = [l[len("root task: module"):] for l in after if l.startswith("root task: module[")]
    check(f"root task: {len(records)} modules" in after, f"root task counts {len(records)} modules")
    check(listed == [r[len("mbi"):] for r in records], "root task lists the simulated module records")
    check("KERNEL DONE" in after, "KERNEL DONE")


def measure_prediction(kickstage, image):
    """list --json --verbose of the image (a changed module makes list exit 1)."""
    p = subprocess.run([kickstage, "list", "--json", "--verbose", image], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, timeout=60)
    return json.loads(p.stdout)


def flip_module_byte(kickstage, image, index):
    """Changes one byte in the middle of module index's data; returns the
    predictions before and after."""
    before = measure_prediction(kickstage, image)
    module = before["modules"][index]
    with open(image, "r+b") as f:
        f.seek(int(module["file_offset"], 16) + module["size"] // 2)
        byte = f.read(1)[0]
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte ^ 0x20]))
    return before, measure_prediction(kickstage, image)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kickstage", required=True, help="the image tool")
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--loader", required=True, help="kickstage.efi of the target build")
    ap.add_argument("--samples", required=True, help="folder of the sample programs")
    ap.add_argument("--work", required=True, help="scratch folder for the image and logs")
    ap.add_argument("--firmware", default="edk2", choices=["edk2", "uboot", "uboot-rpi3"])
    ap.add_argument("--sim-memory", default=QEMU_MEMORY,
                    help="the RAM of the machine QEMU runs, as sim's --memory takes it")
    ap.add_argument("--sim-firmware-map", metavar="FILE",
                    help="the memory map the firmware hands over, for the simulation")
    ap.add_argument("--cpu-as-board", action="store_true",
                    help="QEMU's processor shows EL2 and EL3 as the board's does (not QEMU's virt)")
    ap.add_argument("--el2", action="store_true", help="start the machine at EL2")
    ap.add_argument("--timeout", type=float, default=60, help="time limit of the QEMU run")
    ap.add_argument("--expect-moved-root-task", action="store_true",
                    help="the root task must run away from its link address")
    ap.add_argument("--expect-line", action="append", default=[], metavar="LINE",
                    help="a line the kernel's report must hold, whatever the simulation says")
    ap.add_argument("--loader-cmdline", metavar="TEXT", help="the loader's command line instead of the manifest's")
    ap.add_argument("--probe", metavar="EFI",
                    help="memory_map_probe.efi: simulate under the firmware memory map it reads "
                         "(\"-mem=\" covers firmware memory)")
    ap.add_argument("--shell", action="store_true",
                    help="start the loader (and the probe) from edk2's UEFI Shell")
    ap.add_argument("--expect-stop", metavar="TEXT",
                    help="the loader must stop with TEXT before the kernel")
    ap.add_argument("--secure-boot", action="store_true",
                    help="sign the image as packed and boot it with Secure Boot enforced")
    ap.add_argument("--sign-key", default=TEST_KEY, help="with --secure-boot: the key to sign with")
    ap.add_argument("--sign-cert", default=TEST_CERT, help="with --secure-boot: its certificate")
    ap.add_argument("--db-cert", help="with --secure-boot: the certificate to enroll in db")
    ap.add_argument("--tpm", action="store_true",
                    help="a TPM on the board; PCR 9 after the run must be list's prediction")
    ap.add_argument("--tpm-banks", metavar="BANKS", help="with --tpm: the TPM's only PCR banks (sha1, sha1,sha256)")
    ap.add_argument("--edit-manifest", nargs=2, metavar=("OLD", "NEW"),
                    help="pack the manifest with the text OLD replaced by NEW")
    ap.add_argument("--flip-byte", type=int, metavar="MODULE",
                    help="with --tpm: change one byte of that module's data before the boot")
    args = ap.parse_args()
    el = 2 if args.el2 else 1
    os.makedirs(args.work, exist_ok=True)
    image = os.path.join(args.work, "demo.img")

    manifest, root_task = stage(args.manifest, args.loader, args.samples,
                                os.path.join(args.work, "inputs"))
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    pack = [args.kickstage, "pack", "-m", manifest, "-o", image]
    if args.loader_cmdline:
        pack += ["-c", args.loader_cmdline]
    if args.secure_boot:
        # The test key's passphrase; a key of one's own is made without one.
        env["KICKSTAGE_TEST_KEY_PASS"] = TEST_PASSPHRASE
        pack += ["--key", args.sign_key, "--cert", args.sign_cert]
        if args.sign_key == TEST_KEY:
            pack += ["--key-pass-env", "KICKSTAGE_TEST_KEY_PASS"]
    unedited = None
    if args.edit_manifest:
        old, new = args.edit_manifest
        run(pack, 60, env=env)
        unedited = measure_prediction(args.kickstage, image)
        with open(manifest) as f:
            text = f.read()
        check(old in text, f"the manifest holds {old!r}")
        with open(manifest, "w") as f:
            f.write(text.replace(old, new))
    status, out, _ = run(pack, 60, env=env)
    if not check(status == 0, f"pack {os.path.basename(args.manifest)}"):
        print(out)
        return 1
    status, out, _ = run([args.kickstage, "list", image], 60)
    check(status == 0, "list: every module's digest matches")
    # A board QEMU has itself: no board UART of the plugin's, the serial
    # console is it.
    qemu_board = ", board s32g\n" not in out
    if args.secure_boot:
        check("Signature: Authenticode, digest ok\n" in out, "list: signed, the signed digest matches")
    measure = None
    if args.tpm:
        if args.flip_byte is not None:
            clean, changed = flip_module_byte(args.kickstage, image, args.flip_byte)
            before, after = clean["loader"]["measure"], changed["loader"]["measure"]
            moved = [i for i, (a, b) in enumerate(zip(before["events"], after["events"])) if a != b]
            own = [i for i, e in enumerate(before["events"]) if e["what"].startswith(f"module {args.flip_byte:02d} ")]
            check(moved == own and len(own) == 1,
                  f"one changed byte of module {args.flip_byte} changes its event's digest only")
            check(after["pcr_after"] != before["pcr_after"],
                  f"and the predicted PCR 9: {before['pcr_after']} -> {after['pcr_after']}")
            measure = after
        else:
            measure = measure_prediction(args.kickstage, image)["loader"]["measure"]
        if unedited is not None and measure is not None:
            before = unedited["loader"]["measure"]
            moved = [before["events"][i]["what"] for i, (a, b) in enumerate(zip(before["events"], measure["events"]))
                     if a["digest"] != b["digest"]]
            check(moved == ["module information"] and measure["pcr_after"] != before["pcr_after"],
                  f"the edited manifest changes the module information's digest alone, and PCR 9: "
                  f"{before['pcr_after']} -> {measure['pcr_after']} ({moved})")
        if not check(measure is not None, "list predicts PCR 9 (\"-measure\" on the loader command line)"):
            return 1
        print(f"list predicts PCR 9: sha256 {measure['pcr_after']}")
    # QEMU boots the EFI system partition image a user would write to a card.
    esp = os.path.join(args.work, "esp.img")
    status, out, _ = run([args.kickstage, "esp", image, "-o", esp] + (["--shell"] if args.shell else []), 60)
    if not check(status == 0, "esp: the FAT image with the loader image as " +
                 ("EFI/kickstage/kickstage.efi and startup.nsh" if args.shell else "EFI/BOOT/BOOTAA64.EFI")):
        print(out)
        return 1

    fw_map = None
    if args.probe:
        probed = probe_firmware_map(args, el)
        if probed is None:
            return summary()
        fw_map, descriptor_size = probed
    first = [args.kickstage, "sim", "--firmware", args.firmware, "--el", str(el)]
    banks = ["--tpm-banks", args.tpm_banks] if args.tpm_banks else []
    if args.tpm:
        first += ["--tpm"] + banks
    if args.probe:
        first += ["--memory", QEMU_MEMORY]
    status, sim_out, sim_s = run(first + [image], 120)
    print(f"sim --el {el}: status {status}, {sim_s:.1f} s")
    if args.probe:
        check(f"  firmware {args.firmware}: its memory map in descriptors of {descriptor_size} bytes\n"
              in sim_out, f"the simulated {args.firmware} hands its map in descriptors of the size the "
              f"real one uses ({descriptor_size} bytes)")
    sim = report(sim_out[sim_out.find(SIM_SECTION):]) if SIM_SECTION in sim_out else None

    uart_log = os.path.join(args.work, "uart.raw")
    serial_log = os.path.join(args.work, "serial.log")
    qemu = [args.kickstage, "qemu", "--firmware", args.firmware, "--timeout", str(args.timeout),
            "--el", str(el), "--uart-log", uart_log, "--serial-log", serial_log]
    if args.secure_boot:
        qemu += ["--secure-boot"] + (["--db-cert", args.db_cert] if args.db_cert else [])
    if args.tpm:
        qemu += ["--tpm"] + banks
    qemu.append(esp)
    q_status, q_out, q_s = run(qemu, args.timeout + 30)
    with open(os.path.join(args.work, "qemu.txt"), "w", encoding="latin-1") as f:
        f.write(q_out)
    print(f"qemu --firmware {args.firmware} --el {el}: status {q_status}, {q_s:.1f} s")
    with open(serial_log, "rb") as f:
        log = f.read().decode("latin-1")
    with open(uart_log, "rb") as f:
        uart_all = f.read()
    check(BANNER in log, "the loader's banner on the firmware console")
    # The kernel prints where the loader's UART record says: on the S32G's
    # board UART behind the loader's own bytes (its report first), on QEMU's
    # board on the serial console.
    if qemu_board:
        uart, kernel_text = uart_all, log
    else:
        start = uart_all.find(b"\r\n" + BEGIN.encode())
        cut = start + 2 if start >= 0 else len(uart_all)
        uart, kernel_text = uart_all[:cut], uart_all[cut:].decode("latin-1")
    seen = report(kernel_text)
    loaded_at = LOADED_AT.search(q_out)
    if not check(loaded_at is not None, "kickstage qemu tells where the firmware loaded the image"):
        print(q_out[-3000:])
        return 1

    # The same boot simulated where the firmware put the image, on a board
    # like QEMU's.
    again = [args.kickstage, "sim", "--firmware", args.firmware, "--el", str(el), "--raw",
             "--at", loaded_at.group(1), "--memory", args.sim_memory]
    sha256_bank = args.tpm and "sha256" in (args.tpm_banks or "sha256")
    if args.tpm and not sha256_bank:
        # list predicts the SHA-256 bank; the TPM's own read and the loader's agree.
        again += ["--tpm"] + banks
        read = PCR_READ.search(q_out)
        check(read is not None and read.group(1).startswith("sha1 ") and
              f"  PCR 9 read from the TPM: {read.group(1)}\r\n".encode() in uart,
              f"PCR 9 of the SHA-1 bank, read with tpm2_pcrread after the run, equals the loader's "
              f"({read.group(1) if read else 'not read'})")
        check(uart.count(b" into PCR 9: sha1 ") == len(measure["events"]) and b": sha256 " not in uart,
              "every event measured in the SHA-1 bank")
    if sha256_bank:
        again += ["--tpm"] + banks
        read = PCR_READ.search(q_out)
        check(read is not None and read.group(1) == "sha256 " + measure["pcr_after"],
              f"PCR 9 read with tpm2_pcrread after the run equals list's prediction "
              f"({read.group(1) if read else 'not read'})")
        check(f"  PCR 9 read from the TPM: sha256 {measure['pcr_after']}\r\n".encode() in uart,
              "the loader's PCR 9 read back through the firmware equals list's prediction")
        digests = [f"  Measured {e['what']} into PCR 9: sha256 {e['digest']}\r\n".encode()
                   for e in measure["events"]]
        check(all(d in uart for d in digests), "the firmware logged the digests list predicts")
    if sim is not None and not args.cpu_as_board:
        again += virt_board_id_regs(sim, el)
    if args.sim_firmware_map and fw_map is None:
        again += ["--firmware-map", args.sim_firmware_map]

    def simulate(entries):
        cmd = list(again)
        if entries is not None:
            map_path = os.path.join(args.work, "firmware.map")
            with open(map_path, "w") as f:
                f.write(probe_map.map_text(entries))
            cmd += ["--firmware-map", map_path]
        status, out, _ = run(cmd + [image], 120)
        with open(os.path.join(args.work, "sim.txt"), "w", encoding="latin-1") as f:
            f.write(out)
        return status, out, sim_transcript(out)

    status, placed_out, want_uart = simulate(fw_map)
    if fw_map is not None:
        check(probe_map.FIRMWARE_LINE.search(uart) is not None,
              "the loader shows firmware memory in its RAM")
        differ = probe_map.boot_time_differences(want_uart or b"", uart)
        if want_uart != uart and differ and len(differ) <= probe_map.ALLOWED_PAGES:
            pages = ", ".join(f"{page:#x}" for page, _ in differ)
            print(f"  the probe's map and the loader's differ in {len(differ)} page(s) of boot time "
                  f"memory ({pages}; at most {probe_map.ALLOWED_PAGES} allowed): simulating again "
                  f"with the loader's view of them")
            for page, kind in differ:
                fw_map = probe_map.retype(fw_map, page, page + probe_map.PAGE - 1, kind)
            status, placed_out, want_uart = simulate(fw_map)
    if not check(want_uart == uart, f"board UART transcript equals the simulation's "
                 f"({len(uart)} bytes, image at {loaded_at.group(1)})"):
        sys.stdout.writelines(difflib.unified_diff(
            (want_uart or b"").decode("latin-1").splitlines(True), uart.decode("latin-1").splitlines(True),
            "kickstage sim", "kickstage qemu"))

    if qemu_board:
        # The loader's console is the serial console: its bytes there, whole.
        check(uart and uart.decode("latin-1") in q_out,
              "the terminal shows the loader's console bytes in the serial console, in one piece")
    else:
        check(terminal_in_order(q_out, uart_all, uart, not args.expect_stop),
              "the terminal shows the firmware's lines, the board UART's and the kernel's in the order written")

    if args.expect_stop:
        check(status == FATAL_STOP_STATUS, f"sim ends in a fatal stop (status {status})")
        check(args.expect_stop.encode() in (want_uart or b""), f"sim shows {args.expect_stop!r}")
        check(args.expect_stop.encode() in uart, f"the board UART under QEMU shows {args.expect_stop!r}")
        check(seen is None, "no kernel report")
        check(q_status == FATAL_STOP_STATUS, f"the run ends in the loader's board reset (status {q_status})")
    else:
        placed = report(placed_out[placed_out.find(SIM_SECTION):]) if SIM_SECTION in placed_out else None
        check(status == 0 and placed is not None, f"sim enters the kernel (status {status})")
        check(seen is not None and seen[-1] == END, "the kernel's whole report on its console")
        if placed is None or seen is None:
            print(log[-3000:])
            return 1
        if not check(seen == placed, f"report equals the simulation ({len(placed)} lines, cpu. included)"):
            sys.stdout.writelines(difflib.unified_diff(
                [l + "\n" for l in placed], [l + "\n" for l in seen], "kickstage sim", "serial log"))
        for line in args.expect_line:
            check(line in seen, f"report line {line!r}")
        check(field(seen, "cpu.current_el") == str(el), f"kernel entered at EL{el}")
        check(field(seen, "cpu.midr_el1") == field(sim, "cpu.midr_el1"), "a Cortex-A53, as the board has")
        # The sample root pager and root task print on QEMU's PL011 whatever
        # the board: in an S32G image on the serial console, behind the
        # kernel's lines on the board UART.
        after = kernel_text if qemu_board else kernel_text + "\n" + log
        check_after_report(after, placed, root_task, args.expect_moved_root_task)
        check(q_status == 0, f"the kernel switched the machine off (status {q_status})")

    return summary()


if __name__ == "__main__":
    sys.exit(main())
