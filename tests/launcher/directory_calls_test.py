#!/usr/bin/env python3
"""The directory walk as the system sees it: Wine's relay trace lists every
CreateDirectoryW call of an unpacking. For the sizes fixture (one entry two
levels deep, a\\b\\deep.bin, after the target directory exists) the calls
inside the target directory must be exactly: a\\b (fails), a, a\\b; the
target directory itself is made through the handle that pins it, never by
CreateDirectoryW, and no other entry costs a call.
Since no walk leaves the target directory, the profile folder is never
asked for, and the shell's library is never loaded.
"""
import os
import re
import subprocess
import sys
import tempfile


def main():
    fixtures = sys.argv[1]
    env = dict(os.environ, WINEDEBUG="+relay")
    with tempfile.TemporaryFile() as trace:
        subprocess.run(["wine", os.path.join(fixtures, "sizes.exe")], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=trace, timeout=240, check=True)
        trace.seek(0)
        pattern = re.compile(rb'Call KERNEL32\.CreateDirectoryW\([0-9a-f]+ L"([^"]*onefile_[^"]*)"')
        lines = trace.readlines()
        calls = [m.group(1).decode().replace("\\\\", "\\") for m in map(pattern.search, lines) if m]
        shell = [line for line in lines if b"shell32" in line.lower()]
    if not calls:
        print("FAIL no CreateDirectoryW call for the target directory was traced")
        return 1
    # The onefile_ level of the first call.
    target = re.match(r"(.*\\onefile_[^\\]*)", calls[0]).group(1)
    inside = [c[len(target):] for c in calls]
    expected = ["\\a\\b", "\\a", "\\a\\b"]
    print("target:", target)
    print("calls inside it:", inside)
    if target in calls or inside != expected:
        print("FAIL expected", expected)
        return 1
    if shell:
        print("FAIL the shell's library was used:", shell[0][:200])
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
