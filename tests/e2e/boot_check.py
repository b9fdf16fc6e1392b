#!/usr/bin/env python3
"""Boots an EFI image under QEMU with real firmware ("kickstage qemu") and
checks what it shows: every --expect text must appear, no --reject text may.

The run stops GRACE seconds after the last expected text showed up (so that a
rejected text right behind it is still seen), or after TIMEOUT seconds."""
import argparse
import os
import signal
import subprocess
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--kickstage", required=True, help="the image tool")
    ap.add_argument("--firmware", default="edk2", choices=["edk2", "uboot"])
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--grace", type=float, default=2)
    ap.add_argument("--log", help="file to keep the serial log in")
    ap.add_argument("--el2", action="store_true", help="start the machine at EL2")
    ap.add_argument("--qemu-arg", action="append", default=[], help="one more QEMU argument")
    args = ap.parse_args()

    cmd = [args.kickstage, "qemu", "--firmware", args.firmware, "--timeout", str(int(args.timeout) + 5),
           "--el", "2" if args.el2 else "1", args.image, "--"] + args.qemu_arg

    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    log = bytearray()
    lock = threading.Lock()

    def reader():
        while True:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                return
            with lock:
                log.extend(chunk)

    t = threading.Thread(target=reader, daemon=True)
    t.start()

    start = time.monotonic()
    all_seen_at = None
    expect = [e.encode() for e in args.expect]
    while proc.poll() is None:
        now = time.monotonic()
        with lock:
            text = bytes(log)
        if all_seen_at is None and all(e in text for e in expect):
            all_seen_at = now
        if all_seen_at is not None and now - all_seen_at >= args.grace:
            break
        if now - start >= args.timeout:
            break
        time.sleep(0.1)
    elapsed = time.monotonic() - start
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    t.join(timeout=5)
    text = bytes(log)
    if args.log:
        with open(args.log, "wb") as f:
            f.write(text)

    failed = 0
    for e in args.expect:
        ok = e.encode() in text
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} expected: {e!r}")
    for r in args.reject:
        ok = r.encode() not in text
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} absent:   {r!r}")
    print(f"firmware {args.firmware}, {elapsed:.1f} s")
    if failed:
        tail = text[-3000:].decode("latin-1")
        print("---- end of the serial log ----")
        print("".join(c if c.isprintable() or c in "\n" else "." for c in tail))
    total = len(args.expect) + len(args.reject)
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
