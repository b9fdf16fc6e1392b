#!/usr/bin/env python3
"""kickstage qemu --gdb driven by gdb-multiarch in batch mode, under both
firmwares of QEMU's virt machine and on the Raspberry Pi 3's: QEMU waits before the first instruction, the command file loads
the symbols, and hardware breakpoints are hit in the loader by function
name, at the kernel's entry, at the root pager's entry (where x0 holds the
kernel info page address the simulator predicts) and in the moved root task
by function name; after gdb detaches the boot runs to its end."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from demo_boot import demo_script_args, pack_demo  # noqa: E402
from e2e_checks import check, summary  # noqa: E402


def sim_value(text, key):
    m = re.search(rf"^{re.escape(key)}: (0x[0-9a-f]+)$", text, re.M)
    return int(m.group(1), 16) if m else None


def main():
    args = demo_script_args("--rpi3-manifest")
    image = pack_demo(args, "demo")
    rpi3 = pack_demo(args, "rpi3", manifest=args.rpi3_manifest)

    # firmware (None: the machine's own), image, the simulated board like QEMU's machine
    for firmware, image, sim_options in [("edk2", image, ["--el", "1"]), ("uboot", image, ["--el", "1"]),
                                         (None, rpi3, ["--el", "2", "--memory", "960M@0"])]:
        name = firmware or "rpi3"
        commands = os.path.join(args.work, f"{name}.gdb")
        qemu = subprocess.Popen([args.kickstage, "qemu", *(["--firmware", firmware] if firmware else []), "--gdb",
                                 commands, "--timeout", "120", "--no-uart", image], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        first = qemu.stderr.readline()
        m = re.match(r"kickstage: qemu: the firmware puts the loader at (0x[0-9a-f]+); QEMU waits for gdb on "
                     r"localhost:(\d+): gdb-multiarch -x (.*)\n", first)
        if not check(m is not None and m.group(3) == commands, f"{name}: QEMU waits for gdb: {first!r}"):
            qemu.kill()
            continue
        base = m.group(1)
        sim = subprocess.run([args.kickstage, "sim", *sim_options, "--at", base, image], capture_output=True,
                             text=True).stdout
        kip, pager = sim_value(sim, "kip.address"), sim_value(sim, "kip.root_pager_entry")
        kernel = int(re.search(r"the loader entered the kernel at (0x[0-9a-f]+)", sim).group(1), 16)
        gdb = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-x", commands,
                              "-ex", "hbreak startup", "-ex", f"hbreak *{kernel:#x}", "-ex", f"hbreak *{pager:#x}",
                              "-ex", "hbreak root_task_main",
                              "-ex", "continue", "-ex", "p/x $pc",
                              "-ex", "continue", "-ex", "p/x $pc",
                              "-ex", "continue", "-ex", "p/x $x0",
                              "-ex", "continue", "-ex", "detach"],
                             capture_output=True, text=True, timeout=120)
        out = gdb.stdout
        print(f"--- gdb batch output under {name}:\n{out}---")
        # gdb names the thread on a machine with several cores.
        out = out.replace("\nThread 1 hit Breakpoint", "\nBreakpoint")
        startup = re.search(r"\nBreakpoint 1, startup \(cmdline=0x[0-9a-f]+ \"kickstage [^\n]*\) at src/startup\.cc:\d+\n",
                            out)
        check(startup is not None, f"{name}: the loader's startup hit by its name")
        check(f"\nBreakpoint 2, _start () at samples/kernel/start.S:" in out and f"$2 = {kernel:#x}\n" in out,
              f"{name}: the kernel's entry {kernel:#x} hit")
        check("\nBreakpoint 3, root_pager_main () at samples/root_pager/root_pager.cc:" in out,
              f"{name}: the root pager's entry {pager:#x} hit")
        check(f"$3 = {kip:#x}\n" in out, f"{name}: x0 at the root pager's entry is the kernel info page at "
              f"{kip:#x}, as the simulator predicts")
        check("\nBreakpoint 4, root_task_main " in out, f"{name}: the moved root task's function hit by name")
        try:
            qemu.wait(timeout=120)
        except subprocess.TimeoutExpired:
            qemu.kill()
        rest = qemu.stderr.read()
        check(qemu.returncode == 0 and "the machine switched itself off (exit status 0)" in rest,
              f"{name}: after gdb detached the boot ran to its end ({qemu.returncode})")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
