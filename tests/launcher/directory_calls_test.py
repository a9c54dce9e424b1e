#!/usr/bin/env python3
"""The directory walk as the system sees it: Wine's file trace lists every
NtCreateFile call of an unpacking with its name and the directory handle it
is relative to. For the sizes fixture (entries at the top, then one two
levels deep, a\\b\\deep.bin, then one at the top again) the parent makes the
target directory by its path, through the call that pins it, and nothing
inside it by a path: the entries at the top are made relative to the target
directory's handle, a relative to it, b relative to a's handle and deep.bin
relative to b's, each level opened once, and the last entry relative to the
target directory again. Since no walk leaves the target directory, the
profile folder is never asked for, and the shell's library is never loaded.
"""
import os
import re
import subprocess
import sys
import tempfile

CALL = re.compile(rb'^([0-9a-f]+):trace:file:NtCreateFile .*?access=([0-9a-f]+) name=L"((?:[^"\\]|\\.)*)" '
                  rb'.*?root=(\S+) .*?sharing=([0-9a-f]+) disp=(\d+) options=([0-9a-f]+)')
# FILE_CREATE, FILE_OPEN_IF; FILE_DIRECTORY_FILE; the pin's access
# (FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE)
# and sharing (read and write, not delete).
CREATE, OPEN_IF, DIRECTORY = 2, 3, 0x1
PIN_ACCESS, PIN_SHARING = 0x120081, 0x3


def main():
    fixtures = sys.argv[1]
    env = dict(os.environ, WINEDEBUG="+file,+loaddll")
    with tempfile.TemporaryFile() as trace:
        subprocess.run(["wine", os.path.join(fixtures, "sizes.exe")], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=trace, timeout=240, check=True)
        trace.seek(0)
        lines = trace.readlines()
    # (thread, name, root, disposition, options, access, sharing)
    calls = [(m.group(1), m.group(3).decode().replace("\\\\", "\\"), m.group(4).decode(), int(m.group(6)),
              int(m.group(7), 16), int(m.group(2), 16), int(m.group(5), 16)) for m in map(CALL.search, lines) if m]
    shell = [line for line in lines if b"loaddll" in line and b"shell32" in line.lower()]
    made = [c for c in calls if re.search(r"\\onefile_[^\\]*$", c[1]) and c[3] == CREATE]
    if not made:
        print("FAIL no call that made the target directory was traced")
        return 1
    thread, target, _, _, options, access, sharing = made[0]
    if not options & DIRECTORY or access != PIN_ACCESS or sharing != PIN_SHARING:
        print("FAIL the target directory was not made by the call that pins it:", made[0])
        return 1
    # The parent's unpacking: its thread's calls from the target's making
    # up to its next call by a path (the child's start follows). Any entry
    # made by its path, or a level made by it, would end the list early.
    start = calls.index(made[0])
    unpacking = []
    for call in calls[start + 1:]:
        if call[0] != thread:
            continue
        if call[2] == "(nil)":
            break
        unpacking.append(call)
    names = [(call[1], call[3]) for call in unpacking]
    print("target:", target)
    print("calls of the unpacking:", names)
    expected = [("probe_app.dll", CREATE), ("probe_dep.dll", CREATE), ("empty.bin", CREATE), ("exact.bin", CREATE),
                ("over.bin", CREATE), ("big.bin", CREATE), ("a", OPEN_IF), ("b", OPEN_IF), ("deep.bin", CREATE),
                ("dup.bin", CREATE)]
    if names != expected:
        print("FAIL expected", expected)
        return 1
    roots = {call[1]: call[2] for call in unpacking}
    top = roots["probe_app.dll"]
    if any(roots[name] != top for name in ("probe_dep.dll", "big.bin", "a", "dup.bin")) or \
            len({top, roots["b"], roots["deep.bin"]}) != 3:
        print("FAIL each entry relative to its own directory's handle, found", roots)
        return 1
    if shell:
        print("FAIL the shell's library was used:", shell[0][:200])
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
