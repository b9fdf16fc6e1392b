#!/usr/bin/env python3
"""Wall time and peak resident memory of the image tool's list, extract,
sign, set-cmdline and pack, each paired with a program that does the least
the same job needs.

Two images are packed with the sample kernel (files in the page cache; each
run's output is removed before it, outside the clock):

  modules  the kernel and four data modules of --module-mib MiB each
  large    the kernel and one data module of --large-mib MiB

Pairs (the figure is the median of the per-round ratios, tool over
baseline, with the smallest and largest beside it):

  list IMAGE                     md5sum IMAGE                        target <= 1.1
  extract IMAGE MODULE -o OUT    md5sum of the module file it writes  target <= 1.1
  extract IMAGE MODULE -o OUT    dumpimage -p of the same module out of a
                                 multi-file image of the same files   (reported)
  sign IMAGE                     sbsign IMAGE                         target <= 1.0
  sign IMAGE                     osslsigncode sign IMAGE              (reported)

The pairs run interleaved, --rounds rounds, the tool first in every other
round. Resident memory is the largest ru_maxrss of each command's runs
(set-cmdline, pack and pack --key are run for it too); the target is 64 MiB for any
image size. A row that misses its target says so. Exits non-zero when a
command fails or writes the wrong bytes, never because of a figure.

  benchmarks/tool_bench.py --host BUILD-HOST --efi BUILD-EFI [--work DIR]
      [--module-mib N] [--large-mib N] [--rounds N] [--smallest] [--kickstage PROGRAM]

--kickstage measures another build of the tool (an older one, for a figure
before a change) with the same loader, samples and files.
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CMDLINE = "kickstage -mem=0x7fe00000@0x80200000"
MEMORY_TARGET_KIB = 64 * 1024


def run(cmd, work):
    """(seconds, peak resident KiB) of one run; exits on failure. The memory
    comes from /usr/bin/time: a child's own ru_maxrss would include the
    memory of the Python process it was forked from."""
    rss = os.path.join(work, "rss")
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if p.returncode != 0:
        err = p.stderr.decode(errors="replace")
        sys.exit(f"tool_bench: {' '.join(cmd)} failed (status {p.returncode}):\n{err[-2000:]}")
    with open(rss) as f:
        return seconds, int(f.read().split()[-1])


def make_data(path, size, seed):
    """size bytes of data that do not repeat within a module."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    block = bytearray(os.urandom(1 << 20))
    with open(path, "wb") as f:
        for i in range(0, size, len(block)):
            block[0:8] = (seed << 32 | i >> 20).to_bytes(8, "little")
            f.write(block[: min(len(block), size - i)])


def remove(*paths):
    for p in paths:
        if os.path.exists(p):
            os.remove(p)


class Figures:
    def __init__(self):
        self.memory = {}  # command -> peak KiB

    def note(self, name, kib):
        self.memory[name] = max(self.memory.get(name, 0), kib)


def paired(fig, rounds, work, name, tool, baseline, before=lambda: None):
    """Median, smallest and largest ratio over the rounds, and both medians."""
    ratios, tool_s, base_s = [], [], []
    for r in range(rounds):
        order = [(tool, tool_s), (baseline, base_s)]
        if r % 2:
            order.reverse()
        for cmd, times in order:
            before()
            seconds, kib = run(cmd, work)
            times.append(seconds)
            if cmd is tool:
                fig.note(name, kib)
        ratios.append(tool_s[-1] / base_s[-1])
    return statistics.median(ratios), min(ratios), max(ratios), statistics.median(tool_s), statistics.median(base_s)


def verdict(value, target):
    return "meets" if value <= target else "MISSES the target"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--efi", default=os.path.join(ROOT, "build-perf-efi"), help="target build directory")
    ap.add_argument("--host", default=os.path.join(ROOT, "build-perf-host"), help="host build directory")
    ap.add_argument("--work", default="/tmp/kickstage-tool-bench", help="scratch directory")
    ap.add_argument("--module-mib", type=int, default=32)
    ap.add_argument("--large-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--kickstage", help="the tool to measure (default: BUILD-HOST/tools/kickstage)")
    ap.add_argument("--smallest", action="store_true", help="1 MiB modules, 8 MiB large module, one round")
    a = ap.parse_args()
    if a.smallest:
        a.module_mib, a.large_mib, a.rounds = 1, 8, 1
    for program in ("/usr/bin/time", "md5sum", "sbsign", "osslsigncode", "mkimage", "dumpimage", "openssl"):
        if not shutil.which(program):
            sys.exit(f"tool_bench: {program} is not installed (scripts/install-deps.sh installs it)")
    os.makedirs(a.work, exist_ok=True)
    w = lambda name: os.path.join(a.work, name)  # noqa: E731
    kickstage = os.path.abspath(a.kickstage) if a.kickstage else os.path.join(a.host, "tools", "kickstage")
    loader = os.path.join(a.efi, "kickstage.efi")
    kernel = os.path.join(a.host, "samples", "sample_kernel.elf")
    key, cert = w("key.pem"), w("cert.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "3650", "-subj", "/CN=tool bench"], check=True,
                       capture_output=True)

    images = {
        "modules": [(w(f"m{i}.bin"), a.module_mib << 20) for i in range(1, 5)],
        "large": [(w("large.bin"), a.large_mib << 20)],
    }
    fig = Figures()
    rows = []
    for name, modules in images.items():
        for seed, (path, size) in enumerate(modules):
            make_data(path, size, seed)
        image, multi, out = w(name + ".img"), w(name + ".multi"), w("out.bin")
        pack = [kickstage, "pack", "-l", loader, "-o", image, "-c", CMDLINE, "-k", kernel]
        for path, _ in modules:
            pack += ["-M", path]
        remove(image)
        fig.note("pack", run(pack, a.work)[1])
        subprocess.run(["mkimage", "-A", "arm64", "-O", "linux", "-T", "multi", "-C", "none", "-a", "0", "-e", "0",
                        "-n", "tool bench", "-d", ":".join([kernel] + [p for p, _ in modules]), multi],
                       check=True, capture_output=True)
        module, module_size = modules[-1]
        index = str(len(modules))  # after the kernel, in both images
        total = os.path.getsize(image)
        label = f"{name} ({len(modules)} x {module_size >> 20} MiB, image {total} bytes)"
        for warm in (["md5sum", image], ["md5sum", multi]):
            run(warm, a.work)  # into the page cache

        rows.append((label, "list ÷ md5sum of the image", 1.1,
                     paired(fig, a.rounds, a.work, "list", [kickstage, "list", image], ["md5sum", image])))
        extract = [kickstage, "extract", image, os.path.basename(module), "-o", out]
        rows.append((label, "extract ÷ md5sum of the module", 1.1,
                     paired(fig, a.rounds, a.work, "extract", extract, ["md5sum", module], lambda: remove(out))))
        remove(out)
        run(extract, a.work)
        if not filecmp.cmp(out, module, shallow=False):
            sys.exit(f"tool_bench: extract wrote other bytes than {module}")
        rows.append((label, "extract ÷ dumpimage -p", None,
                     paired(fig, a.rounds, a.work, "extract", extract,
                            ["dumpimage", "-T", "multi", "-p", index, "-o", out, multi], lambda: remove(out))))
        signed = w("signed.img")
        sign = [kickstage, "sign", image, "-o", signed, "--key", key, "--cert", cert]
        rows.append((label, "sign ÷ sbsign", 1.0,
                     paired(fig, a.rounds, a.work, "sign", sign,
                            ["sbsign", "--key", key, "--cert", cert, "--output", signed, image],
                            lambda: remove(signed))))
        rows.append((label, "sign ÷ osslsigncode sign", None,
                     paired(fig, a.rounds, a.work, "sign", sign,
                            ["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", image,
                             "-out", signed], lambda: remove(signed))))
        remove(signed)
        fig.note("sign", run(sign, a.work)[1])
        subprocess.run(["sbverify", "--cert", cert, signed], check=True, capture_output=True)
        remove(out)
        fig.note("pack --key", run(pack[:5] + [signed] + pack[6:] + ["--key", key, "--cert", cert], a.work)[1])
        fig.note("set-cmdline", run([kickstage, "set-cmdline", image, CMDLINE + " -verify", "-o", out], a.work)[1])
        remove(out, signed, multi)

    print(f"{kickstage}:")
    print(f"kickstage image tool, paired runs ({a.rounds} round(s)); ratio = tool ÷ baseline, median (min–max)")
    print(f"{'image':44} {'pair':34} {'ratio':>18} {'tool s':>8} {'base s':>8}  target")
    for label, pair, target, (med, lo, hi, ts, bs) in rows:
        goal = f"<= {target}: {verdict(med, target)}" if target else "(reported)"
        print(f"{label:44} {pair:34} {med:6.2f} ({lo:.2f}–{hi:.2f}) {ts:8.3f} {bs:8.3f}  {goal}")
    print("peak resident memory over every image (target <= 64 MiB for any image size):")
    for command, kib in fig.memory.items():
        print(f"  {command:12} {kib / 1024:7.1f} MiB  {verdict(kib, MEMORY_TARGET_KIB)}")


if __name__ == "__main__":
    main()
