#!/usr/bin/env python3
"""A card image ("kickstage esp --card") of the demo booted by "kickstage
qemu" under both firmwares as it is, and one of a size that is no power of
two from a padded copy: each run reaches "KERNEL DONE" and the machine's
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
    args = demo_script_args()
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    image = pack_demo(args, "demo", env=env)
    card = os.path.join(args.work, "card.img")
    odd = os.path.join(args.work, "odd-card.img")
    subprocess.run([args.kickstage, "esp", image, "--card", "-o", card], check=True, capture_output=True, env=env)
    shutil.copy(card, odd)
    with open(odd, "r+b") as f:
        f.truncate(os.path.getsize(card) + (3 << 20))
    for path, firmware in [(card, "edk2"), (card, "uboot"), (odd, "edk2")]:
        before = digest(path)
        r = subprocess.run([args.kickstage, "qemu", "--firmware", firmware, "--timeout", "90", path],
                           capture_output=True, text=True, errors="replace")
        what = f"{os.path.basename(path)} under {firmware}"
        check(r.returncode == 0, f"{what}: exit status 0 (got {r.returncode}: {r.stderr.strip()})")
        check(UART_MARK + "KERNEL DONE\n" in r.stdout, f"{what}: the kernel ran to its end")
        check("kickstage: qemu: the machine switched itself off (exit status 0)\n" in r.stderr,
              f"{what}: the machine switched itself off")
        check(digest(path) == before, f"{what}: the card file is as it was")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
