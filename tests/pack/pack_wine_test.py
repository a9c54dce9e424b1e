#!/usr/bin/env python3
"""Packed executables under Wine, from outside the packer: a payload damaged
inside a stored block is caught by the frame's checksum before the
application runs; a packed executable can be Authenticode-signed, verified
and run, and not packed again; molber-pack.exe, the Windows packer, packs a
tree that then runs and that the host packer verifies, packs a program as
the entry with its fixed arguments, and judges links by the system's own
answers."""
import argparse
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pack_stub_test import pe_layout, read, write  # noqa: E402
from script_checks import check, finish, run  # noqa: E402

DECODE_MESSAGE = "Error, couldn't decode attached data."


def payload_range(data):
    last = pe_layout(data)["sections"][-1]
    return last["raw_at"], last["vsize"]


def stored_block(data):
    """The file offset and size of the content of the frame's first stored
    block of at least 1 KiB."""
    start, _ = payload_range(data)
    at = start + 3
    assert data[at:at + 4] == b"\x28\xb5\x2f\xfd", "no zstd frame after the magic"
    at += 4
    descriptor = data[at]
    at += 1
    single_segment = (descriptor >> 5) & 1
    at += 0 if single_segment else 1
    at += (0, 1, 2, 4)[descriptor & 3]
    at += (single_segment, 2, 4, 8)[descriptor >> 6]
    while True:
        header = data[at] | (data[at + 1] << 8) | (data[at + 2] << 16)
        last, kind, size = header & 1, (header >> 1) & 3, header >> 3
        at += 3
        if kind == 0 and size >= 1024:
            return at, size
        at += 1 if kind == 1 else size
        assert not last, "no stored block in the frame"


def damage_stored_block(args, work, files):
    for checksum in (True, False):
        label = "with checksum" if checksum else "without checksum"
        out = os.path.join(work, "random-" + ("sum" if checksum else "nosum") + ".exe")
        extra = [] if checksum else ["--no-checksum"]
        result = run([args.pack, "build", "--app", args.app, "--add", files, "--stub", args.stub,
                      "--quiet", "-o", out, *extra])
        check(result.returncode == 0, f"{label}: pack: {result.stderr}")
        data = bytearray(read(out))
        at, size = stored_block(data)
        data[at + size // 2] ^= 0x5A
        damaged = out.replace(".exe", "-damaged.exe")
        write(damaged, bytes(data))
        ran = run(["wine", damaged])
        verified = run([args.pack, "verify", damaged])
        if checksum:
            check(ran.returncode == 2 and ran.stdout.strip() == DECODE_MESSAGE,
                  f"{label}: damaged run: {ran.returncode} {ran.stdout[-200:]!r}")
            check(verified.returncode == 2 and "checksum does not match" in verified.stderr,
                  f"{label}: verify: {verified.returncode} {verified.stderr!r}")
        else:
            # Nothing in a stored block tells the decoder that it changed:
            # the damaged copy unpacks and runs. verify still sees it: the
            # payload's hash is not the key stored at pack time.
            check(ran.returncode == 0, f"{label}: damaged run: {ran.returncode} {ran.stdout[-200:]!r}")
            intact = run([args.pack, "verify", out])
            check(intact.returncode == 0 and "no content checksum" in intact.stdout,
                  f"{label}: verify: {intact.returncode} {intact.stdout!r}")
            check(verified.returncode == 2 and "stores the payload key" in verified.stderr
                  and os.path.basename(damaged) in verified.stderr,
                  f"{label}: verify of the damaged copy: {verified.returncode} {verified.stderr!r}")


def signed_executable(args, work, files):
    out = os.path.join(work, "to-sign.exe")
    signed = os.path.join(work, "signed.exe")
    key = os.path.join(work, "key.pem")
    cert = os.path.join(work, "cert.pem")
    result = run([args.pack, "build", "--app", args.app, "--add", files, "--stub", args.stub, "--quiet", "-o", out])
    check(result.returncode == 0, f"sign: pack: {result.stderr}")
    made = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-days", "2", "-subj", "/CN=Molber test signer", "-addext", "extendedKeyUsage=codeSigning"])
    check(made.returncode == 0, f"sign: openssl: {made.stderr[-300:]}")
    signing = run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", out, "-out", signed])
    check(signing.returncode == 0, f"sign: osslsigncode sign: {signing.stdout[-300:]} {signing.stderr[-300:]}")
    verified = run(["osslsigncode", "verify", "-in", signed, "-CAfile", cert])
    check(verified.returncode == 0 and "Signature verification: ok" in verified.stdout,
          f"sign: osslsigncode verify: {verified.stdout[-400:]} {verified.stderr[-300:]}")
    ran = run(["wine", signed, "data\\sub\\random.bin=300000"])
    check(ran.returncode == 0, f"sign: signed run: {ran.returncode} {ran.stdout[-200:]!r}")
    ours = run([args.pack, "verify", signed])
    check(ours.returncode == 0, f"sign: molber-pack verify on the signed file: {ours.stderr!r}")
    again = run([args.pack, "build", "--app", args.app, "--stub", signed, "--quiet",
                 "-o", os.path.join(work, "resigned.exe")])
    check(again.returncode == 2 and "certificate table" in again.stderr,
          f"sign: repacking a signed file: {again.returncode} {again.stderr!r}")


def windows_packer(args, work, files):
    out = os.path.join(work, "by-windows-packer.exe")
    tree = os.path.join(work, "win-tree")
    os.makedirs(os.path.join(tree, "d\u00e4ta", "sub"))
    write(os.path.join(tree, "d\u00e4ta", "sub", "one.bin"), bytes(range(256)) * 40)
    write(os.path.join(tree, "top.txt"), b"top\n")
    listing = os.path.join(work, "list.txt")
    write(listing, ("# the tree, then one file renamed\nwin-tree=app\n\n" + "win-tree\\top.txt=etc/renamed.txt\n")
          .encode())
    result = run(["wine", args.winpack, "build", "--app", args.app, "--from-list", listing, "--stub", args.stub,
                  "--threads", "3", "-o", out])
    check(result.returncode == 0, f"windows packer: build: {result.returncode} {result.stderr[-300:]!r}")
    check("4 entries" in result.stderr, f"windows packer: summary: {result.stderr[-300:]!r}")
    ran = run(["wine", out, "app\\d\u00e4ta\\sub\\one.bin=10240", "app\\top.txt=4", "etc\\renamed.txt=4"])
    check(ran.returncode == 0, f"windows packer: packed run: {ran.returncode}")
    verified = run([args.pack, "verify", out])
    check(verified.returncode == 0, f"windows packer: host verify: {verified.stderr!r}")
    listed = run(["wine", args.winpack, "list", out])
    check(listed.returncode == 0 and "app\\d\u00e4ta\\sub\\one.bin" in listed.stdout and "4 entries" in listed.stdout,
          f"windows packer: list: {listed.returncode} {listed.stdout[-300:]!r}")
    extracted = os.path.join(work, "win-extract")
    done = run(["wine", args.winpack, "extract", out, extracted])
    check(done.returncode == 0 and read(os.path.join(extracted, "app", "d\u00e4ta", "sub", "one.bin"))
          == bytes(range(256)) * 40, f"windows packer: extract: {done.returncode} {done.stderr!r}")
    refused = run(["wine", args.winpack, "extract", out, extracted])
    check(refused.returncode == 2 and "--force" in refused.stderr,
          f"windows packer: extract again: {refused.returncode} {refused.stderr!r}")


def hex_of(text):
    return "".join("%04x" % unit for unit in memoryview(text.encode("utf-16-le")).cast("H"))


def windows_packer_program(args, work):
    """molber-pack.exe packs a program as the entry, with fixed arguments:
    the packed run gets them before its own, and the host packer lists
    them."""
    out = os.path.join(work, "win-program.exe")
    result = run(["wine", args.winpack, "build", "--exe", args.program + "=bin/argv.exe", "--arg", "two words",
                  "--arg", "{RUN_DIR}\\x", "--stub", args.stub, "--quiet", "-o", out])
    check(result.returncode == 0, f"windows packer: --exe: {result.returncode} {result.stderr[-300:]!r}")
    ran = run(["wine", out, "\u00e9"])
    lines = dict(line.split("=", 1) for line in ran.stdout.splitlines() if "=" in line)
    check(ran.returncode == 0 and lines.get("argc") == "4" and lines.get("hex[1]") == hex_of("two words")
          and lines.get("hex[2]", "").endswith(hex_of("\\x")) and lines.get("hex[3]") == hex_of("\u00e9"),
          f"windows packer: --exe: packed run: {ran.returncode} {ran.stdout[-400:]!r}")
    listed = run([args.pack, "list", out])
    check("entry: program bin\\argv.exe\nfixed argument: two words\nfixed argument: {RUN_DIR}\\x\n"
          in listed.stdout, f"windows packer: --exe: host list: {listed.stdout[:300]!r}")


def windows_packer_links(args, work):
    """Links made on the host side, which is what Wine can show: its
    CreateSymbolicLinkW reports success and makes nothing, mklink makes
    nothing either and FSCTL_SET_REPARSE_POINT is not supported, but a
    host link to a folder appears as a reparse point, and the final path of
    a handle opened through any host link is its target's."""
    outside = os.path.join(work, "links-outside")
    os.makedirs(outside)
    write(os.path.join(outside, "secret.txt"), b"secret\n")
    cases = [
        ("a folder link out of the tree", "link-dir", lambda tree: os.symlink(outside, os.path.join(tree, "out"))),
        ("a file link out of the tree", "link-file",
         lambda tree: os.symlink(os.path.join(outside, "secret.txt"), os.path.join(tree, "s.txt"))),
    ]
    for label, name, make in cases:
        tree = os.path.join(work, name)
        os.makedirs(tree)
        write(os.path.join(tree, "inside.txt"), b"inside\n")
        make(tree)
        out = os.path.join(work, name + ".exe")
        result = run(["wine", args.winpack, "build", "--app", args.app, "--add", tree, "--stub", args.stub,
                      "--quiet", "-o", out])
        check(result.returncode == 2 and "leads out of" in result.stderr and not os.path.exists(out),
              f"windows packer: {label}: {result.returncode} {result.stderr[-300:]!r}")
    # A link that stays inside the tree is followed.
    tree = os.path.join(work, "link-inside")
    os.makedirs(os.path.join(tree, "sub"))
    write(os.path.join(tree, "sub", "a.txt"), b"a\n")
    os.symlink("sub", os.path.join(tree, "zlib"))
    out = os.path.join(work, "link-inside.exe")
    result = run(["wine", args.winpack, "build", "--app", args.app, "--add", tree, "--stub", args.stub,
                  "--quiet", "-o", out])
    listed = run([args.pack, "list", out])
    check(result.returncode == 0 and "zlib\\a.txt" in listed.stdout and "sub\\a.txt" in listed.stdout,
          f"windows packer: a link inside the tree: {result.returncode} {result.stderr[-300:]!r} {listed.stdout!r}")
    # extract --force writes nothing through a linked folder in DIR.
    into = os.path.join(work, "links-into")
    os.makedirs(into)
    os.symlink(outside, os.path.join(into, "zlib"))
    done = run(["wine", args.winpack, "extract", "--force", out, into])
    check(done.returncode == 2 and "nothing is written through" in done.stderr
          and sorted(os.listdir(outside)) == ["secret.txt"],
          f"windows packer: extract through a linked folder: {done.returncode} {done.stderr[-300:]!r} "
          f"{os.listdir(outside)}")


def main():
    parser = argparse.ArgumentParser()
    for name in ("pack", "winpack", "stub", "app", "program", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    os.chdir(args.work)
    files = os.path.join(args.work, "files")
    os.makedirs(os.path.join(files, "sub"))
    write(os.path.join(files, "sub", "random.bin"), random.Random(7).randbytes(300000))
    os.rename(files, os.path.join(args.work, "data"))
    files = os.path.join(args.work, "data")
    damage_stored_block(args, args.work, files + "=data")
    signed_executable(args, args.work, files + "=data")
    windows_packer(args, args.work, files)
    windows_packer_links(args, args.work)
    windows_packer_program(args, args.work)
    return finish("pack_wine_test")


if __name__ == "__main__":
    sys.exit(main())
