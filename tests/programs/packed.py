"""Shared parts of the tests that pack real programs: packing with
molber-pack, runs under Wine through molber-spawn (TEMP and TMP set from the
Windows side to a fresh folder, the full 32-bit exit code), and the checks."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import check, finish  # noqa: E402,F401


def arguments(*names):
    parser = argparse.ArgumentParser()
    for name in ("pack", "stub", "spawn", "work") + names:
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    return args


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def pack(args, app, out, adds=()):
    command = [args.pack, "build", "--app", app, "--stub", args.stub, "--quiet", "-o", out]
    for add in adds:
        command += ["--add", add]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"packing {out} failed: {result.stderr}")
    return out


def pack_exe(args, exe, out, adds=(), fixed=()):
    """Packs the prebuilt program EXE as the entry, with ADDS beside it and
    FIXED arguments before the user's."""
    command = [args.pack, "build", "--exe", exe, "--stub", args.stub, "--quiet", "-o", out]
    for add in adds:
        command += ["--add", add]
    for argument in fixed:
        command += ["--arg", argument]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"packing {out} failed: {result.stderr}")
    return out


class Run:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr


def run_windows(args, exe, argv, stdin=b"", cwd=None, packed=True, env=(), files=False):
    """Runs EXE under Wine with stdin from a unix pipe and the NAME=VALUE
    settings of ENV; with files, stdin from nothing and stdout and stderr to
    files (a program that cannot write to a unix pipe under Wine writes to a
    file). For a packed EXE, checks that its TEMP is empty afterwards: the
    run directory is gone."""
    temp = tempfile.mkdtemp(dir=args.work, prefix="temp-")
    exit_file = os.path.join(temp + ".exit")
    ready_file = temp + ".spawned"
    command = ["wine", args.spawn, "--env", "TEMP=" + winpath(temp), "--env", "TMP=" + winpath(temp),
               "--exit-file", winpath(exit_file), "--ready-file", winpath(ready_file)]
    for setting in env:
        command += ["--env", setting]
    command += ["--", winpath(exe), *argv]
    try:
        if files:
            with open(temp + ".out", "wb") as out, open(temp + ".err", "wb") as err:
                code = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=cwd,
                                      timeout=120).returncode
            done = Run(None, read(temp + ".out"), read(temp + ".err"))
            done.returncode = code
        else:
            done = subprocess.run(command, input=stdin, capture_output=True, cwd=cwd, timeout=120)
    except subprocess.TimeoutExpired:
        check(False, f"timed out: {os.path.basename(exe)} {argv}")
        return Run(None, b"", b"")
    status = None
    if os.path.exists(exit_file):
        with open(exit_file) as f:
            status = int(f.read().strip())
    # The unix status of wine (8 bits, or minus a signal) tells how the
    # spawner ended when it reported nothing, and its ready file whether it
    # got as far as starting EXE (scripts/wine-failures knows one way for
    # Wine to end it before that).
    started = "started" if os.path.exists(ready_file) else "never started"
    check(status is not None, f"{os.path.basename(exe)} {argv}: no exit code reported"
                              f" (wine's status {done.returncode}, {done.stderr[-300:]!r});"
                              f" the spawner {started} the program")
    if packed:
        left = os.listdir(temp)
        check(not left, f"{os.path.basename(exe)} {argv}: TEMP not empty afterwards: {left}")
    return Run(status, done.stdout, done.stderr)


def run_native(exe, argv, stdin=b"", cwd=None):
    done = subprocess.run([exe, *argv], input=stdin, capture_output=True, cwd=cwd, timeout=60)
    return Run(done.returncode, done.stdout, done.stderr)


def crlf(data):
    """What the C runtime's text mode writes for DATA."""
    return data.replace(b"\n", b"\r\n")


def fresh_dir(args, name, files=()):
    """A new folder below the work folder holding copies of FILES."""
    path = os.path.join(args.work, name)
    os.makedirs(path)
    for file in files:
        shutil.copy(file, path)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()
