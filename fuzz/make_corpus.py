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


def resource_tree(entries, rva):
    """A resource section mapped at rva: entries are (type, name, language,
    data) with integer or string keys, written as the packer lays trees out."""
    types = {}
    for t, n, lang, data in entries:
        types.setdefault(t, {}).setdefault(n, {})[lang] = data

    def order(keys):
        return sorted([k for k in keys if isinstance(k, str)]) + sorted(k for k in keys if isinstance(k, int))

    tables = [("root", order(types))]
    for t in order(types):
        tables.append(((t,), order(types[t])))
    for t in order(types):
        for n in order(types[t]):
            tables.append(((t, n), sorted(types[t][n])))
    offsets, at = [], 0
    for _, keys in tables:
        offsets.append(at)
        at += 16 + 8 * len(keys)
    strings = {}
    for _, keys in tables[:1 + len(types)]:
        for k in keys:
            if isinstance(k, str) and k not in strings:
                strings[k] = at
                at += 2 + 2 * len(k)
    at = (at + 7) // 8 * 8
    leaves = [(t, n, lang) for t in order(types) for n in order(types[t]) for lang in sorted(types[t][n])]
    data_entries = at
    at += 16 * len(leaves)
    data_at = []
    for t, n, lang in leaves:
        at = (at + 7) // 8 * 8
        data_at.append(at)
        at += len(types[t][n][lang])
    out = bytearray((at + 7) // 8 * 8)
    index = {path: i for i, (path, _) in enumerate(tables)}
    for i, (path, keys) in enumerate(tables):
        named = sum(isinstance(k, str) for k in keys)
        struct.pack_into("<HH", out, offsets[i] + 12, named, len(keys) - named)
        for j, k in enumerate(keys):
            field = (0x80000000 | strings[k]) if isinstance(k, str) else k
            if path == "root":
                target = 0x80000000 | offsets[index[(k,)]]
            elif len(path) == 1:
                target = 0x80000000 | offsets[index[(path[0], k)]]
            else:
                target = data_entries + 16 * leaves.index((path[0], path[1], k))
            struct.pack_into("<II", out, offsets[i] + 16 + 8 * j, field, target)
    for k, at_k in strings.items():
        struct.pack_into("<H", out, at_k, len(k))
        out[at_k + 2:at_k + 2 + 2 * len(k)] = k.encode("utf-16-le")
    for i, (t, n, lang) in enumerate(leaves):
        data = types[t][n][lang]
        struct.pack_into("<III", out, data_entries + 16 * i, rva + data_at[i], len(data), 0)
        out[data_at[i]:data_at[i] + len(data)] = data
    return bytes(out)


def dib(side):
    stride = (side + 31) // 32 * 4
    return (struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 32, 0, 0, 0, 0, 0, 0)
            + b"\x80" * (4 * side * side) + b"\0" * (stride * side))


def png_header(side):
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    at = 6 + 16 * len(images)
    directory, bodies = b"", b""
    for side, data in images:
        directory += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(data), at)
        bodies += data
        at += len(data)
    return head + directory + bodies


def version_block(key, value, children, text=False, value_length=None):
    body = key.encode("utf-16-le") + b"\0\0"
    body = body.ljust((6 + len(body) + 3) // 4 * 4 - 6, b"\0") + value
    for child in children:
        body = body.ljust((6 + len(body) + 3) // 4 * 4 - 6, b"\0") + child
    length = value_length if value_length is not None else len(value) // (2 if text else 1)
    return struct.pack("<HHH", 6 + len(body), length, 1 if text else 0) + body


def version_record(fields):
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, 0x10002, 0x30004, 0x10002, 0x30004, 0x3F, 0, 0x40004, 1, 0, 0, 0)
    strings = [version_block(k, v.encode("utf-16-le") + b"\0\0", [], text=True) for k, v in fields]
    table = version_block("040904B0", b"", strings, text=True)
    var = version_block("Translation", struct.pack("<HH", 0x409, 1200), [])
    return version_block("VS_VERSION_INFO", fixed, [version_block("StringFileInfo", b"", [table], text=True),
                                                   version_block("VarFileInfo", b"", [var], text=True)])


ICON = ico([(16, dib(16)), (256, png_header(256) + b"\0" * 16)])
VERSION = version_record([("ProductName", "Seed"), ("FileVersion", "1.2.3.4")])
MANIFEST = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">\n'
            b'  <!-- a comment -->\n  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security>'
            b'<requestedPrivileges><requestedExecutionLevel level="asInvoker" uiAccess="false"/>'
            b'</requestedPrivileges></security></trustInfo>\n'
            b'  <application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings/></application>\n'
            b'</assembly>\n')
TREE = resource_tree([(3, 1, 0, dib(16)), (14, 1, 0, b"\0\0\1\0\1\0" + b"\x10\x10\0\0\1\0\x20\0" +
                                            struct.pack("<IH", len(dib(16)), 1)),
                      (16, 1, 0x409, VERSION), (24, 1, 0x409, MANIFEST),
                      (10, "MOLBER_RUN_DIR", 0, "{TEMP}\\x_{PID}".encode("utf-16-le") + b"\0\0")], 0x3000)
write("pe_resources", "tree", b"\1" + TREE)
write("pe_resources", "tree_shared_table", b"\1" + TREE[:20] + struct.pack("<I", 0x80000000) + TREE[24:])
write("pe_resources", "icon", b"\2" + ICON)
write("pe_resources", "icon_cut_short", b"\2" + ICON[:200])
write("pe_resources", "version", b"\3" + VERSION)
write("pe_resources", "manifest", b"\4" + MANIFEST)
rsrc_pe = bytearray(pe([".text", ".rsrc"]))
SMALL_TREE = resource_tree([(16, 1, 0x409, VERSION), (10, "MOLBER_RUN_DIR", 0, b"x\0\0\0")], 0x2000)
rsrc_pe[1024:1536] = SMALL_TREE.ljust(512, b"\0")
struct.pack_into("<II", rsrc_pe, 64 + 24 + 112 + 16, 0x2000, 512)
write("pe_resources", "pe_with_resources", b"\0" + bytes(rsrc_pe))


def entry_config(strings):
    return b"".join(s.encode("utf-16-le") + b"\0\0" for s in strings)


write("entry_config", "bare", entry_config(["exe"]))
write("entry_config", "runtime_and_script", entry_config(["exe", "{RUN_DIR}\\app\\main.js"]))
write("entry_config", "awkward", entry_config(["exe", "", "two words", 'a "q" b\\', "--root={RUN_DIR};{RUN_DIR}\\x",
                                               "\u00e9\U0001F600"]))
write("entry_config", "stray_brace", entry_config(["exe", "{TEMP}"]))
write("entry_config", "unknown_kind", entry_config(["dll", "x"]))
write("entry_config", "unterminated", entry_config(["exe", "abc"])[:-2])

# Stored directory templates: one string with its terminator, as the
# packer writes MOLBER_RUN_DIR and MOLBER_CACHE, and what it never writes.
write("template_record", "run_dir", entry_config(["{TEMP}\\app_{PID}_{RANDOM}"]))
write("template_record", "cache_place", entry_config(["{CACHE_DIR}\\Molber\\Node.js (tsc)"]))
write("template_record", "two_strings", entry_config(["{TEMP}\\a", "b"]))
write("template_record", "empty", entry_config([""]))
write("template_record", "odd", entry_config(["{HOME}\\x"]) + b"\0")


def cache_record(files, key=b"0123456789abcdef", product="tool", version=2):
    body = b"MOLBERCR" + struct.pack("<I", version) + key
    if version >= 2:
        body += struct.pack("<H", len(product)) + product.encode("utf-16-le")
    body += struct.pack("<I", len(files))
    for path, size in files:
        units = path.encode("utf-16-le")
        body += struct.pack("<QH", size, len(units) // 2) + units
    return body


def listing(items):
    out = b""
    for path, directory, size in items:
        units = path.encode("utf-16-le")
        out += struct.pack("<BH", 1 if directory else 0, len(units) // 2) + units + struct.pack("<Q", size)
    return out


def cache_input(record, items):
    return struct.pack("<H", len(record)) + record + listing(items)


CACHE_FILES = [("app.dll", 1000), ("lib\\a.py", 10), ("lib\\sub\\b.py", 0)]
CACHE_LISTING = [("app.dll", False, 1000), ("lib", True, 0), ("lib\\a.py", False, 10), ("lib\\sub", True, 0),
                 ("lib\\sub\\b.py", False, 0)]
write("cache_record", "whole", cache_input(cache_record(CACHE_FILES), CACHE_LISTING))
write("cache_record", "truncated_file", cache_input(cache_record(CACHE_FILES), CACHE_LISTING[:4] + [("lib\\sub\\b.py", False, 3)]))
write("cache_record", "folder_for_file", cache_input(cache_record(CACHE_FILES), [("app.dll", True, 0)] + CACHE_LISTING[1:]))
write("cache_record", "other_key", cache_input(cache_record(CACHE_FILES, b"fedcba9876543210"), CACHE_LISTING))
write("cache_record", "cut_record", cache_input(cache_record(CACHE_FILES)[:-3], CACHE_LISTING))
write("cache_record", "before_products", cache_input(cache_record(CACHE_FILES, version=1), CACHE_LISTING))
write("cache_record", "other_product", cache_input(cache_record(CACHE_FILES, product="Tool"), CACHE_LISTING))
write("cache_record", "under_way", cache_input(cache_record([]), []))
write("cache_record", "file_and_folder", cache_input(cache_record([("lib", 1), ("lib\\a.py", 2)]), []))
