#!/usr/bin/env python3
"""How runs of "kickstage qemu" end: a table of boots of the demo image (and
of loaders that crash at the start of their startup sequence or at their
first instruction) with the exit
status each must give; then, for the demo of every board QEMU runs, each
ending the simulator gives (the kernel, a key wait, keys typed, a fatal stop
and its reset, with and without a console, a board name the loader does not
know); then the signals that interrupt a run. No run may leave a QEMU
process or a file in TMPDIR behind, not even when the tool is killed
outright: with --tpm neither swtpm nor its state folder stays after
SIGKILL of the tool alone, and a run removes the folders of dead runs that
nothing survived to remove, but not those of live ones."""
import argparse
import fcntl
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tomllib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from demo_boot import stage  # noqa: E402
from e2e_checks import check, summary  # noqa: E402


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].split()[0] != "Z"
    except OSError:
        return False


def descendants(pid):
    out = []
    for c in children(pid):
        out += [c] + descendants(c)
    return out


def wait_gone(pid, seconds=5):
    end = time.monotonic() + seconds
    while alive(pid) and time.monotonic() < end:
        time.sleep(0.05)
    return not alive(pid)


def run_tool(cmd, env):
    """The tool's exit status and its standard error."""
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=120)
    return p.returncode, p.stderr.decode("latin-1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kickstage", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--crashing", required=True, help="a loader that crashes in its startup sequence")
    ap.add_argument("--crashing-at-entry", required=True, help="a loader that crashes at its first instruction")
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--board-manifest", action="append", default=[],
                    help="the demo manifest of a board whose endings are checked (repeatable)")
    ap.add_argument("--samples", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    tmp = os.path.join(args.work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, SOURCE_DATE_EPOCH="0", TMPDIR=tmp)

    with open(args.manifest, "rb") as f:
        cmdline = tomllib.load(f)["cmdline"]
    # The manifest's loader command line, or another one (-c) in its place.
    images = {}
    for name, loader, opts in [("demo", args.loader, []),
                               ("wait", args.loader, ["-c", cmdline + " -wait"]),
                               ("crashing", args.crashing, []),
                               ("crashing-at-entry", args.crashing_at_entry, [])]:
        manifest, _ = stage(args.manifest, loader, args.samples, os.path.join(args.work, name))
        images[name] = os.path.join(args.work, name + ".img")
        subprocess.run([args.kickstage, "pack", "-m", manifest, *opts, "-o", images[name]],
                       check=True, capture_output=True, env=env)
    # The demo with 200 MiB more: U-Boot finds no room for it below its own
    # reserved memory, edk2 none in 256 MiB of RAM.
    large = os.path.join(args.work, "large.bin")
    with open(large, "wb") as f:
        f.truncate(200 << 20)
    images["large"] = os.path.join(args.work, "large.img")
    subprocess.run([args.kickstage, "pack", "-m", manifest, "--module", large, "-o", images["large"]],
                   check=True, capture_output=True, env=env)
    os.remove(large)

    # image, options, exit status, text on stderr
    cases = [
        ("demo", [], 0, "the machine switched itself off"),
        ("wait", [], 0, "the machine switched itself off"),
        ("wait", ["--no-more-keys"], 3, "the loader waits for a key"),
        ("wait", ["--keys", "x", "--no-more-keys"], 0, "the machine switched itself off"),
        ("crashing", [], 4, "the firmware reported an exception: Synchronous Exception at 0x"),
        ("crashing", ["--firmware", "uboot"], 4, "the firmware reported an exception: \"Synchronous Abort\" handler"),
        # The plugin knows the loader by its entry, before any of it ran.
        ("crashing-at-entry", [], 4, "the firmware loaded the image at 0x"),
        ("demo", ["--timeout", "2", "--", "-S"], 124, "stopped after the time limit"),
        ("demo", ["--memory", "1G@0x80000000"], 2, "RAM of QEMU's virt board starts at 0x40000000"),
        ("demo", ["--memory", "3G@0x40000000"], 0, "the machine switched itself off"),
        ("large", ["--firmware", "uboot"], 6,
         "kickstage: qemu: the firmware could not load the image: Failed to load 'efi/boot/bootaa64.efi' "
         "(Reading file would overwrite reserved memory) (exit status 6)\n"),
        ("large", ["--memory", "256M"], 6,
         "kickstage: qemu: the firmware could not load the image: BdsDxe: failed to load Boot0001 "
         "\"UEFI Non-Block Boot Device\" from PciRoot(0x0)/Pci(0x1,0x0): Not Found (exit status 6)\n"),
        # A log that cannot be written fails a run that ended well.
        ("demo", ["--serial-log", "/dev/full"], 1,
         "kickstage: qemu: --serial-log /dev/full: cannot write: No space left on device; the log is incomplete\n"
         "kickstage: qemu: the machine switched itself off (exit status 1)\n"),
        ("demo", ["--uart-log", "/dev/full", "--firmware", "uboot"], 1,
         "kickstage: qemu: --uart-log /dev/full: cannot write: No space left on device; the log is incomplete\n"
         "kickstage: qemu: the machine switched itself off (exit status 1)\n"),
    ]
    for image, opts, want, text in cases:
        tool_opts, qemu_opts = (opts[:opts.index("--")], opts[opts.index("--"):]) if "--" in opts else (opts, [])
        if "--timeout" not in tool_opts:
            tool_opts = ["--timeout", "60"] + tool_opts
        status, err = run_tool([args.kickstage, "qemu", "--no-uart"] + tool_opts + [images[image]] + qemu_opts, env)
        what = f"{image} {' '.join(opts)}".strip()
        if not check(status == want and text in err, f"{what}: status {want} (got {status}), {text!r}"):
            print(err[-1000:])

    # Every ending, per board: as "kickstage sim" ends the same boot.
    board_names = []
    for manifest_path in [args.manifest] + args.board_manifest:
        with open(manifest_path, "rb") as f:
            manifest_toml = tomllib.load(f)
        board = manifest_toml.get("board", "s32g")
        board_names.append(board)
        demo_cmdline = manifest_toml["cmdline"]
        # Too little RAM for the modules: a fatal stop.
        stop_cmdline = re.sub(r"-mem=\S+", "-mem=16M@0x80000000", demo_cmdline)
        board_images = {}
        for name, opts in [("demo", []), ("wait", ["-c", demo_cmdline + " -wait"]),
                           ("stop", ["-c", stop_cmdline]), ("stop-noserial", ["-c", stop_cmdline + " -noserial"]),
                           ("unknown-board", [])]:
            manifest, _ = stage(manifest_path, args.loader, args.samples, os.path.join(args.work, board, name))
            board_images[name] = os.path.join(args.work, board, name + ".img")
            subprocess.run([args.kickstage, "pack", "-m", manifest, *opts, "-o", board_images[name]],
                           check=True, capture_output=True, env=env)
        # The same image naming its board in capitals: no board the loader knows.
        with open(board_images["unknown-board"], "r+b") as f:
            data = f.read()
            at = data.find(b"uqi:PT" + board.encode())
            check(at >= 0, f"{board}: the packed image names its board")
            f.seek(at + len(b"uqi:PT"))
            f.write(board.upper().encode())
        board_cases = [
            ("demo", [], 0, "the machine switched itself off"),
            ("wait", [], 0, "the machine switched itself off"),
            ("wait", ["--no-more-keys"], 3, "the loader waits for a key"),
            ("wait", ["--keys", "x", "--no-more-keys"], 0, "the machine switched itself off"),
            ("stop", [], 5, "fatal stop: the loader reset the board"),
            ("stop", ["--no-more-keys"], 3, "the loader waits for a key"),
            ("stop-noserial", [], 5, "fatal stop: the loader reset the board"),
            ("unknown-board", [], 8, "no board takes the image on this machine: \"No platform found, hangup.\""),
        ]
        if board == "rpi3":
            # What the Pi's U-Boot and QEMU's raspi3b cannot give is refused before QEMU starts.
            board_cases += [
                ("demo", ["--secure-boot"], 7, "Secure Boot is not enforced: the firmware uboot-rpi3 cannot enforce it"),
                ("demo", ["--tpm"], 2, "--tpm: QEMU's raspi3b has no TPM to attach"),
                ("demo", ["--el", "1"], 2, "--el 1: the firmware starts the loader at EL2 only"),
                ("demo", ["--memory", "2G"], 2, "--memory: the machine's RAM is its own"),
                ("demo", ["--firmware", "edk2"], 2, "--firmware edk2: only uboot-rpi3 starts images there"),
            ]
        # QEMU's virt machine has two firmwares; the Pi's has its own U-Boot.
        firmwares = ["edk2", "uboot"] if board in ("s32g", "virt") else [None]
        for image, opts, want, text in board_cases:
            for firmware in (firmwares if image.startswith("stop") else firmwares[:1]):
                fw_opts = ["--firmware", firmware] if firmware else []
                status, err = run_tool([args.kickstage, "qemu", "--no-uart", "--timeout", "60", *fw_opts, *opts,
                                        board_images[image]], env)
                sim_status = want
                if "--" + "secure-boot" not in opts and want != 2:  # options of qemu's own
                    sim_status, _ = run_tool([args.kickstage, "sim", "--timeout", "60", *opts, board_images[image]],
                                             env)
                what = f"{board} {firmware or ''} {image} {' '.join(opts)}".strip()
                if not check(status == want and text in err and sim_status == want,
                             f"{what}: status {want} (got {status}, sim {sim_status}), {text!r}"):
                    print(err[-1000:])

    # The machine check: U-Boot of the Raspberry Pi 3 starting an S32G image
    # (its device tree names the Pi): no board takes it, before any board
    # register is touched. The QEMU command of a Pi's card, with the S32G's.
    if "rpi3" in board_names:
        cards = {}
        for b in ("rpi3", "s32g"):
            cards[b] = os.path.join(args.work, b, "card.img")
            subprocess.run([args.kickstage, "esp", os.path.join(args.work, b, "demo.img"), "--size", "16M",
                            "-o", cards[b]], check=True, capture_output=True, env=env)
        line = subprocess.run([args.kickstage, "qemu", "--dry-run", cards["rpi3"]], check=True,
                              capture_output=True, env=env).stdout.decode().strip()
        cmd = [w.replace(cards["rpi3"], cards["s32g"]) for w in shlex.split(line)]
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=20)
            out = p.stdout
        except subprocess.TimeoutExpired as e:
            out = e.stdout or b""
        text = out.decode("latin-1")
        check("No platform found, hangup." in text and "Uq Kickstager" not in text,
              "an S32G image on the Raspberry Pi 3: \"No platform found, hangup.\" before the board's UART")

    # U-Boot's autoboot countdown is stopped at once and its boot command
    # typed: no second of it passes.
    log = os.path.join(args.work, "uboot-serial.log")
    p = subprocess.run([args.kickstage, "qemu", "--no-uart", "--timeout", "60", "--firmware", "uboot",
                        "--serial-log", log, images["demo"]], stdin=subprocess.DEVNULL, capture_output=True,
                       env=env, timeout=120)
    with open(log, "rb") as f:
        serial = f.read().decode("latin-1")
    countdown = serial[serial.find("Hit any key to stop autoboot"):][:80]
    check(p.returncode == 0 and countdown.startswith("Hit any key to stop autoboot:  2 \b\b\b 0 \r\n=> run bootcmd\r\n"),
          f"U-Boot boots without its countdown ({countdown!r})")

    # Interrupted while QEMU runs (held at its first instruction by -S).
    for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL]:
        p = subprocess.Popen([args.kickstage, "qemu", "--no-uart", images["demo"], "--", "-S"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        qemu = []
        end = time.monotonic() + 10
        while not qemu and time.monotonic() < end:
            qemu = children(p.pid)
            time.sleep(0.1)
        time.sleep(0.5)
        p.send_signal(sig)
        status = p.wait(timeout=30)
        p.stderr.close()
        want = -signal.SIGKILL if sig == signal.SIGKILL else 128 + sig
        check(status == want, f"{sig.name}: exit status {want} (got {status})")
        check(bool(qemu) and all(wait_gone(q) for q in qemu), f"{sig.name}: QEMU ended with the tool")

    # --tpm, killed outright: swtpm, its state folder and the watchdog that
    # removes it all go. A short TMPDIR, so that the sockets' paths fit and
    # the tool keeps to it.
    tmp_tpm = tempfile.mkdtemp(prefix="kst-")
    env_tpm = dict(env, TMPDIR=tmp_tpm)
    p = subprocess.Popen([args.kickstage, "qemu", "--no-uart", "--tpm", images["demo"], "--", "-S"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=env_tpm)
    family = []
    end = time.monotonic() + 10
    while len(family) < 3 and time.monotonic() < end:  # the watchdog, swtpm, QEMU
        family = descendants(p.pid)
        time.sleep(0.1)
    folders = [n for n in os.listdir(tmp_tpm) if n.startswith("kickstage-tpm-")]
    time.sleep(0.5)
    p.kill()
    p.wait(timeout=30)
    gone = all(wait_gone(q) for q in family)
    end = time.monotonic() + 10
    while os.listdir(tmp_tpm) and time.monotonic() < end:
        time.sleep(0.05)
    check(len(family) >= 3 and len(folders) == 1 and gone and not os.listdir(tmp_tpm),
          f"--tpm, SIGKILL: no process ({family}) and no state folder ({folders}) left behind")

    # Folders of dead runs (a power loss: nothing survived) are removed by the
    # next run; one a live run holds stays, and so does one just made.
    old = time.time() - 3600
    stale, held, young = (os.path.join(tmp_tpm, "kickstage-tpm-" + n) for n in ("stale0", "held00", "young0"))
    for d in (stale, held, young):
        os.makedirs(os.path.join(d, "state"))
        open(os.path.join(d, "state", "tpm2-00.permall"), "w").close()
    for d in (stale, held):
        os.utime(d, (old, old))
    lock = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    r = subprocess.run([args.kickstage, "qemu", "--no-uart", "--tpm", "--timeout", "60", images["demo"]],
                       stdin=subprocess.DEVNULL, capture_output=True, env=env_tpm, timeout=120)
    kept = sorted(os.listdir(tmp_tpm))
    check(r.returncode == 0 and kept == ["kickstage-tpm-held00", "kickstage-tpm-young0"],
          f"--tpm: a dead run's folder removed, a live and a young one kept ({kept})")
    os.close(lock)
    shutil.rmtree(held)
    shutil.rmtree(young)
    os.rmdir(tmp_tpm)

    left = os.listdir(tmp)
    check(not left, f"nothing left in TMPDIR ({left})")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
