#!/usr/bin/env python3
"""The launcher stub's bytes by part, from the linker map the build writes
beside it (molber-launcher.exe.map): the launcher's own code, the zstd
decoder, the C runtime's objects, the import tables, the resources, what the
linker makes (base relocations, the constructor lists' ends). With the
stripped executable given too, the rest of its size (headers and the padding
of each section to the file alignment) is the last row.

    bench/stub_parts.py build/windows/launcher/molber-launcher.exe.map \\
        dist/share/molber/molber-launcher.exe
"""
import argparse
import collections
import os
import re

# The sections that take room in the file; debugging sections go with the
# strip, .bss takes none.
FILE_SECTIONS = (".text", ".data", ".rdata", ".molstub", ".pdata", ".xdata", ".idata", ".CRT", ".tls", ".rsrc",
                 ".reloc")
OWN_LIBRARIES = ("launcher", "common", "templates", "paths", "payload", "image_config")


def part_of(output_section, origin):
    """The part an input section of ORIGIN (the map's file column) is of."""
    if output_section == ".rsrc" or origin.endswith(".res"):
        return "resources"
    if output_section == ".idata":
        return "import tables"
    if origin.startswith("LONG") or origin == "dll stuff":
        return "made by the linker"
    name = origin.replace("\\", "/")
    if "libzstd_decoder.a" in name:
        return "zstd decoder"
    if "/x86_64-w64-mingw32/" in name or "/gcc/" in name:
        return "C runtime"
    first = name.split("/")[0]
    if first in OWN_LIBRARIES or first == "resources":
        return "launcher code"
    return "other"


def parts(map_path):
    """{part: {output section: bytes}} over the sections that the file holds."""
    sizes = collections.defaultdict(lambda: collections.defaultdict(int))
    output = None
    pending = None
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^(\.\S+)(\s|$)", line)
            if m:
                output = m.group(1) if m.group(1) in FILE_SECTIONS else None
                continue
            # An input section whose name is too long for its column puts
            # its address, size and file on the next line.
            m = re.match(r"^ (\S+)\s*$", line)
            if m:
                pending = m.group(1)
                continue
            m = re.match(r"^ (\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m and output is not None and (m.group(1) or pending):
                size = int(m.group(2), 16)
                if size:
                    sizes[part_of(output, m.group(3).strip())][output] += size
            pending = None
    return sizes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("map")
    parser.add_argument("exe", nargs="?", help="the stripped stub, for the headers' and padding's row")
    args = parser.parse_args()
    found = parts(args.map)
    order = ["launcher code", "zstd decoder", "C runtime", "import tables", "resources", "made by the linker", "other"]
    total = 0
    print("| part | bytes | by section |")
    print("|---|---|---|")
    for part in order:
        if part not in found:
            continue
        bytes_ = sum(found[part].values())
        total += bytes_
        by_section = ", ".join("%s %s" % (s, format(n, ",")) for s, n in
                               sorted(found[part].items(), key=lambda item: -item[1]))
        print("| %s | %s | %s |" % (part, format(bytes_, ","), by_section))
    if args.exe:
        size = os.path.getsize(args.exe)
        print("| headers and section padding | %s | |" % format(size - total, ","))
        print("| **file** | **%s** | |" % format(size, ","))


if __name__ == "__main__":
    main()
