#!/usr/bin/env python3
"""kickstage qemu --json: the document of a demo boot under both firmwares,
of a boot with a TPM, of a kernel that faults and of an image the firmware
refuses. Every key is documented in docs/json-output.md and always there,
each has its type, the document agrees with the lines on standard error and
the digests with the logs; the times are checked for their kind, not their
values."""
import hashlib
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from demo_boot import demo_script_args, pack_demo, pack_fault_kernel  # noqa: E402
from e2e_checks import check, summary  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
HEX = re.compile(r"0x[0-9a-f]+\Z")
SHA = re.compile(r"[0-9a-f]{64}\Z")
TOP = {"schema_version", "image", "board", "firmware", "el", "outcome", "image_address", "secure_boot", "pcr",
       "times", "serial_sha256", "uart_sha256"}
OUTCOME = {"result", "status", "text", "signal", "qemu_status", "firmware_report", "crash"}


def documented_keys():
    """The backticked names of the qemu section of the schema document."""
    with open(os.path.join(SOURCE, "docs", "json-output.md")) as f:
        text = f.read()
    return set(re.findall(r"`([a-z_0-9]+)`", text[text.index("## `kickstage qemu --json"):]))


def keys(j, out):
    if isinstance(j, dict):
        for k, v in j.items():
            out.add(k)
            keys(v, out)
    return out


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(args, work, name, image, *extra):
    serial, uart = os.path.join(work, name + ".serial"), os.path.join(work, name + ".uart")
    r = subprocess.run([args.kickstage, "qemu", "--json", "--timeout", "60", "--serial-log", serial,
                        "--uart-log", uart, *extra, image], capture_output=True, text=True)
    try:
        doc = json.loads(r.stdout)
    except ValueError:
        check(False, f"{name}: stdout is one JSON document: {r.stdout[:200]!r}")
        return None, r
    names = keys(doc, set())
    check(names <= documented_keys(), f"{name}: every key documented ({sorted(names - documented_keys())})")
    check(set(doc) == TOP and set(doc["outcome"]) == OUTCOME, f"{name}: every key there")
    check(doc["schema_version"] == 1 and doc["image"] == image and doc["outcome"]["status"] == r.returncode,
          f"{name}: version, image and the exit status ({r.returncode})")
    end = r.stderr.rstrip("\n").split("\n")[-1]
    check(end == f"kickstage: qemu: {doc['outcome']['text']} (exit status {r.returncode})",
          f"{name}: the outcome's text is the last line on stderr")
    loaded = re.search(r"the firmware loaded the image at (0x[0-9a-f]+)\n", r.stderr)
    check(doc["image_address"] == (loaded.group(1) if loaded else None), f"{name}: image_address as on stderr")
    check(doc["serial_sha256"] == sha256(serial) and doc["uart_sha256"] == sha256(uart),
          f"{name}: the digests are the logs'")
    t = doc["times"]
    check(set(t) == {"to_banner", "in_loader", "in_kernel"} and
          all(v is None or (isinstance(v, (int, float)) and v >= 0) for v in t.values()),
          f"{name}: times are seconds or null")
    return doc, r


def main():
    args = demo_script_args()
    demo = pack_demo(args, "demo")
    measured = pack_demo(args, "measured",
                         options=["-c", "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000 -measure"])
    fault = pack_fault_kernel(args)

    for firmware in ["edk2", "uboot"]:
        doc, r = run(args, args.work, "demo-" + firmware, demo, "--firmware", firmware)
        if doc:
            o = doc["outcome"]
            check(o["result"] == "powered_off" and o["status"] == 0 and o["qemu_status"] == 0 and
                  o["crash"] is None and o["signal"] is None and o["firmware_report"] is None,
                  f"demo under {firmware}: powered off")
            check(doc["board"] == "s32g" and doc["firmware"] == firmware and doc["el"] == 1, "board, firmware, el")
            check(doc["secure_boot"] == {"enforced": False, "refusal": None} and doc["pcr"] is None,
                  f"demo under {firmware}: no Secure Boot, no TPM")
            check(all(isinstance(doc["times"][k], (int, float)) for k in doc["times"]),
                  f"demo under {firmware}: all three times measured")
            check(HEX.match(doc["image_address"] or "") is not None, "image_address is a hex text")

    doc, r = run(args, args.work, "measured", measured, "--tpm")
    if doc:
        listed = json.loads(subprocess.run([args.kickstage, "list", "--json", measured], check=True,
                                           capture_output=True, text=True).stdout)
        p = doc["pcr"]
        check(p["pcr"] == 9 and p["bank"] == "sha256" and p["error"] is None and SHA.match(p["value"] or ""),
              f"--tpm: PCR 9 read back ({p})")
        check(p["value"] == listed["loader"]["measure"]["pcr_after"], "--tpm: the PCR list predicts")
        check(f"PCR 9 read from the TPM after the run: sha256 {p['value']}\n" in r.stderr, "--tpm: as on stderr")

    doc, r = run(args, args.work, "fault", fault)
    if doc:
        o, c = doc["outcome"], doc["outcome"]["crash"]
        check(o["result"] == "crashed" and o["status"] == 4 and o["firmware_report"].startswith(
            "Synchronous Exception at ") and o["qemu_status"] is None, "a faulting kernel: crashed")
        check(c is not None and c["program"] == "kernel sample_kernel_fault.elf" and
              c["function"] == "(anonymous namespace)::fault_on_purpose()" and c["offset"] == "0x0" and
              HEX.match(c["address"]) and c["source"].startswith("samples/kernel/kernel_main.cc:"),
              f"the crash object names the kernel's function ({c})")
        check(f"the crash is at {c['address']}: {c['program']}, {c['function']}+0x0, {c['source']}\n" in r.stderr,
              "the crash object says what stderr says")

    doc, r = run(args, args.work, "refused", demo, "--secure-boot")
    if doc:
        o = doc["outcome"]
        check(o["result"] == "refused" and o["status"] == 6 and doc["secure_boot"]["enforced"] is True and
              doc["secure_boot"]["refusal"] and doc["secure_boot"]["refusal"] in r.stderr and
              doc["image_address"] is None, f"an unsigned image under Secure Boot: refused ({doc['secure_boot']})")
        check(doc["times"] == {"to_banner": None, "in_loader": None, "in_kernel": None},
              "a refused image has no banner, no kernel")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
