#!/usr/bin/env python3
"""Writes an entry configuration as a packed image stores it: UTF-16LE
strings, each with a zero unit after it; the kind first, then the fixed
arguments. Usage: make_entry_config.py OUT KIND [ARG...]; an ARG of two
single quotes ('') stands for an empty one, which CMake would drop."""
import sys

out, strings = sys.argv[1], ["" if s == "''" else s for s in sys.argv[2:]]
with open(out, "wb") as f:
    for s in strings:
        f.write(s.encode("utf-16-le") + b"\0\0")
