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
          no output; a chain (leaf, intermediate) signs and verifies against the
          root alone; the PE checksum is right; sign --replace and set-cmdline
          refuse to sign again an image changed after signing; the table of
          signed-image mutations against list and sbverify
  boot    under edk2 or U-Boot (--firmware): an unsigned image, one signed with
          a key that is not enrolled, one changed after signing: each
          refused by the firmware at once (exit
          status 6, not the time limit), with the firmware's line; the one
          signed with the test key boots, one signed with a key of one's
          own boots once --db-cert enrolls its certificate; the same for
          images of QEMU's virt board. Every run first proves that the
          firmware enforces Secure Boot (it refuses an unsigned canary) and
          says so; a set-up that does not (edk2 with a blank variable store:
          setup mode) ends with status 7 before the image runs; the table of
          signed-image mutations against the firmware's verdict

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
NOT_ENFORCED_STATUS = 7
ENFORCED = "kickstage: qemu: Secure Boot is enforced: the firmware refused an unsigned canary in this set-up\n"
# Debian's blank edk2 variable store: all zeros, formatted by the firmware at
# its first start, and then without PK: setup mode.
BLANK_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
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


def pack_args(w, out, board="s32g"):
    s = w.a.samples
    modaddr = {"s32g": "0x01100000", "virt": "0x41300000"}[board]
    return ["pack", *(["--board", board] if board != "s32g" else []), "-l", w.a.loader, "-o", out,
            "-c", f"kickstage -modaddr {modaddr} -mem=0x3c000000@0x80200000",
            "-k", os.path.join(s, "sample_kernel.elf"), "-p", os.path.join(s, "sample_root_pager.elf"),
            "-t", os.path.join(s, "sample_root_task.elf"), "--attr", "reloc=y", "-M", w.path("notes.txt")]


def signing_manifest(w, name, output, sign):
    """A manifest for the image of pack_args, signed as the sign table says."""
    path, s = w.path(name), w.a.samples
    with open(path, "w") as f:
        f.write(f'loader = "{w.a.loader}"\noutput = "{output}"\n'
                'cmdline = "kickstage -modaddr 0x01100000 -mem=0x3c000000@0x80200000"\n'
                f'sign = {{ {sign} }}\n'
                f'[[module]]\nkind = "kernel"\nfile = "{s}/sample_kernel.elf"\n'
                f'[[module]]\nkind = "root-pager"\nfile = "{s}/sample_root_pager.elf"\n'
                f'[[module]]\nkind = "root-task"\nfile = "{s}/sample_root_task.elf"\n'
                'attrs = { reloc = "y" }\n[[module]]\nfile = "notes.txt"\n')
    return path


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


def make_chain(w):
    """A root, an intermediate it issued and two leaves under that: one for
    code signing, one for servers only; a self-signed certificate for
    servers only."""
    o = w.openssl
    with open(w.path("ext.cnf"), "w") as f:
        f.write("[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = keyCertSign,cRLSign,digitalSignature\n"
                "[code]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\nextendedKeyUsage = codeSigning\n"
                "[server]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                "extendedKeyUsage = serverAuth\n")
    o("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", w.path("root.key"), "-out", w.path("root.pem"),
      "-days", "3650", "-subj", "/CN=Test root", "-addext", "basicConstraints=critical,CA:TRUE",
      "-addext", "keyUsage=keyCertSign,cRLSign,digitalSignature")
    for name, issuer, ext, serial in (("inter", "root", "ca", "2"), ("leaf", "inter", "code", "3"),
                                      ("server", "inter", "server", "4")):
        o("req", "-newkey", "rsa:2048", "-nodes", "-keyout", w.path(name + ".key"), "-out", w.path(name + ".csr"),
          "-subj", f"/CN=Test {name}")
        o("x509", "-req", "-in", w.path(name + ".csr"), "-CA", w.path(issuer + ".pem"), "-CAkey",
          w.path(issuer + ".key"), "-set_serial", serial, "-days", "1000", "-extfile", w.path("ext.cnf"),
          "-extensions", ext, "-out", w.path(name + ".pem"))
    o("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", w.path("eku.key"), "-out", w.path("eku.pem"),
      "-days", "3650", "-subj", "/CN=Servers only", "-addext", "extendedKeyUsage=serverAuth")
    with open(w.path("leaf-chain.pem"), "w") as f:
        f.write(open(w.path("leaf.pem")).read() + open(w.path("inter.pem")).read())


def security_entry(data):
    """File offset of the security directory entry of a PE32+ file."""
    return struct.unpack_from("<I", data, 0x3C)[0] + 24 + 112 + 8 * 4


def table_entries(data):
    """The entries of the certificate table, each with its head."""
    table, size = struct.unpack_from("<II", data, security_entry(data))
    entries, at = [], table
    while at < table + size:
        length = struct.unpack_from("<I", data, at)[0]
        entries.append(bytes(data[at:at + length]))
        at += (length + 7) // 8 * 8
    return entries


def with_table(data, entries, behind=b""):
    """The image with these entries (and bytes behind them) as its table."""
    entry = security_entry(data)
    table = struct.unpack_from("<I", data, entry)[0]
    body = b"".join(e + bytes(-len(e) % 8) for e in entries) + behind
    out = bytearray(data[:table]) + body
    struct.pack_into("<II", out, entry, table, len(body))
    return out


def unpadded(data):
    """The image with its one signature's padding cut off the table."""
    entry = table_entries(data)[0]
    if len(entry) % 8 == 0:
        raise RuntimeError("the signature needs no padding: choose another certificate for this case")
    out = bytearray(data[:struct.unpack_from("<I", data, security_entry(data))[0]]) + entry
    struct.pack_into("<I", out, security_entry(data) + 4, len(entry))
    return out


def pe_checksum(data):
    """The PE checksum: 16-bit words added with carry folding, the checksum
    field left out, plus the file's length."""
    at = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64
    padded = bytes(data[:at]) + b"\0\0\0\0" + bytes(data[at + 4:]) + b"\0" * (len(data) % 2)
    total = sum(struct.unpack(f"<{len(padded) // 2}H", padded))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def der_of(w, pem):
    p = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "der"], stdout=subprocess.PIPE, check=True)
    return p.stdout


def osslsign(w, plain, cert, key, out, digest="sha256"):
    """Signed by the other signing tool, which signs what kickstage refuses to."""
    status, text = sh("osslsigncode", "sign", "-certs", cert, "-key", key, "-h", digest, "-in", plain, "-out", out)
    if status != 0:
        raise RuntimeError("osslsigncode sign:\n" + text)


class Case:
    """A signed image changed or signed in one way: what list says with the
    db certificate, what sbverify says, and what each firmware does
    (measured under QEMU: 0 boots, 6 refuses)."""

    def __init__(self, name, image, db, problem, sbverify_ok, edk2, uboot, sbverify_checks=True):
        self.name, self.image, self.db, self.problem = name, image, db, problem
        self.sbverify_ok, self.firmware = sbverify_ok, {"edk2": edk2, "uboot": uboot}
        # sbverify knows SHA-256 image digests only: it refuses others unchecked.
        self.sbverify_checks = sbverify_checks


def flip_offsets(data, cert_der, count):
    """File offsets of count bytes spread over the signer's certificate as
    the signature carries it."""
    at = data.find(cert_der)
    return [at + 4 + i * (len(cert_der) - 8) // count for i in range(count)]


def mutation_cases(w, plain):
    """The table of signed images, each made from plain."""
    make_chain(w)
    key, cert = w.path("db.key"), w.path("db.pem")
    base = w.path("m-signed.img")
    w.tool("sign", plain, "--key", key, "--cert", cert, "-o", base)
    data = open(base, "rb").read()
    own = w.path("m-own.img")
    w.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", w.path("m-own.key"), "-out",
              w.path("m-own.pem"), "-days", "30", "-subj", "/CN=Not enrolled")
    w.tool("sign", plain, "--key", w.path("m-own.key"), "--cert", w.path("m-own.pem"), "-o", own)

    def write(name, content):
        path = w.path("m-" + name + ".img")
        open(path, "wb").write(content)
        return path

    flipped = bytearray(data)
    flipped[flip_offsets(data, der_of(w, cert), 3)[1]] ^= 0x10
    second = with_table(data, table_entries(open(own, "rb").read()) + table_entries(data))
    chain = w.path("m-chain.img")
    w.tool("sign", plain, "--key", w.path("leaf.key"), "--cert", w.path("leaf.pem"), "--intermediate",
           w.path("inter.pem"), "-o", chain)
    leaf_only = w.path("m-leaf-only.img")
    w.tool("sign", plain, "--key", w.path("leaf.key"), "--cert", w.path("leaf.pem"), "-o", leaf_only)
    eku, expired = w.path("m-eku.img"), w.path("m-expired.img")
    osslsign(w, plain, w.path("eku.pem"), w.path("eku.key"), eku)
    osslsign(w, plain, w.path("expired.pem"), key, expired)
    sha384, sha512 = w.path("m-sha384.img"), w.path("m-sha512.img")
    osslsign(w, plain, cert, key, sha384, "sha384")
    osslsign(w, plain, cert, key, sha512, "sha512")
    root = w.path("root.pem")
    return [
        Case("a bit flipped in the signer's certificate", write("flipped", flipped), cert,
             "the signer's signature does not check with its certificate", False, 6, 6),
        Case("8 bytes behind the table's last entry", write("trailing", with_table(data, table_entries(data),
                                                                                  bytes(8))), cert,
             "the certificate table holds 8 bytes behind its last entry (the image changed after it was signed; "
             "edk2 refuses it)", True, 6, 0),
        Case("the table's last entry not padded to 8 bytes", write("unpadded", unpadded(data)), cert,
             "the certificate table's last entry is not padded to 8 bytes (edk2 and U-Boot refuse the image)",
             True, 6, 6),
        Case("an untrusted first and a trusted second signature", write("second", second), cert, None, True, 0, 0),
        Case("a certificate for servers only", eku, w.path("eku.pem"),
             "the signing certificate's extended key usage excludes code signing (sbverify refuses the image; "
             "edk2 and U-Boot boot it)", False, 0, 0),
        Case("a leaf and its intermediate, db holds the root", chain, root, None, True, 0, 0),
        Case("a leaf without its intermediate, db holds the root", leaf_only, root,
             "the chain reaches none of the --db-cert certificates (the firmware refuses the image)", False, 6, 6),
        Case("an expired certificate", expired, w.path("expired.pem"),
             "the certificate CN=expired expired on 2021-01-01 00:00:00 UTC (U-Boot refuses the image; edk2 does "
             "not check the dates)", True, 0, 6),
        Case("a SHA-384 image digest", sha384, cert, None, False, 0, 0, sbverify_checks=False),
        Case("a SHA-512 image digest", sha512, cert, None, False, 0, 0, sbverify_checks=False),
    ]


def sbverify_accepts(image, cert):
    return sh("sbverify", "--cert", cert, image)[0] == 0


def mutations_part(w, plain):
    """list is never more lenient than sbverify or a firmware, and says why."""
    for c in mutation_cases(w, plain):
        status, out = w.tool("list", "--db-cert", c.db, c.image)
        boots_everywhere = all(v == 0 for v in c.firmware.values())
        if c.problem is None:
            check(status == 0 and "digest ok\n" in out, f"list: {c.name}: the signature holds (status {status})")
        else:
            check(status == 1 and f"  problem:     {c.problem}\n" in out and
                  f"kickstage: error: {c.image}: the signature does not hold: {c.problem}\n" in out,
                  f"list: {c.name}: {c.problem!r}")
        check((status == 0) <= (boots_everywhere and (c.sbverify_ok or not c.sbverify_checks)),
              f"list: {c.name}: no more lenient than sbverify and the firmware")
        check(sbverify_accepts(c.image, c.db) == c.sbverify_ok,
              f"sbverify: {c.name}: {'accepts' if c.sbverify_ok else 'refuses'}")
    status, out = w.tool("list", w.path("m-second.img"))
    check(status == 0 and "Signature: Authenticode, 2 signatures, digest ok\n"
          "  signature 1: ok\n    subject:     CN=Not enrolled\n" in out and
          "  signature 2: ok\n    subject:     O=Kickstage tests,CN=Kickstage test db\n" in out,
          "list: both signatures shown")
    status, out = w.tool("list", "--db-cert", w.path("root.pem"), w.path("m-chain.img"))
    check("  chain:       CN=Test leaf, issued by CN=Test inter (issued by CN=Test root, which the signature does "
          "not carry)\n  db:          reaches " + w.path("root.pem") + "\n" in out, "list: where the chain ends, db")
    status, out = w.tool("list", w.path("m-sha384.img"))
    check(status == 0 and "  digest:      sha384 " in out and
          "  note:        sbverify checks SHA-256 image digests only; edk2 and U-Boot check sha384\n" in out,
          "list: a SHA-384 digest checks, and who checks it")
    status, j = w.json("list", "--json", "--db-cert", w.path("root.pem"), w.path("m-leaf-only.img"))
    j = j["signature"]
    check(status == 1 and j["db_trusted"] is False and not j["changed"] and
          j["signatures"][0]["chain"] == ["CN=Test leaf"] and j["signatures"][0]["db_cert"] is None,
          "list --json: a chain that reaches no db certificate")

    # Bits flipped all over the signer's certificate: whatever sbverify
    # refuses, list refuses too, with the db certificate and without (a
    # certificate whose key identifiers say it is self-signed must check
    # with its own key even when a name changed).
    data = open(w.path("m-signed.img"), "rb").read()
    cert = w.path("db.pem")
    lenient, refused = [], {"list": 0, "sbverify": 0}
    for at in flip_offsets(data, der_of(w, cert), 40):
        flipped = bytearray(data)
        flipped[at] ^= 1 << (at % 8)
        path = w.path("flip.img")
        open(path, "wb").write(flipped)
        status = min(w.tool("list", "--db-cert", cert, path)[0], w.tool("list", path)[0])
        accepted = sbverify_accepts(path, cert)
        refused["list"] += status != 0
        refused["sbverify"] += not accepted
        if status == 0 and not accepted:
            lenient.append(at)
    check(not lenient, f"list refuses every bit flip in the certificate that sbverify refuses {lenient} "
          f"(of 40: list refuses {refused['list']}, sbverify {refused['sbverify']})")


def chain_part(w, plain):
    """A leaf under an intermediate, the PE checksum, certificates sign refuses."""
    root = w.path("root.pem")
    chain, concatenated = w.path("chain.img"), w.path("chain2.img")
    status, out = w.tool("sign", plain, "--key", w.path("leaf.key"), "--cert", w.path("leaf.pem"),
                         "--intermediate", w.path("inter.pem"), "-o", chain)
    check(status == 0 and out == f"{chain}: signed by CN=Test leaf\n", "sign --intermediate")
    w.tool("sign", plain, "--key", w.path("leaf.key"), "--cert", w.path("leaf-chain.pem"), "-o", concatenated)
    check(open(chain, "rb").read() == open(concatenated, "rb").read(),
          "the intermediate behind the leaf in --cert gives the same bytes")
    manifest = signing_manifest(w, "chain.toml", "chain3.img",
                                'key = "leaf.key", cert = "leaf.pem", intermediates = ["inter.pem"]')
    status, out = w.tool("pack", "-m", manifest)
    check(status == 0 and open(w.path("chain3.img"), "rb").read() == open(chain, "rb").read(),
          "intermediates = [...] in a manifest's sign table: the same bytes")
    ok, out = verifiers_accept(chain, root)
    check(ok, "sbverify and osslsigncode accept the chain with only the root trusted")
    for image in (chain, w.path("signed.img")):
        data = open(image, "rb").read()
        at = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64
        check(struct.unpack_from("<I", data, at)[0] == pe_checksum(data) != 0,
              f"the PE checksum is set over the signed file {os.path.basename(image)}")
    status, out = sh("osslsigncode", "verify", "-CAfile", root, "-in", chain)
    check(status == 0 and "checksum" in out and "invalid PE checksum" not in out,
          "osslsigncode finds the checksum right")
    out_img = w.path("out.img")
    e = "kickstage: error: "
    cases = [
        ("a certificate for servers only", ["--key", w.path("eku.key"), "--cert", w.path("eku.pem")],
         f"{e}{w.path('eku.pem')}: the certificate's extended key usage excludes code signing; signature "
         "verifiers refuse the images it signs"),
        ("a leaf under an intermediate for servers only", ["--key", w.path("server.key"), "--cert",
                                                           w.path("server.pem")],
         f"{e}{w.path('server.pem')}: the certificate's extended key usage excludes code signing"),
        ("an intermediate that did not issue the leaf", ["--key", w.path("leaf.key"), "--cert", w.path("leaf.pem"),
                                                         "--intermediate", w.path("db.pem")],
         f"{e}{w.path('db.pem')}: the certificate O=Kickstage tests,CN=Kickstage test db is not in the chain of "
         "CN=Test leaf"),
    ]
    for what, args, message in cases:
        status, out = w.tool("sign", plain, *args, "-o", out_img)
        check(status == 1 and out.startswith(message) and out.count("\n") == 1 and not os.path.exists(out_img),
              f"sign refuses {what}: {out.strip()!r}")


def resign_part(w, plain, signed):
    """Signing again never vouches for a change made after signing."""
    key, cert = w.path("db.key"), w.path("db.pem")
    changed = w.path("changed.img")  # a module byte changed after signing
    out_img = w.path("resigned.img")
    refusal = (f"kickstage: error: {changed}: its signature no longer matches its bytes: the image changed after it "
               "was signed (its digest is not the signed one); module 3 'notes.txt' does not match its stored "
               "digest; signing it again would vouch for the change (--resign-changed signs it all the same)\n")
    status, out = w.tool("sign", changed, "--key", key, "--cert", cert, "--replace", "-o", out_img)
    check(status == 1 and out == refusal and not os.path.exists(out_img),
          f"sign --replace refuses an image changed after signing: {out.strip()!r}")
    status, out = w.tool("set-cmdline", changed, "kickstage -mem=1G@0x80000000", "--key", key, "--cert", cert,
                         "-o", out_img)
    check(status == 1 and out == refusal and not os.path.exists(out_img),
          "set-cmdline --key --cert refuses an image changed after signing")
    trailing = w.path("m-trailing.img")
    status, out = w.tool("sign", trailing, "--key", key, "--cert", cert, "--replace", "-o", out_img)
    check(status == 1 and "its signature no longer matches its bytes: the certificate table holds 8 bytes behind "
          "its last entry" in out, "sign --replace refuses bytes added behind the table")
    status, out = w.tool("sign", w.path("m-expired.img"), "--key", key, "--cert", cert, "--replace", "-o", out_img)
    check(status == 0 and verifiers_accept(out_img, cert)[0],
          "sign --replace takes an image whose old certificate expired: its bytes are as signed")
    os.remove(out_img)
    status, out = w.tool("sign", w.path("m-trailing.img"), "--key", key, "--cert", cert, "--replace",
                         "--resign-changed", "-o", out_img)
    check(status == 0 and verifiers_accept(out_img, cert)[0], "--resign-changed: signed all the same, as asked")
    os.remove(out_img)
    status, out = w.tool("sign", plain, "--key", key, "--cert", cert, "--resign-changed", "-o", out_img)
    check(status == 2 and "--resign-changed goes with --replace" in out, "--resign-changed without --replace")
    status, out = w.tool("set-cmdline", signed, "kickstage -mem=1G@0x80000000", "-o", out_img)
    check(status == 0 and f"kickstage: warning: {signed} is signed; {out_img} is not (--key and --cert sign it "
          "again)\n" in out and w.tool("list", out_img)[1].count("Signature: none (unsigned)\n") == 1,
          "set-cmdline without a key: the output of a signed image is unsigned, and says so")
    os.remove(out_img)
    status, out = w.tool("set-cmdline", signed, "kickstage -mem=1G@0x80000000", "--strict", "-o", out_img)
    check(status == 3 and f"kickstage: error: {signed} is signed; {out_img} is not" in out and
          not os.path.exists(out_img), "set-cmdline --strict refuses to write a signed image unsigned")
    status, out = w.tool("set-cmdline", signed, "kickstage -mem=1G@0x80000000", "--key", key, "--cert", cert,
                         "-o", out_img)
    check(status == 0 and w.tool("list", out_img)[0] == 0, "set-cmdline --key --cert signs an unchanged image again")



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
    manifest = signing_manifest(w, "signed.toml", "manifest.img",
                                'key = "db-enc.key", cert = "db.pem", pass_file = "pass.txt"')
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
         "the certificate table's entry 1 has a bad length"),
        ("an entry of another type", table + 6, struct.pack("<H", 1),
         "the certificate table's entry 1 holds no PKCS#7 signature"),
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

    mutations_part(w, plain)
    chain_part(w, plain)
    resign_part(w, plain, signed)


def boot(w, image, name, extra=()):
    status, out = w.tool("qemu", "--firmware", w.a.firmware, "--secure-boot", "--timeout", "60", *extra, image,
                         timeout=120)
    with open(w.path(name + ".log"), "w") as f:
        f.write(out)
    return status, out


def boot_part(w):
    with open(w.path("notes.txt"), "w") as f:
        f.write("answer = 42\n")
    for board in ("s32g", "virt"):
        boot_board(w, board)
    # The table of mutations: the firmware's own verdict on each.
    make_keys(w)
    for c in mutation_cases(w, w.path("s32g-plain.img")):
        status, _ = boot(w, c.image, "m_" + re.sub(r"\W+", "_", c.name), ["--db-cert", c.db])
        want = c.firmware[w.a.firmware]
        check(status == want, f"{c.name}: {'boots' if want == 0 else 'refused'} (status {status})")
    if w.a.firmware == "edk2":
        # Setup mode: edk2 formats the blank store and, without PK, enforces nothing.
        status, out = boot(w, w.path("s32g-plain.img"), "blank_vars", ["--vars", BLANK_VARS])
        check(status == NOT_ENFORCED_STATUS and out.endswith(
            "kickstage: qemu: Secure Boot is not enforced: the firmware started an unsigned program (a canary "
            "booted in the same set-up first); the image was not started (exit status 7)\n") and
            "loaded the image" not in out and "[board UART]" not in out and ENFORCED not in out,
            f"a blank variable store (setup mode): refused before the image runs (status {status})")


def boot_board(w, board):
    """The refusals and boots of one board's images."""
    plain, signed, other = (w.path(f"{board}-{n}.img") for n in ("plain", "signed", "other"))
    w.tool(*pack_args(w, plain, board))
    w.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", w.path("own.key"), "-out",
              w.path("own.pem"), "-days", "30", "-subj", "/CN=Not enrolled")
    status, out = w.tool("sign", plain, "--key", TEST_KEY, "--cert", TEST_CERT, "--key-pass-env", "KS_PASS",
                         "-o", signed, env={"KS_PASS": TEST_PASSPHRASE})
    check(status == 0, "signed with the key of the test key store")
    w.tool("sign", plain, "--key", w.path("own.key"), "--cert", w.path("own.pem"), "-o", other)
    changed = w.path(f"{board}-changed.img")
    changed_copy(w, signed, changed)
    line = {"edk2": r"BdsDxe: failed to load Boot0001 .*: (Access Denied|Security Violation)",
            "uboot": r"Image not authenticated"}[w.a.firmware]
    # Behind the console's last line, which may lack its line end.
    # The proof comes first, before the image's run shows anything.
    refusal = re.compile(r"kickstage: qemu: the firmware refused to start the image "
                         r"\(Secure Boot\): " + line + r" \(exit status 6\)\n\Z", re.M)
    for name, image in (("unsigned", plain), ("not enrolled", other), ("changed after signing", changed)):
        status, out = boot(w, image, f"{board}_" + name.replace(" ", "_"))
        check(status == REFUSED_STATUS and out.startswith(ENFORCED) and refusal.search(out) and
              "Uq::Kickstage" not in out and "[board UART]" not in out,
              f"{board}: {name}: the firmware refuses it in the set-up proven to enforce, the loader never runs "
              f"(status {status})")
    # Behind the proof, in the same set-up.
    booted = re.compile(r"kickstage: qemu: the firmware loaded the image at 0x[0-9a-f]+\n"
                        r"kickstage: qemu: the machine switched itself off \(exit status 0\)\n\Z")
    status, out = boot(w, signed, f"{board}_signed")
    check(status == 0 and "KERNEL DONE" in out and out.startswith(ENFORCED) and booted.search(out),
          f"{board}: signed: boots to the kernel (status {status})")
    status, out = boot(w, other, f"{board}_enrolled", ["--db-cert", w.path("own.pem")])
    check(status == 0 and "KERNEL DONE" in out and out.startswith(ENFORCED) and booted.search(out),
          f"{board}: signed with one's own key, its certificate enrolled with --db-cert: boots (status {status})")
    status, out = boot(w, plain, f"{board}_unsigned_enrolled", ["--db-cert", w.path("own.pem")])
    check(status == REFUSED_STATUS and out.startswith(ENFORCED) and refusal.search(out),
          f"{board}: --db-cert: an unsigned image is still refused (status {status})")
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
