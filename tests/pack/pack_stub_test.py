#!/usr/bin/env python3
"""Packs the real launcher stub (stripped and as built, with its symbol
table) and checks the result from outside the packer: the section table as
this script and objdump read it, the PE checksum, deterministic output,
repacking, a run under Wine, the windowed stub that --windowed picks, and
the stubs the packer must refuse."""
import argparse
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import check, finish  # noqa: E402


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def pe_layout(data):
    pe = u32(data, 0x3C)
    opt = pe + 24
    count = u16(data, pe + 6)
    table = opt + u16(data, pe + 20)
    sections = []
    for i in range(count):
        at = table + 40 * i
        name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
        vsize, va, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        sections.append(dict(name=name, vsize=vsize, va=va, raw_size=raw_size, raw_at=raw_at,
                             flags=u32(data, at + 36)))
    return dict(pe=pe, opt=opt, table=table, sections=sections, checksum_at=opt + 64,
                file_alignment=u32(data, opt + 36), section_alignment=u32(data, opt + 32),
                size_of_image=u32(data, opt + 56), size_of_headers=u32(data, opt + 60))


def checksum(data, field):
    total = 0
    padded = data + (b"\0" if len(data) % 2 else b"")
    for i in range(0, len(padded), 2):
        word = 0 if field <= i < field + 4 else padded[i] | (padded[i + 1] << 8)
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pack(args, *argv):
    return subprocess.run([args.pack, *argv], capture_output=True, text=True, errors="replace")


def check_packed(args, label, stub_path, out, unstripped):
    stub = read(stub_path)
    data = read(out)
    before = pe_layout(stub)
    after = pe_layout(data)
    last = after["sections"][-1]
    check(last["name"] == ".molber", f"{label}: last section is {last['name']}")
    names = [s["name"] for s in after["sections"]]
    directory = struct.unpack_from("<II", data, after["opt"] + 112 + 16)
    if unstripped:
        # A symbol table numbers the sections: the stub's stay, and the
        # executable's own resources come in front of the payload.
        check(names[-2:] == [".molres", ".molber"], f"{label}: last sections {names[-2:]}")
        check(len(after["sections"]) == len(before["sections"]) + 2, f"{label}: two sections more")
        res = after["sections"][-2]
        check(res["va"] >= max(s["va"] + max(s["vsize"], s["raw_size"]) for s in before["sections"])
              and last["va"] >= res["va"] + res["vsize"], f"{label}: resource section maps between")
    else:
        # The stub's resource section rewritten in its place, its
        # relocations moved behind it, byte for byte: no dead copy.
        check(names[-3:] == [".rsrc", ".reloc", ".molber"], f"{label}: last sections {names[-3:]}")
        check(len(after["sections"]) == len(before["sections"]) + 1, f"{label}: one section more")
        old_res, old_reloc = before["sections"][-2], before["sections"][-1]
        res, reloc = after["sections"][-3], after["sections"][-2]
        check(res["va"] == old_res["va"] and res["raw_at"] == old_res["raw_at"], f"{label}: resources in place")
        check(reloc["va"] >= res["va"] + res["vsize"] and last["va"] >= reloc["va"] + reloc["vsize"],
              f"{label}: relocations map between")
        check(data[reloc["raw_at"]:reloc["raw_at"] + reloc["raw_size"]] ==
              stub[old_reloc["raw_at"]:old_reloc["raw_at"] + old_reloc["raw_size"]], f"{label}: relocations kept")
        relocations = struct.unpack_from("<II", data, after["opt"] + 112 + 40)
        check(relocations == (reloc["va"], old_reloc["vsize"]), f"{label}: relocation directory {relocations}")
        check(".molres" not in names, f"{label}: no second resource section")
    check(res["raw_at"] % after["file_alignment"] == 0 and res["va"] % after["section_alignment"] == 0,
          f"{label}: resource section aligned")
    check(directory == (res["va"], res["vsize"]), f"{label}: resource directory {directory}")
    check(last["flags"] == 0x40000040, f"{label}: section flags {last['flags']:#x}")
    check(last["raw_at"] % after["file_alignment"] == 0, f"{label}: raw data aligned")
    check(last["raw_size"] % after["file_alignment"] == 0, f"{label}: raw size aligned")
    check(last["va"] % after["section_alignment"] == 0, f"{label}: address aligned")
    ends = [s["va"] + max(s["vsize"], s["raw_size"]) for s in before["sections"]]
    check(last["va"] >= max(ends), f"{label}: section maps after the others")
    check(after["size_of_image"] >= last["va"] + last["vsize"], f"{label}: SizeOfImage covers it")
    payload = data[last["raw_at"]:last["raw_at"] + last["vsize"]]
    check(payload[:3] == b"KAY", f"{label}: payload magic")
    check(struct.unpack_from("<Q", payload, len(payload) - 8)[0] == len(payload) - 8,
          f"{label}: trailing length")
    check(payload[-10:-8] == b"\0\0", f"{label}: zero pair")
    stored = u32(data, after["checksum_at"])
    check(stored == checksum(data, after["checksum_at"]), f"{label}: checksum {stored:#x}")

    listing = subprocess.run([args.objdump, "-h", out], capture_output=True, text=True).stdout
    rows = [line.split() for line in listing.splitlines() if line.strip()[:1].isdigit()]
    check(rows and rows[-1][1] == ".molber" and int(rows[-1][2], 16) == last["vsize"],
          f"{label}: objdump lists .molber last with the payload's size")
    if unstripped:
        # Long section names live in the string table, which moved behind
        # the payload: objdump still reads them.
        check(any(row[1] == ".debug_info" for row in rows), f"{label}: .debug_info still named")


def run_wine(label, exe):
    try:
        result = subprocess.run(["wine", exe], capture_output=True, timeout=120)
        check(result.returncode == 0, f"{label}: wine exit {result.returncode}: {result.stdout[-300:]!r}")
    except subprocess.TimeoutExpired:
        check(False, f"{label}: wine timed out")


def packed_stubs(args, work):
    stripped = os.path.join(work, "stub-stripped.exe")
    subprocess.run([args.strip, "-o", stripped, args.stub], check=True)
    files = os.path.join(work, "files")
    os.makedirs(os.path.join(files, "lib", "sub"))
    write(os.path.join(files, "lib", "sub", "d\u00e4ta.bin"), bytes(range(256)) * 100)
    write(os.path.join(files, "empty.txt"), b"")
    for label, stub, unstripped in (("stripped", stripped, False), ("as built", args.stub, True)):
        out = os.path.join(work, "packed-" + label.replace(" ", "_") + ".exe")
        again = out + ".again.exe"
        repacked = out + ".repacked.exe"
        # The version record names the output unless told: these differ in name only.
        common = ["--app", args.app, "--add", files, "--original-filename", "packed.exe", "--stub"]
        result = pack(args, "build", *common, stub, "-o", out)
        check(result.returncode == 0, f"{label}: pack failed: {result.stderr}")
        if result.returncode != 0:
            continue
        check_packed(args, label, stub, out, unstripped)
        pack(args, "build", *common, stub, "-o", again)
        check(read(out) == read(again), f"{label}: packing twice gives the same bytes")
        pack(args, "build", *common, out, "-o", repacked)
        check(read(out) == read(repacked), f"{label}: repacking replaces the payload")
        run_wine(label, out)
    return stripped


def windowed_stub(args, work):
    """--windowed finds the windowed stub beside the packer, the packed exe
    is a GUI-subsystem image, list says which launcher it carries, and it
    runs."""
    layout = os.path.join(work, "layout")
    os.makedirs(os.path.join(layout, "bin"))
    os.makedirs(os.path.join(layout, "share", "molber"))
    packer = os.path.join(layout, "bin", "molber-pack")
    shutil.copy2(args.pack, packer)
    shutil.copy2(args.windowed_stub, os.path.join(layout, "share", "molber", "molber-launcher-windowed.exe"))
    shutil.copy2(args.stub, os.path.join(layout, "share", "molber", "molber-launcher.exe"))
    for flags, kind in (([], "console"), (["--windowed"], "windowed")):
        out = os.path.join(work, "default-%s.exe" % kind)
        result = subprocess.run([packer, "build", "--app", args.app, *flags, "-o", out], capture_output=True, text=True)
        check(result.returncode == 0, f"{kind}: pack failed: {result.stderr}")
        if result.returncode != 0:
            continue
        data = read(out)
        subsystem = u16(data, pe_layout(data)["opt"] + 68)
        check(subsystem == (2 if kind == "windowed" else 3), f"{kind}: subsystem {subsystem}")
        listed = pack(args, "list", out)
        check(listed.stdout.startswith("launcher: %s\n" % kind), f"{kind}: list says {listed.stdout[:60]!r}")
        run_wine(kind, out)


def refused_stubs(args, work, stripped):
    base = read(stripped)
    layout = pe_layout(base)
    opt = layout["opt"]
    table_end = layout["table"] + 40 * len(layout["sections"])

    def with_u32(data, at, value):
        return data[:at] + struct.pack("<I", value) + data[at + 4:]

    cases = [
        ("certificate table", with_u32(base, opt + 112 + 32, len(base)), "certificate table"),
        ("data after the last section", base + b"overlay", "data after its last section"),
        ("no header room", with_u32(base, opt + 60, table_end + 8), "no room for one more section header"),
        ("header room in use", base[:table_end + 3] + b"\x01" + base[table_end + 4:],
         "no room for one more section header"),
        ("not PE32+", base[:opt] + b"\x0b\x01" + base[opt + 2:], "not a PE32+ image"),
    ]
    payload = os.path.join(work, "payload.bin")
    write(payload, b"KAY")
    for label, data, fragment in cases:
        stub = os.path.join(work, "refused.exe")
        out = os.path.join(work, "refused-out.exe")
        write(stub, data)
        before = sorted(os.listdir(work))
        result = pack(args, "attach", "--no-check-payload", "--payload", payload, "--stub", stub, "-o", out)
        check(result.returncode == 2, f"{label}: exit {result.returncode}")
        check(result.stderr.startswith("molber-pack: error: ") and result.stderr.count("\n") == 1,
              f"{label}: one error line wanted: {result.stderr!r}")
        check(fragment in result.stderr, f"{label}: {result.stderr!r}")
        check(sorted(os.listdir(work)) == before, f"{label}: files left behind")


def main():
    parser = argparse.ArgumentParser()
    for name in ("pack", "stub", "windowed-stub", "app", "objdump", "strip", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    stripped = packed_stubs(args, args.work)
    refused_stubs(args, args.work, stripped)
    windowed_stub(args, args.work)
    return finish("pack_stub_test")


if __name__ == "__main__":
    sys.exit(main())
