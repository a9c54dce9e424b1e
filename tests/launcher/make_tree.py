#!/usr/bin/env python3
"""Writes COUNT files of SIZE bytes (deterministic content) in folders of 100 below DIR."""
import os
import sys

root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    folder = os.path.join(root, "part%02d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    seed = (i * 2654435761) & 0xFFFFFFFF
    block = seed.to_bytes(4, "little") * (size // 4 + 1)
    with open(os.path.join(folder, "file%04d.bin" % i), "wb") as f:
        f.write(block[:size])
