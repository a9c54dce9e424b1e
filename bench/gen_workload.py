#!/usr/bin/env python3
"""Writes a benchmark workload, the same bytes for the same kind and seed.

usage: gen_workload.py KIND OUT_DIR [--seed N]
  app         about 25 MB in about 2,000 files: mostly small sources and
              data, some libraries, a few large archives
  large       4 files of 64 MB
  tiny        10,000 files of 1 KB
  files:N     N files of 1 KB (the tiny shape at another count)
  bulk:MB     one file of MB megabytes
  random:MB   one file of MB megabytes of random bytes (incompressible)

Content comes in three kinds: text (words; compresses well), binary (bytes
drawn unevenly, as in code and tables; compresses to about half) and
random (compressed already; does not compress).
"""
import argparse
import os
import random

MB = 1 << 20

# Uneven bytes: most random values fold onto a few, as in machine code.
_BINARY_TABLE = bytes(
    (0 if v < 96 else 0xFF if v < 112 else 0x48 + (v % 8) if v < 160 else v) for v in range(256))


class Content:
    def __init__(self, rng):
        self.rng = rng
        self.words = ["".join(rng.choice("etaoinshrdlucmfwypvbgkqjxz_") for _ in range(rng.randint(2, 10)))
                      for _ in range(3000)]

    def text(self, size):
        out = []
        total = 0
        while total < size:
            line = " ".join(self.rng.choices(self.words, k=self.rng.randint(3, 14))) + "\n"
            out.append(line)
            total += len(line)
        return "".join(out).encode()[:size]

    def binary(self, size):
        return self.rng.randbytes(size).translate(_BINARY_TABLE)

    def random(self, size):
        return self.rng.randbytes(size)

    def mixed(self, size):
        """Blocks of 64 KiB of each kind, as in a large library or archive."""
        parts = []
        left = size
        while left > 0:
            n = min(left, 65536)
            kind = self.rng.random()
            parts.append(self.binary(n) if kind < 0.5 else self.random(n) if kind < 0.8 else self.text(n))
            left -= n
        return b"".join(parts)


def write(root, relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def gen_app(root, rng, content):
    """About 2,000 files and 25 MB, shaped like an interpreter's library."""
    packages = ["pkg%02d" % i for i in range(40)]
    total = 0
    for i in range(1990):
        package = rng.choice(packages)
        sub = "sub%d" % rng.randint(0, 4)
        roll = rng.random()
        if roll < 0.55:
            name, data = "mod%04d.py" % i, content.text(int(rng.lognormvariate(8.3, 1.0)))
        elif roll < 0.85:
            name, data = "mod%04d.pyc" % i, content.binary(int(rng.lognormvariate(8.0, 1.0)))
        elif roll < 0.97:
            name, data = "data%04d.bin" % i, content.random(int(rng.lognormvariate(7.5, 1.2)))
        else:
            name, data = "ext%04d.pyd" % i, content.mixed(int(rng.lognormvariate(12.0, 0.8)))
        write(root, os.path.join("lib", package, sub, name), data)
        total += len(data)
    # A few large libraries fill up to about 25 MB.
    i = 0
    while total < 25 * MB:
        size = min(25 * MB - total, rng.randint(1 * MB, 4 * MB))
        write(root, "lib%02d.dll" % i, content.mixed(size))
        total += size
        i += 1


def gen_files(root, rng, content, count):
    for i in range(count):
        write(root, os.path.join("d%03d" % (i // 100), "f%05d.dat" % i), content.binary(1024))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind")
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random("%s/%d" % (args.kind, args.seed))
    content = Content(rng)
    os.makedirs(args.out, exist_ok=True)
    kind, _, value = args.kind.partition(":")
    if kind == "app":
        gen_app(args.out, rng, content)
    elif kind == "large":
        for i in range(4):
            write(args.out, "large%d.bin" % i, content.mixed(64 * MB))
    elif kind == "tiny":
        gen_files(args.out, rng, content, 10000)
    elif kind == "files":
        gen_files(args.out, rng, content, int(value))
    elif kind == "bulk":
        write(args.out, "bulk.bin", content.mixed(int(value) * MB))
    elif kind == "random":
        write(args.out, "random.bin", content.random(int(value) * MB))
    else:
        parser.error("unknown kind " + args.kind)


if __name__ == "__main__":
    main()
