#!/usr/bin/env python3
"""Writes a zip of a folder that depends only on the files' bytes and
names: entries sorted, every time the given one, fixed attributes."""
import os
import sys
import time
import zipfile


def main():
    source, top, out, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    # Zip times are local and start in 1980; the epoch is written as UTC.
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    names = []
    for root, dirs, files in os.walk(source):
        dirs.sort()
        for name in files:
            names.append(os.path.relpath(os.path.join(root, name), source))
    with zipfile.ZipFile(out, "w") as archive:
        for name in sorted(names, key=lambda n: n.replace(os.sep, "/")):
            info = zipfile.ZipInfo(top + "/" + name.replace(os.sep, "/"), stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS attributes, as Windows' own zips
            info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE
            with open(os.path.join(source, name), "rb") as f:
                archive.writestr(info, f.read(), compresslevel=9)


if __name__ == "__main__":
    main()
