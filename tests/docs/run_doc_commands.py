#!/usr/bin/env python3
"""Runs the command examples of a document and checks what they print.

A fenced block right after the line "<!-- doc-test -->" is a shell script;
"<!-- doc-test: status N -->" expects exit status N instead of 0. A fenced
block right after "<!-- doc-test: output -->" lists lines that the preceding
script must print (stdout and stderr together), contiguous and in order; a
line "..." stands for any number of lines, and "…" within a line for any
text (for values such as file sizes that change with the toolchain).
Trailing white space is not compared. A fenced block right after "<!-- doc-test: file NAME -->" is
written to the file NAME for the scripts behind it. All blocks of one
document run in order in one scratch folder that holds the loader as
kickstage.efi, the sample programs and the source tree's include/, with the
image tool on PATH.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!-- doc-test(?:: (status (\d+)|output|file ([\w.-]+)))? -->\s*$")
FENCE = re.compile(r"^(```+)")


def blocks(path):
    """(line number, kind, expected status, text) for every marked block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        i += 1
        if not m:
            continue
        kind = "output" if m.group(1) == "output" else "file" if m.group(3) else "run"
        status = int(m.group(2)) if m.group(2) else 0
        name = m.group(3)
        if i >= len(lines) or not FENCE.match(lines[i]):
            sys.exit(f"{path}:{i}: doc-test mark without a fenced block behind it")
        fence = FENCE.match(lines[i]).group(1)
        start = i + 1
        end = start
        while end < len(lines) and not lines[end].startswith(fence):
            end += 1
        if end == len(lines):
            sys.exit(f"{path}:{start}: unterminated fenced block")
        found.append((start, kind, name if kind == "file" else status, lines[start:end]))
        i = end + 1
    return found


def contains(actual, expected):
    """True if the expected chunks (split at "...") occur in order, each
    contiguous, the first anywhere."""
    actual = [l.rstrip() for l in actual]
    chunks, chunk = [], []
    for line in expected:
        if line.strip() == "...":
            chunks.append(chunk)
            chunk = []
        else:
            chunk.append(line.rstrip())
    chunks.append(chunk)
    def same(line, want):
        if "…" not in want:
            return line == want
        return re.fullmatch(".*".join(re.escape(p) for p in want.split("…")), line) is not None

    pos = 0
    for chunk in chunks:
        if not chunk:
            continue
        for at in range(pos, len(actual) - len(chunk) + 1):
            if all(same(l, w) for l, w in zip(actual[at:at + len(chunk)], chunk)):
                pos = at + len(chunk)
                break
        else:
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("doc")
    ap.add_argument("--tool-dir", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--include", required=True, help="the source tree's include/")
    args = ap.parse_args()

    found = blocks(args.doc)
    if not found:
        sys.exit(f"{args.doc}: no doc-test blocks")
    env = dict(os.environ)
    env["PATH"] = os.path.abspath(args.tool_dir) + os.pathsep + env.get("PATH", "")
    env["SOURCE_DATE_EPOCH"] = "0"
    failures = 0
    with tempfile.TemporaryDirectory(prefix="doc-test-") as scratch:
        os.symlink(os.path.abspath(args.loader), os.path.join(scratch, "kickstage.efi"))
        os.symlink(os.path.abspath(args.include), os.path.join(scratch, "include"))
        for name in sorted(os.listdir(args.samples)):
            if name.endswith(".elf"):
                os.symlink(os.path.join(os.path.abspath(args.samples), name),
                           os.path.join(scratch, name))
        output = None
        for line, kind, status, text in found:
            where = f"{args.doc}:{line}"
            if kind == "file":
                with open(os.path.join(scratch, status), "w", encoding="utf-8") as f:
                    f.write("\n".join(text) + "\n")
            elif kind == "run":
                script = "\n".join(text)
                print(f"--- {where}\n{script}")
                r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=scratch,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, errors="replace", timeout=120)
                output = r.stdout
                if r.returncode != status:
                    print(output)
                    print(f"FAIL {where}: exit status {r.returncode}, expected {status}")
                    failures += 1
            else:
                if output is None:
                    sys.exit(f"{where}: output block before any script")
                if not contains(output.split("\n"), text):
                    print(output)
                    print(f"FAIL {where}: these lines were not printed:\n" + "\n".join(text))
                    failures += 1
    if failures:
        sys.exit(f"{failures} failed check(s) in {args.doc}")
    print(f"{len(found)} blocks of {args.doc} checked")


if __name__ == "__main__":
    main()
