#!/usr/bin/env python3
"""Faults that need a mount: TEMP on a nearly full small tmpfs, and a
read-only TEMP. Root ignores permission bits, so read-only means a
read-only mount. Without the right to mount, the test says why and exits
77, which ctest reports as skipped.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import arguments, check_step as check, steps_finish  # noqa: E402

SKIP = 77


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def mount(point, options):
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", point],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode == 0, r.stdout.strip()


def umount(point):
    subprocess.run(["umount", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_probe(args, temp, scratch):
    spawn = os.path.join(args.bin, "tests", "support", "molber-spawn.exe")
    exe = os.path.join(args.bin, "tests", "launcher", "fixtures", "probe.exe")
    exit_file = os.path.join(scratch, "exit")
    cmd = ["wine", spawn, "--env", "TEMP=" + winpath(temp), "--env", "TMP=" + winpath(temp),
           "--exit-file", winpath(exit_file), "--", winpath(exe)]
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    with open(exit_file) as f:
        code = int(f.read().strip())
    return code, r.stdout.decode(errors="replace").replace("\r\n", "\n"), \
        r.stderr.decode(errors="replace").replace("\r\n", "\n")


def fill(point, leave):
    """Fills the tmpfs until only about `leave` bytes are free."""
    st = os.statvfs(point)
    free = st.f_bavail * st.f_frsize
    with open(os.path.join(point, "filler"), "wb") as f:
        f.write(b"\0" * max(0, free - leave))


def nearly_full(args, scratch):
    point = os.path.join(scratch, "full")
    os.mkdir(point)
    ok, why = mount(point, "size=2m")
    if not ok:
        return why
    try:
        # Room for the target directory, not for the 790 KB application library.
        fill(point, 64 * 1024)
        code, out, err = run_probe(args, point, scratch)
        check("full TEMP: status 2", code == 2, "status %d, out %r" % (code, out[:200]))
        check("full TEMP: the message with the system's text",
              err.startswith("Error, couldn't unpack file to target path. ([Error 112] ") and err.endswith(")\n"),
              repr(err[:300]))
        check("full TEMP: the application did not run", "dep=" not in out)
        left = [n for n in os.listdir(point) if n != "filler"]
        print("     full TEMP left behind: %r (a fatal end removes nothing)" % left)
    finally:
        umount(point)
    return None


def read_only(args, scratch):
    point = os.path.join(scratch, "ro")
    os.mkdir(point)
    ok, why = mount(point, "ro,size=1m")
    if not ok:
        return why
    try:
        code, out, err = run_probe(args, point, scratch)
        check("read-only TEMP: status 2", code == 2, "status %d" % code)
        start = "Error, couldn't create target directory '" + winpath(point) + "\\onefile_"
        check("read-only TEMP: the directory's message", err.startswith(start) and "'. ([Error " in err,
              repr(err[:300]))
        check("read-only TEMP: nothing made", os.listdir(point) == [])
    finally:
        umount(point)
    return None


def main():
    args = arguments("bin")
    if os.geteuid() != 0:
        print("skipped: mounting a tmpfs needs root")
        return SKIP
    base = os.path.join(args.bin, "scratch")
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="mounts-", dir=base)
    try:
        skipped = [why for why in (nearly_full(args, scratch), read_only(args, scratch)) if why]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if skipped:
        print("skipped: this machine does not allow mounting a tmpfs: " + skipped[0])
        return SKIP
    return steps_finish()


if __name__ == "__main__":
    sys.exit(main())
