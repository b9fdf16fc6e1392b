#!/usr/bin/env python3
"""A card image ("kickstage esp --card") of the demo booted by "kickstage
qemu" under both firmwares as it is, one of a size that is no power of two
from a padded copy, and the Raspberry Pi 3 demo's card on QEMU's raspi3b
under the Pi's U-Boot: each run reaches "KERNEL DONE" and the machine's
power-off, and no run changes the user's file."""
import hashlib
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from demo_boot import demo_script_args, pack_demo  # noqa: E402
from e2e_checks import UART_MARK, check, summary  # noqa: E402


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    args = demo_script_args("--rpi3-manifest")
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    cards = []
    for name, manifest in [("demo", args.manifest), ("rpi3", args.rpi3_manifest)]:
        image = pack_demo(args, name, env=env, manifest=manifest)
        card = os.path.join(args.work, name + "-card.img")
        subprocess.run([args.kickstage, "esp", image, "--card", "-o", card], check=True, capture_output=True,
                       env=env)
        cards.append(card)
    odd = os.path.join(args.work, "odd-card.img")
    shutil.copy(cards[0], odd)
    with open(odd, "r+b") as f:
        f.truncate(os.path.getsize(cards[0]) + (3 << 20))
    for path, firmware in [(cards[0], "edk2"), (cards[0], "uboot"), (odd, "edk2"), (cards[1], None)]:
        before = digest(path)
        r = subprocess.run([args.kickstage, "qemu", *(["--firmware", firmware] if firmware else []),
                            "--timeout", "90", path], capture_output=True, text=True, errors="replace")
        what = f"{os.path.basename(path)} under {firmware or 'the Pi U-Boot'}"
        check(r.returncode == 0, f"{what}: exit status 0 (got {r.returncode}: {r.stderr.strip().splitlines()[-1:]})")
        done = (UART_MARK if firmware else "") + "KERNEL DONE\n"
        check(done in r.stdout, f"{what}: the kernel ran to its end")
        check("kickstage: qemu: the machine switched itself off (exit status 0)\n" in r.stderr,
              f"{what}: the machine switched itself off")
        check(digest(path) == before, f"{what}: the card file is as it was")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
