#!/usr/bin/env python3
"""Checks the resource directory of a PE image as objdump -p lists it.

Usage: check_pe_resources.py OBJDUMP IMAGE
The image must hold icons (type 3, seven of them), a group icon (14), a
version record (16) and a manifest (24).
"""
import re
import subprocess
import sys

EXPECTED = {3: 7, 14: 1, 16: 1, 24: 1}
LINE = re.compile(r"^[0-9a-f]+( +)(?:Entry: ID: 0x([0-9a-f]+)|Name Table: .*IDs: (\d+))")


def resource_types(listing):
    """Type id -> number of resources of that type, from the top level."""
    types = {}
    type_indent = None
    current = None
    in_resources = False
    for line in listing.splitlines():
        if line.startswith("The .rsrc Resource Directory section"):
            in_resources = True
            continue
        if not in_resources:
            continue
        m = LINE.match(line)
        if not m:
            continue
        indent = len(m.group(1))
        if m.group(2) is not None:
            if type_indent is None:
                type_indent = indent
            if indent == type_indent:
                current = int(m.group(2), 16)
        elif current is not None and indent == type_indent + 1:
            types[current] = int(m.group(3))
            current = None
    return types


def main():
    objdump, image = sys.argv[1], sys.argv[2]
    listing = subprocess.run([objdump, "-p", image], check=True, capture_output=True, text=True).stdout
    types = resource_types(listing)
    failures = [f"type {t}: expected {n} resources, found {types.get(t, 0)}"
                for t, n in EXPECTED.items() if types.get(t, 0) != n]
    for failure in failures:
        print(failure)
    print(f"resource types found: {sorted(types.items())}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
