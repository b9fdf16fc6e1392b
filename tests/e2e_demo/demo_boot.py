#!/usr/bin/env python3
"""Packs a demo manifest, boots the image under UEFI firmware in QEMU
("kickstage qemu") and checks the serial log against what "kickstage sim"
predicts for the same image.

A boot that reaches the kernel must show the same report as the simulation,
line for line, except the "cpu." lines (the emulated processor's registers
and exception level, checked on their own), and then the root pager, the
root task at the predicted address listing the predicted modules, and
"KERNEL DONE" before QEMU powers off by itself. --expect-line pins lines
that follow from the manifest itself, so that a fault shared by the loader
and the simulation does not pass unseen.

With --expect-stop TEXT the simulation must end in a fatal stop showing TEXT;
the emulated boot must show the loader's banner and no kernel report until
its time limit.

The manifest's files are linked into a scratch tree at the same relative
places, so the manifest is used as it stands: the loader comes from
--loader, files found in --samples from there, the rest from the manifest's
own folder."""
import argparse
import difflib
import os
import shutil
import struct
import subprocess
import sys
import time
import tomllib

BANNER = "EFI Uq::Kickstage"
SIM_SECTION = "----- what the kernel receives -----"
BEGIN, END = "KERNEL REPORT BEGIN", "KERNEL REPORT END"
SIM_FATAL_STATUS = 5
QEMU_TIMED_OUT_STATUS = 124
ROOT_TASK_SYMBOL = "root_task_main"

failures = []


def check(ok, what):
    print(f"{'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        failures.append(what)
    return ok


def run(cmd, timeout, **kw):
    start = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=timeout, **kw)
    return p.returncode, p.stdout.decode("latin-1"), time.monotonic() - start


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kickstage", required=True, help="the image tool")
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--loader", required=True, help="kickstage.efi of the target build")
    ap.add_argument("--samples", required=True, help="folder of the sample programs")
    ap.add_argument("--work", required=True, help="scratch folder for the image and logs")
    ap.add_argument("--firmware", default="edk2", choices=["edk2", "uboot"])
    ap.add_argument("--el2", action="store_true", help="start the machine at EL2")
    ap.add_argument("--timeout", type=float, default=60, help="time limit of the QEMU run")
    ap.add_argument("--expect-moved-root-task", action="store_true",
                    help="the root task must run away from its link address")
    ap.add_argument("--expect-line", action="append", default=[], metavar="LINE",
                    help="a line the kernel's report must hold, whatever the simulation says")
    ap.add_argument("--expect-stop", metavar="TEXT",
                    help="the loader must stop with TEXT before the kernel")
    args = ap.parse_args()
    el = 2 if args.el2 else 1
    os.makedirs(args.work, exist_ok=True)
    image = os.path.join(args.work, "demo.img")

    manifest, root_task = stage(args.manifest, args.loader, args.samples,
                                os.path.join(args.work, "inputs"))
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    status, out, _ = run([args.kickstage, "pack", "-m", manifest, "-o", image], 60, env=env)
    if not check(status == 0, f"pack {os.path.basename(args.manifest)}"):
        print(out)
        return 1
    status, out, _ = run([args.kickstage, "list", image], 60)
    check(status == 0, "list: every module's digest matches")

    status, sim_out, sim_s = run([args.kickstage, "sim", "--el", str(el), image], 120)
    with open(os.path.join(args.work, "sim.txt"), "w") as f:
        f.write(sim_out)
    print(f"sim --el {el}: status {status}, {sim_s:.1f} s")

    qemu = [args.kickstage, "qemu", "--firmware", args.firmware,
            "--timeout", str(args.timeout)] + (["--el2"] if args.el2 else []) + [image]
    q_status, log, q_s = run(qemu, args.timeout + 30)
    with open(os.path.join(args.work, "serial.log"), "w", encoding="latin-1") as f:
        f.write(log)
    print(f"qemu --firmware {args.firmware}{' --el2' if args.el2 else ''}: "
          f"status {q_status}, {q_s:.1f} s")
    check(BANNER in log, "the loader's banner on the firmware console")
    seen = report(log)

    if args.expect_stop:
        check(status == SIM_FATAL_STATUS, f"sim ends in a fatal stop (status {status})")
        check(args.expect_stop in sim_out, f"sim shows {args.expect_stop!r}")
        check(seen is None, "no kernel report in the serial log")
        check(q_status == QEMU_TIMED_OUT_STATUS, f"the run lasts until its time limit (status {q_status})")
    else:
        sim = report(sim_out[sim_out.find(SIM_SECTION):]) if SIM_SECTION in sim_out else None
        check(status == 0 and sim is not None, f"sim enters the kernel (status {status})")
        check(seen is not None and seen[-1] == END, "the kernel's whole report in the serial log")
        if sim is None or seen is None:
            print(log[-3000:])
            return 1
        want = [l for l in sim if not l.startswith("cpu.")]
        got = [l for l in seen if not l.startswith("cpu.")]
        if not check(got == want, f"report equals the simulation ({len(want)} lines without cpu.)"):
            sys.stdout.writelines(difflib.unified_diff(
                [l + "\n" for l in want], [l + "\n" for l in got], "kickstage sim", "serial log"))
        for line in args.expect_line:
            check(line in seen, f"report line {line!r}")
        check(field(seen, "cpu.current_el") == str(el), f"kernel entered at EL{el}")
        check(len([l for l in seen if l.startswith("cpu.")]) ==
              len([l for l in sim if l.startswith("cpu.")]), "the same cpu. lines as the simulation")
        check_after_report(log, sim, root_task, args.expect_moved_root_task)
        check(q_status == 0, f"QEMU powered off by itself (status {q_status})")

    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
