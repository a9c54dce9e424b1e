#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Run again after changing a seed here; the files are kept in the repository
so that the fuzzers and the corpus replays need no generation step. Needs
the zstd command (its frames from a pipe declare no content size, as the
shipped payload's frame does)."""
import os
import struct
import subprocess

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def name(text):
    return text.encode("utf-16-le") + b"\0\0"


def entry(text, data):
    return name(text) + struct.pack("<Q", len(data)) + data


END = b"\0\0"


def frame(stream):
    return subprocess.run(["zstd", "-q", "-c", "--no-check", "-3"], input=stream,
                          stdout=subprocess.PIPE, check=True).stdout


def payload(stream):
    body = b"KAY" + frame(stream) + b"\0\0"
    return body + struct.pack("<Q", len(body))


def write(target, seed, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, seed), "wb") as f:
        f.write(data)


STREAMS = {
    "empty": END,
    "one": entry("app.dll", b"MZ\x90\0") + END,
    "nested": entry("app.dll", b"x" * 40) + entry("lib\\pkg\\mod.pyd", b"") + entry("dup.bin", b"ab") + END,
    "longest_name": entry("n" * 1023, b"z") + END,
    "name_too_long": entry("n" * 1024, b"z") + END,
    "size_past_end": entry("app.dll", b"abc") + name("big") + struct.pack("<Q", 1 << 40) + b"abc",
    "no_end_marker": entry("app.dll", b"abc"),
    "odd_tail": entry("app.dll", b"abc") + b"\0",
    "non_bmp": entry("\u00e9\U0001F600\\\u4e2d.txt", b"\xff" * 17) + END,
    "after_end": END + b"ignored",
}

for seed, stream in STREAMS.items():
    write("payload_entries", seed, stream)
    write("payload_raw", seed, payload(stream))
write("payload_raw", "bad_magic", b"KAX" + payload(END)[3:])
write("payload_raw", "magic_only", b"KAY")
write("payload_raw", "short", b"KA")
write("payload_raw", "two_frames", b"KAY" + frame(entry("a", b"1")) + frame(END) + b"\0\0" + struct.pack("<Q", 0))
write("payload_raw", "damaged_frame", payload(STREAMS["nested"])[:20] + b"\x55" * 8 + payload(STREAMS["nested"])[28:])


def template(text, capacity=10, flags=0, fields=()):
    header = bytes([capacity, flags]) + struct.pack("<qIq", 133_000_000_000_000_000, 4242, 123456789)
    parts = [text] + list(fields)
    return header + "\uffff".join(parts).encode("utf-16-le")


SPEC = "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"
write("template", "target_dir", template(SPEC, fields=["C:\\Temp\\", "C:\\app\\prog.exe"]))
write("template", "target_dir_inherited", template(SPEC, fields=[
    "C:\\Temp", "C:\\app\\prog.exe", "777", "AAAAAAAAAAA", "123456", "133"]))
write("template", "every_variable", template(
    "{TEMP}{PROGRAM}|{PROGRAM_BASE}|{program_dir}|{PID}|{HOME}|{CACHE_DIR}|{RANDOM}|{TIME_US}|{TIME}",
    capacity=11, fields=["C:\\Temp\\", "C:\\dir\\Prog.EXE"]))
write("template", "small_room", template(SPEC, capacity=4, flags=1, fields=["C:\\A\\Very\\Long\\Temp\\"]))
write("template", "bad_names", template("{}{NOPE}{TEMP{PID}}x}", fields=["C:\\T"]))
write("template", "bad_parent", template("{PID}", fields=["", "", "12a"]))
write("template", "no_folders", template("{HOME}\\{CACHE_DIR}", flags=6))
write("template", "no_argv", template("{PROGRAM_BASE}", flags=8))


def pe(sections, symbols=False, extra=b"", payload_data=None):
    """A small PE32+ image: headers of 512 bytes, each section 512 bytes but
    a last '.molber' section that holds payload_data."""
    count = len(sections)
    opt_size = 240
    data_start = 512
    last_raw = 512 if payload_data is None else (len(payload_data) + 511) // 512 * 512
    file_size = data_start + 512 * (count - 1) + last_raw
    symbol_offset = file_size if symbols else 0
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 64)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, count, 0, symbol_offset, 1 if symbols else 0, opt_size, 0x22)
    opt = bytearray(opt_size)
    struct.pack_into("<H", opt, 0, 0x20B)
    struct.pack_into("<I", opt, 32, 4096)
    struct.pack_into("<I", opt, 36, 512)
    struct.pack_into("<I", opt, 56, 4096 * (count + 1))
    struct.pack_into("<I", opt, 60, 512)
    struct.pack_into("<I", opt, 108, 16)
    table = b""
    bodies = []
    for i, sname in enumerate(sections):
        body = b"\xcc" * 512
        if payload_data is not None and i + 1 == count:
            body = payload_data.ljust(last_raw, b"\0")
        virtual = 100 if payload_data is None or i + 1 < count else len(payload_data)
        table += sname.encode().ljust(8, b"\0") + struct.pack(
            "<IIIIIIHHI", virtual, 4096 * (i + 1), len(body), data_start + 512 * i, 0, 0, 0, 0, 0x40000040)
        bodies.append(body)
    headers = (dos + coff + bytes(opt) + table).ljust(512, b"\0")
    image = headers + b"".join(bodies)
    if symbols:
        image += b"\0" * 18 + struct.pack("<I", 4)
    return image + extra


write("pe_image", "one_section", pe([".text"]))
write("pe_image", "with_payload", pe([".text", ".molber"]))
write("pe_image", "symbols", pe([".text", ".data"], symbols=True))
write("pe_image", "trailing_data", pe([".text"], extra=b"sig"))
write("pe_image", "not_pe", b"MZ" + b"\0" * 100)

for seed in ("empty", "one", "nested", "name_too_long", "size_past_end", "after_end"):
    write("pack_read", seed, pe([".text", ".molber"], payload_data=payload(STREAMS[seed])))
write("pack_read", "no_payload", pe([".text"]))
