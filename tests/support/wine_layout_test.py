"""scripts/wine-bin/wine: the process it starts, and a process that one
starts in turn, have their heap right after Wine's loader, not at a random
place that can cover 0x7ffe0000, where Wine maps the shared user data.
Skipped (77) where the kernel's address randomization cannot be turned off."""
import argparse
import os
import subprocess
import sys
import time

from script_checks import check, finish

# The variable the inner cmd.exe waits to read, named after this test's own
# process so that runs beside it in other trees are not taken for it.
MARKER = f"molber_layout_{os.getpid()}"
SHARED_USER_DATA = 0x7FFE0000


def probes():
    """The unix processes of the two cmd.exe, by their command lines: the
    outer one's holds the inner command, the inner one's is split into words."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if any(MARKER.encode() in w for w in words):
            found["inner" if MARKER.encode() + b"=" in words else "outer"] = pid
    return found


def heap_and_loader(pid):
    """The [heap] mapping's range and the end of the last mapping of the
    process's own executable (the loader)."""
    exe = os.path.realpath(f"/proc/{pid}/exe")
    heap, loader_end = None, None
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if fields[-1] == "[heap]":
                heap = (start, end)
            elif fields[-1] == exe:
                loader_end = end
    return heap, loader_end


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    args = parser.parse_args()
    if subprocess.run(["setarch", "-R", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("the address randomization cannot be turned off here: nothing to check")
        return 77
    proc = subprocess.Popen([args.wine, "cmd.exe", "/c", f"cmd.exe /c set /p {MARKER}="], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        found = probes()
        while len(found) < 2 and time.time() < deadline and proc.poll() is None:
            time.sleep(0.05)
            found = probes()
        check(len(found) == 2, f"the two cmd.exe waiting on stdin: found {found}")
        for role, pid in sorted(found.items()):
            heap, loader_end = heap_and_loader(pid)
            shown = f"{role} process: heap {heap and [hex(x) for x in heap]}"
            if check(heap is not None and heap[0] == loader_end and heap[1] <= SHARED_USER_DATA,
                     f"{shown}, the loader ends at {loader_end and hex(loader_end)}"):
                print(f"{shown}, right after the loader")
    finally:
        proc.communicate(b"\n", timeout=60)
    return finish("wine_layout_test")


if __name__ == "__main__":
    sys.exit(main())
