#!/usr/bin/env python3
"""Signed boot images: "kickstage sign", "pack --key --cert" and what
"kickstage list" shows, checked with independent verifiers (sbsigntool's
sbverify, osslsigncode); then, with --boot, the images that UEFI Secure
Boot must refuse, booted under edk2 or U-Boot with Secure Boot enforced.

  sign    a packed image signed with a fresh RSA key: both verifiers accept
          it; pack --key --cert (and sign = { ... } in a manifest) gives the
          same bytes, again with SOURCE_DATE_EPOCH; an encrypted key with its
          passphrase from a file or the environment; list and list --json
          show the certificate; one module byte changed after signing makes
          the verifiers and list fail; extract and esp keep the signed file;
          every bad key, certificate or image is refused with its message and
          no output
  boot    under edk2 or U-Boot (--firmware): an unsigned image, one signed with
          a key that is not enrolled, one changed after signing: each
          refused by the firmware at once (exit
          status 6, not the time limit), with the firmware's line; the one
          signed with the test key boots, one signed with a key of one's
          own boots once --db-cert enrolls its certificate

  secure_boot_test.py --kickstage TOOL --loader kickstage.efi --samples DIR --work DIR
                      [--boot [--firmware edk2|uboot]]
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_checks import check, summary  # noqa: E402

REFUSED_STATUS = 6
TEST_CERT = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
TEST_KEY = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
TEST_PASSPHRASE = "snakeoil"
EPOCH = "1724511025"


def sh(*cmd, env=None, timeout=60):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                       env=env, timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1")


class Work:
    def __init__(self, a):
        self.a = a
        self.dir = a.work

    def path(self, name):
        return os.path.join(self.dir, name)

    def tool(self, *args, env=None, timeout=60):
        e = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH, **(env or {}))
        return sh(self.a.kickstage, *args, env=e, timeout=timeout)

    def json(self, *args):
        """Status and the JSON document on standard output."""
        p = subprocess.run([self.a.kickstage, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL, timeout=60)
        return p.returncode, json.loads(p.stdout)

    def openssl(self, *args):
        status, out = sh("openssl", *args)
        if status != 0:
            raise RuntimeError("openssl " + " ".join(args) + ":\n" + out)


def make_keys(w):
    """RSA keys and certificates: the signer's, an encrypted copy of its key,
    another key, an expired and a not yet valid certificate, an EC key."""
    o = w.openssl
    o("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", w.path("db.key"), "-out", w.path("db.pem"),
      "-days", "3650", "-subj", "/CN=Kickstage test db/O=Kickstage tests", "-set_serial", "0x1234")
    with open(w.path("pass.txt"), "w") as f:
        f.write("sesame\n")
    o("pkey", "-in", w.path("db.key"), "-aes256", "-passout", "pass:sesame", "-out", w.path("db-enc.key"))
    o("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", w.path("other.key"))
    o("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", w.path("ec.key"))
    o("req", "-x509", "-key", w.path("ec.key"), "-out", w.path("ec.pem"), "-days", "30", "-subj", "/CN=EC")
    # Certificates outside their validity: "openssl ca" takes any dates.
    ca = w.path("ca")
    os.makedirs(ca, exist_ok=True)
    with open(os.path.join(ca, "ca.cnf"), "w") as f:
        f.write(f"[ca]\ndefault_ca = test\n[test]\ndatabase = {ca}/index.txt\nnew_certs_dir = {ca}\n"
                f"serial = {ca}/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                "[any]\ncommonName = supplied\n")
    for name, start, end in (("expired", "20200101000000Z", "20210101000000Z"),
                             ("future", "20990101000000Z", "21000101000000Z")):
        open(os.path.join(ca, "index.txt"), "w").close()
        with open(os.path.join(ca, "serial"), "w") as f:
            f.write("01\n")
        o("req", "-new", "-key", w.path("db.key"), "-subj", f"/CN={name}", "-out", w.path(name + ".csr"))
        o("ca", "-batch", "-config", os.path.join(ca, "ca.cnf"), "-selfsign", "-keyfile", w.path("db.key"),
          "-in", w.path(name + ".csr"), "-out", w.path(name + ".pem"), "-startdate", start, "-enddate", end,
          "-notext")
    with open(w.path("garbage.pem"), "w") as f:
        f.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n")


def pack_args(w, out):
    s = w.a.samples
    return ["pack", "-l", w.a.loader, "-o", out, "-c", "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000",
            "-k", os.path.join(s, "sample_kernel.elf"), "-p", os.path.join(s, "sample_root_pager.elf"),
            "-t", os.path.join(s, "sample_root_task.elf"), "--attr", "reloc=y", "-M", w.path("notes.txt")]


def module_offset(w, image, name):
    _, listing = w.tool("list", "--verbose", image)
    m = re.search(r" " + re.escape(name) + r",.*?file offset (0x[0-9a-f]+)", listing, re.S)
    return int(m.group(1), 16)


def changed_copy(w, image, out):
    """The image with one byte of its last module changed."""
    data = bytearray(open(image, "rb").read())
    data[module_offset(w, image, "notes.txt") + 3] ^= 0x20
    open(out, "wb").write(data)


def verifiers_accept(image, cert):
    s1, o1 = sh("sbverify", "--cert", cert, image)
    s2, o2 = sh("osslsigncode", "verify", "-CAfile", cert, "-in", image)
    return s1 == 0 and s2 == 0, o1 + o2


def sign_part(w):
    a = w.a
    make_keys(w)
    with open(w.path("notes.txt"), "w") as f:
        f.write("answer = 42\n")
    plain, signed = w.path("plain.img"), w.path("signed.img")
    status, out = w.tool(*pack_args(w, plain))
    if not check(status == 0, "pack an unsigned image"):
        print(out)
        return
    key, cert = w.path("db.key"), w.path("db.pem")
    status, out = w.tool("sign", plain, "--key", key, "--cert", cert, "-o", signed)
    check(status == 0 and out == f"{signed}: signed by O=Kickstage tests,CN=Kickstage test db\n",
          "sign: names the signer")
    ok, out = verifiers_accept(signed, cert)
    if not check(ok, "sbverify and osslsigncode accept the signature with the signer's certificate"):
        print(out)
    status, out = sh("osslsigncode", "verify", "-CAfile", TEST_CERT, "-in", signed)
    check(status != 0, "osslsigncode refuses it with another certificate as the only trusted one")
    status, out = sh("sbverify", "--list", signed)
    check(status == 0 and "Kickstage test db" in out, "sbverify --list shows the signer")

    # The same bytes however the image is signed.
    again = w.path("again.img")
    w.tool("sign", plain, "--key", key, "--cert", cert, "-o", again)
    check(open(again, "rb").read() == open(signed, "rb").read(), "signing twice gives the same bytes")
    packed = w.path("packed.img")
    status, out = w.tool(*pack_args(w, packed), "--key", key, "--cert", cert)
    check(status == 0 and ", signed by O=Kickstage tests,CN=Kickstage test db;" in out, "pack --key --cert")
    check(open(packed, "rb").read() == open(signed, "rb").read(), "pack --key --cert equals pack, then sign")
    manifest = w.path("signed.toml")
    with open(manifest, "w") as f:
        f.write(f'loader = "{a.loader}"\noutput = "manifest.img"\n'
                'cmdline = "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000"\n'
                'sign = { key = "db-enc.key", cert = "db.pem", pass_file = "pass.txt" }\n'
                f'[[module]]\nkind = "kernel"\nfile = "{a.samples}/sample_kernel.elf"\n'
                f'[[module]]\nkind = "root-pager"\nfile = "{a.samples}/sample_root_pager.elf"\n'
                f'[[module]]\nkind = "root-task"\nfile = "{a.samples}/sample_root_task.elf"\n'
                'attrs = { reloc = "y" }\n[[module]]\nfile = "notes.txt"\n')
    status, out = w.tool("pack", "-m", manifest)
    check(status == 0 and open(w.path("manifest.img"), "rb").read() == open(signed, "rb").read(),
          "sign = { key, cert, pass_file } in a manifest: the same bytes, from the encrypted key")
    env_signed = w.path("env.img")
    status, out = w.tool("sign", plain, "--key", w.path("db-enc.key"), "--cert", cert, "--key-pass-env",
                         "KS_PASS", "-o", env_signed, env={"KS_PASS": "sesame"})
    check(status == 0 and open(env_signed, "rb").read() == open(signed, "rb").read(),
          "an encrypted key's passphrase from an environment variable")

    # What list shows.
    status, out = w.tool("list", signed)
    serial = "0x1234"
    check(status == 0 and "Signature: Authenticode, digest ok\n"
          "  subject:     O=Kickstage tests,CN=Kickstage test db\n"
          "  issuer:      O=Kickstage tests,CN=Kickstage test db\n"
          f"  serial:      {serial}\n" in out, "list: signed, by which certificate, digest ok")
    status, out = w.tool("list", plain)
    check(status == 0 and "Signature: none (unsigned)\n" in out, "list: an unsigned image")
    status, j = w.json("list", "--json", signed)
    j = j["signature"]
    check(status == 0 and j["signed"] and j["ok"] and j["digest_ok"] and j["signature_valid"] and
          j["serial"] == serial and j["subject"] == "O=Kickstage tests,CN=Kickstage test db" and
          j["signed_digest"] == j["image_digest"] and j["not_before"].endswith(" UTC"), "list --json: signature")
    status, j = w.json("list", "--json", plain)
    check(status == 0 and j["signature"]["signed"] is False and
          all(v is None for k, v in j["signature"].items() if k != "signed"), "list --json: unsigned")

    # Changed after signing.
    changed = w.path("changed.img")
    changed_copy(w, signed, changed)
    ok, _ = verifiers_accept(changed, cert)
    check(not ok, "the verifiers refuse the image with one module byte changed")
    status, out = w.tool("list", changed)
    check(status == 1 and "Signature: Authenticode, MISMATCH\n" in out and
          f"kickstage: error: {changed}: 1 module(s) do not match their stored digest; the signature does not "
          "hold: the image changed after it was signed (its digest is not the signed one)\n" in out,
          "list: a module byte changed after signing shows and exits 1")
    status, j = w.json("list", "--json", changed)
    j = j["signature"]
    check(status == 1 and j["signed"] and not j["ok"] and not j["digest_ok"] and j["signature_valid"],
          "list --json: digest no longer matches")

    # Damaged certificate tables: list names what is wrong and exits 1.
    data = open(signed, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    entry = pe + 24 + 112 + 8 * 4  # security directory entry of the PE32+ optional header
    table, size = struct.unpack_from("<II", data, entry)
    check(table + size == len(data) and table % 8 == 0 and size % 8 == 0,
          "the certificate table ends the file, 8-byte aligned")
    der = table + 8
    cases = [
        ("a table past the end of the file", entry + 4, struct.pack("<I", size + 8),
         "the certificate table lies outside the file"),
        ("an entry longer than the table", table, struct.pack("<I", size + 1),
         "the certificate table's first entry has a bad length"),
        ("an entry of another type", table + 6, struct.pack("<H", 1),
         "the certificate table holds no PKCS#7 signature"),
        ("no PKCS#7 data", der, b"\x05\x00", "the signature is no PKCS#7 SignedData"),
        ("a changed signature value", der + size - 8 - 40, bytes([data[der + size - 48] ^ 1]),
         "the signer's signature does not check with its certificate"),
    ]
    for what, at, new, problem in cases:
        broken = bytearray(data)
        broken[at:at + len(new)] = new
        path = w.path("broken.img")
        open(path, "wb").write(broken)
        status, out = w.tool("list", path)
        check(status == 1 and f"  problem:     {problem}\n" in out and
              f"kickstage: error: {path}: the signature does not hold: {problem}\n" in out,
              f"list: {what}: {problem!r}")

    # extract and esp keep the signed file.
    status, _ = w.tool("extract", signed, "notes.txt", "-o", w.path("notes.out"))
    check(status == 0 and open(w.path("notes.out")).read() == "answer = 42\n", "extract from a signed image")
    check(open(signed, "rb").read() == open(again, "rb").read(), "extract leaves the signed image as it is")
    esp = w.path("esp.img")
    status, _ = w.tool("esp", signed, "-o", esp)
    p = subprocess.run(["mtype", "-i", esp, "::/EFI/BOOT/BOOTAA64.EFI"], stdout=subprocess.PIPE)
    check(status == 0 and p.stdout == open(signed, "rb").read(), "esp holds the signed file byte for byte")

    # An image that is already signed.
    out_img = w.path("out.img")
    status, out = w.tool("sign", signed, "--key", key, "--cert", cert, "-o", out_img)
    check(status == 1 and out == f"kickstage: error: {signed}: already signed by O=Kickstage tests,"
          "CN=Kickstage test db; --replace replaces its signature\n" and not os.path.exists(out_img),
          "an already signed image is refused, no output")
    status, out = w.tool("sign", signed, "--key", TEST_KEY, "--cert", TEST_CERT, "--key-pass-env", "KS_PASS",
                         "--replace", "-o", out_img, env={"KS_PASS": TEST_PASSPHRASE})
    fresh = w.path("fresh.img")
    w.tool("sign", plain, "--key", TEST_KEY, "--cert", TEST_CERT, "--key-pass-env", "KS_PASS", "-o", fresh,
           env={"KS_PASS": TEST_PASSPHRASE})
    check(status == 0 and open(out_img, "rb").read() == open(fresh, "rb").read(),
          "--replace: the new signature instead of the old, as if signed afresh")
    check(verifiers_accept(out_img, TEST_CERT)[0] and not verifiers_accept(out_img, cert)[0],
          "--replace: only the new certificate verifies it")
    os.remove(out_img)

    # Bad keys, certificates and images: a message each, and no output.
    e = "kickstage: error: "
    huge = w.path("huge-pass.txt")  # sparse: refused by its size, never read
    with open(huge, "wb") as f:
        f.truncate(300 << 20)
    cases = [
        ("a passphrase file of 300 MiB", [plain, "--key", w.path("db-enc.key"), "--cert", cert,
                                          "--key-pass-file", huge], {}, f"{e}{huge}: larger than 1 MiB\n"),
        ("another key", [plain, "--key", w.path("other.key"), "--cert", cert], {},
         f"{e}{w.path('other.key')} does not belong to the certificate {cert} (another public key)"),
        ("an expired certificate", [plain, "--key", key, "--cert", w.path("expired.pem")], {},
         f"{e}{w.path('expired.pem')}: the certificate expired on 2021-01-01 00:00:00 UTC"),
        ("a certificate not yet valid", [plain, "--key", key, "--cert", w.path("future.pem")], {},
         f"{e}{w.path('future.pem')}: the certificate is not valid before 2099-01-01 00:00:00 UTC"),
        ("a malformed certificate", [plain, "--key", key, "--cert", w.path("garbage.pem")], {},
         f"{e}{w.path('garbage.pem')}: not a PEM certificate"),
        ("a key file that is no key", [plain, "--key", cert, "--cert", cert], {},
         f"{e}{cert}: not a PEM private key"),
        ("an EC key", [plain, "--key", w.path("ec.key"), "--cert", w.path("ec.pem")], {},
         f"{e}{w.path('ec.key')}: a id-ecPublicKey key; UEFI firmware verifies RSA signatures, sign with an RSA key"),
        ("an encrypted key without passphrase", [plain, "--key", w.path("db-enc.key"), "--cert", cert], {},
         f"{e}{w.path('db-enc.key')}: the key is encrypted; name its passphrase with --key-pass-file FILE or "
         "--key-pass-env NAME"),
        ("a wrong passphrase", [plain, "--key", w.path("db-enc.key"), "--cert", cert, "--key-pass-env", "KS_PASS"],
         {"KS_PASS": "wrong"}, f"{e}{w.path('db-enc.key')}: cannot decrypt the key with the passphrase given"),
        ("an unset passphrase variable", [plain, "--key", w.path("db-enc.key"), "--cert", cert,
                                          "--key-pass-env", "KS_UNSET"], {},
         f"{e}the environment variable KS_UNSET for the passphrase of {w.path('db-enc.key')} is not set"),
        ("a bare loader", [a.loader, "--key", key, "--cert", cert], {},
         f"{e}{a.loader}: image info header not filled in: a bare loader, not a boot image"),
        ("a file that is no image", [w.path("notes.txt"), "--key", key, "--cert", cert], {},
         f"{e}{w.path('notes.txt')}: "),
    ]
    for what, args, env, message in cases:
        status, out = w.tool("sign", *args, "-o", out_img, env=env)
        check(status == 1 and out.startswith(message) and out.count("\n") == 1 and not os.path.exists(out_img),
              f"sign refuses {what}: {out.strip()!r}")
    status, out = w.tool(*pack_args(w, out_img), "--key", w.path("other.key"), "--cert", cert)
    check(status == 1 and "does not belong to the certificate" in out and not os.path.exists(out_img),
          "pack refuses another key before writing anything")
    key_text = open(key).read()
    status, out = w.tool("sign", plain, "--key", key, "--cert", cert, "-o", key)
    check(status == 1 and "kickstage: error: " in out and open(key).read() == key_text,
          f"sign does not write over its key: {out.strip()!r}")
    status, out = w.tool("sign", plain, "--key", key, "-o", out_img)
    check(status == 2 and "signing needs both a key (--key) and its certificate (--cert)" in out,
          "sign without --cert: a usage error")


def boot(w, image, name, extra=()):
    status, out = w.tool("qemu", "--firmware", w.a.firmware, "--secure-boot", "--timeout", "60", *extra, image,
                         timeout=120)
    with open(w.path(name + ".log"), "w") as f:
        f.write(out)
    return status, out


def boot_part(w):
    with open(w.path("notes.txt"), "w") as f:
        f.write("answer = 42\n")
    plain, signed, other = w.path("plain.img"), w.path("signed.img"), w.path("other.img")
    w.tool(*pack_args(w, plain))
    w.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", w.path("own.key"), "-out",
              w.path("own.pem"), "-days", "30", "-subj", "/CN=Not enrolled")
    status, out = w.tool("sign", plain, "--key", TEST_KEY, "--cert", TEST_CERT, "--key-pass-env", "KS_PASS",
                         "-o", signed, env={"KS_PASS": TEST_PASSPHRASE})
    check(status == 0, "signed with the key of the test key store")
    w.tool("sign", plain, "--key", w.path("own.key"), "--cert", w.path("own.pem"), "-o", other)
    changed = w.path("changed.img")
    changed_copy(w, signed, changed)
    line = {"edk2": r"BdsDxe: failed to load Boot0001 .*: (Access Denied|Security Violation)",
            "uboot": r"Image not authenticated"}[w.a.firmware]
    # Behind the console's last line, which may lack its line end.
    refusal = re.compile(r"kickstage: qemu: the firmware refused to start the image \(Secure Boot\): " + line +
                         r" \(exit status 6\)$", re.M)
    for name, image in (("unsigned", plain), ("not enrolled", other), ("changed after signing", changed)):
        status, out = boot(w, image, name.replace(" ", "_"))
        check(status == REFUSED_STATUS and refusal.search(out) and "[board UART]" not in out,
              f"{name}: the firmware refuses it, the loader never runs (status {status})")
    status, out = boot(w, signed, "signed")
    check(status == 0 and "KERNEL DONE" in out, f"signed: boots to the kernel (status {status})")
    status, out = boot(w, other, "enrolled", ["--db-cert", w.path("own.pem")])
    check(status == 0 and "KERNEL DONE" in out,
          f"signed with one's own key, its certificate enrolled with --db-cert: boots (status {status})")
    status, out = boot(w, plain, "unsigned_enrolled", ["--db-cert", w.path("own.pem")])
    check(status == REFUSED_STATUS, f"--db-cert: an unsigned image is still refused (status {status})")
    status, out = w.tool("qemu", "--secure-boot", "--db-cert", plain, plain)
    check(status == 1 and out == f"kickstage: error: {plain}: not a PEM certificate\n",
          "--db-cert refuses a file that is no certificate")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kickstage", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--boot", action="store_true", help="the Secure Boot refusals under QEMU")
    ap.add_argument("--firmware", default="edk2", choices=["edk2", "uboot"], help="with --boot")
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    w = Work(a)
    if a.boot:
        boot_part(w)
    else:
        sign_part(w)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
