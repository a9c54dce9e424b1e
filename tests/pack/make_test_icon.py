#!/usr/bin/env python3
"""Writes an .ico file of square images for the identity tests.

Usage: make_test_icon.py OUT SIZE...; a size written as 256p (or any Np) is
stored as PNG, the others as 32-bit bitmaps with their masks. Each image is
one flat colour that depends on its size."""
import struct
import sys
import zlib


def bitmap(side):
    colour = bytes((side * 3 % 256, side * 5 % 256, side * 7 % 256, 255)) * (side * side)
    mask = b"\0" * ((side + 31) // 32 * 4 * side)
    return struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 32, 0, 0, 0, 0, 0, 0) + colour + mask


def png(side):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((side % 256, 90, 160, 255)) * side for _ in range(side))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def icon(sizes):
    images = [png(int(s[:-1])) if s.endswith("p") else bitmap(int(s)) for s in sizes]
    at = 6 + 16 * len(images)
    out = struct.pack("<HHH", 0, 1, len(images))
    for s, data in zip(sizes, images):
        side = int(s.rstrip("p"))
        out += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(data), at)
        at += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(icon(sys.argv[2:]))
