#!/usr/bin/python3
"""Makes the seeds of the code-signature fuzz targets and the trust anchors they check
against: a throw-away authority and signer (EC P-256, made anew on every run, their
private keys never kept), a small PE32 image signed in its certificate table, and a
small file with a detached CMS signature beside it.

Writes fuzz/signing/SigningAnchors.h (the root's DER and the signer's SHA-256
fingerprint) and the files of fuzz/corpus/fuzz_pe_signature/ and
fuzz/corpus/fuzz_detached_signature/; run it again to replace all of them together.
Needs openssl and osslsigncode (scripts/deps.sh installs both).

Usage: fuzz/signing/make_seeds.py
"""
import hashlib
import pathlib
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
PE_CORPUS = ROOT / "fuzz/corpus/fuzz_pe_signature"
DETACHED_CORPUS = ROOT / "fuzz/corpus/fuzz_detached_signature"
ANCHORS = ROOT / "fuzz/signing/SigningAnchors.h"


def run(*command, cwd):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_authority(folder):
    (folder / "signer.ext").write_text(
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "root.key", "-out", "root.pem",
        "-subj", "/CN=Vell Fuzz Code Signing Root", "-days", "3650",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        cwd=folder)
    run("openssl", "req", "-new", *ec, "-keyout", "signer.key", "-out", "signer.csr",
        "-subj", "/CN=Vell Fuzz Code Signer", cwd=folder)
    run("openssl", "x509", "-req", "-in", "signer.csr", "-CA", "root.pem", "-CAkey", "root.key",
        "-set_serial", "2", "-days", "3650", "-extfile", "signer.ext", "-out", "signer.pem", cwd=folder)
    for name in ("root", "signer"):
        run("openssl", "x509", "-in", f"{name}.pem", "-outform", "DER", "-out", f"{name}.der", cwd=folder)


def pe_image():
    """A PE32 image with one section of 0x200 bytes, laid out as the tests' images are."""
    nt, first, size = 0x80, 0x200, 0x200
    image = bytearray(first + size)

    def put(offset, fmt, value):
        struct.pack_into("<" + fmt, image, offset, value)

    image[0:2] = b"MZ"
    put(60, "I", nt)
    image[nt:nt + 4] = b"PE\0\0"
    put(nt + 4, "H", 0x14C)
    put(nt + 6, "H", 1)
    put(nt + 20, "H", 224)
    put(nt + 22, "H", 0x0102)
    optional = nt + 24
    for offset, fmt, value in ((0, "H", 0x10B), (4, "I", size), (16, "I", 0x1000), (20, "I", 0x1000),
                               (28, "I", 0x400000), (32, "I", 0x1000), (36, "I", 0x200), (40, "H", 6),
                               (48, "H", 6), (56, "I", 0x2000), (60, "I", first), (68, "H", 2),
                               (72, "I", 0x100000), (76, "I", 0x1000), (80, "I", 0x100000), (84, "I", 0x1000),
                               (92, "I", 16)):
        put(optional + offset, fmt, value)
    section = nt + 248
    image[section:section + 8] = b".text\0\0\0"
    for offset, value in ((8, size), (12, 0x1000), (16, size), (20, first), (36, 0x60000020)):
        put(section + offset, "I", value)
    image[first:] = bytes((j * 7) & 0xFF for j in range(size))
    return bytes(image)


def c_bytes(data, indent="    "):
    lines = []
    for at in range(0, len(data), 16):
        lines.append(indent + " ".join(f"0x{b:02x}," for b in data[at:at + 16]))
    return "\n".join(lines)


def main():
    PE_CORPUS.mkdir(parents=True, exist_ok=True)
    DETACHED_CORPUS.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vell-fuzz-seeds-") as name:
        folder = pathlib.Path(name)
        make_authority(folder)
        root = (folder / "root.der").read_bytes()
        fingerprint = hashlib.sha256((folder / "signer.der").read_bytes()).digest()

        image = pe_image()
        (folder / "in.exe").write_bytes(image)
        sign = ["osslsigncode", "sign", "-certs", "signer.pem", "-key", "signer.key", "-h", "sha256"]
        run(*sign, "-in", "in.exe", "-out", "signed.exe", cwd=folder)
        run(*sign, "-ac", "root.pem", "-in", "in.exe", "-out", "chain.exe", cwd=folder)
        (PE_CORPUS / "signed.exe").write_bytes((folder / "signed.exe").read_bytes())
        (PE_CORPUS / "signed-with-root.exe").write_bytes((folder / "chain.exe").read_bytes())
        (PE_CORPUS / "unsigned.exe").write_bytes(image)

        # A detached seed: the file's length (16 bits, little-endian), the file, its .sig.
        library = b"\x7fELF a small shared library"
        (folder / "library").write_bytes(library)
        cms = ["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", "library", "-signer", "signer.pem",
               "-inkey", "signer.key", "-outform", "DER"]
        run(*cms, "-out", "library.sig", cwd=folder)
        run(*cms, "-certfile", "root.pem", "-out", "chain.sig", cwd=folder)
        head = struct.pack("<H", len(library)) + library
        (DETACHED_CORPUS / "signed").write_bytes(head + (folder / "library.sig").read_bytes())
        (DETACHED_CORPUS / "signed-with-root").write_bytes(head + (folder / "chain.sig").read_bytes())
        (DETACHED_CORPUS / "no-signature").write_bytes(head)

    ANCHORS.write_text(f"""\
// Generated by fuzz/signing/make_seeds.py with the seeds of fuzz/corpus/fuzz_pe_signature/
// and fuzz/corpus/fuzz_detached_signature/: the throw-away authority they were signed
// under, as trust anchors (the root's DER and the signer's SHA-256 fingerprint).
#pragma once

#include <cstdint>

namespace FuzzSigning {{

inline constexpr uint8_t kRoot[] = {{
{c_bytes(root)}
}};

inline constexpr uint8_t kSignerFingerprint[] = {{
{c_bytes(fingerprint)}
}};

}}  // namespace FuzzSigning
""")
    return 0


if __name__ == "__main__":
    sys.exit(main())
