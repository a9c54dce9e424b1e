#!/usr/bin/env python3
"""The directory that is checked is the directory that is run from.

A run's directory is swapped for another tree of the same names: in the
per-run mode after the parent made the directory and unpacked into it, while
the launcher's hold point keeps the parent from starting the child; in the
cached mode once the check has read the cache's
record, while it walks the tree, before the warm run (one process) loads
the library. The swap is made
from the unix side, which Wine's sharing rules do not reach, so the pin
(the directory held open without delete sharing) cannot stop it here as it
does on Windows: the comparison of the directory that the path names with
the one the parent made or checked must. The other tree's library is the probe's
plugin, which has no run_code: a run that loads from it says so.

A rename from the Windows side, which the pin does stop, is tried on a
cached run's directory while its application runs.
"""
import argparse
import ctypes
import os
import struct
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

REFUSED = "Error, the run directory is not the one the parent made."
FAKE_LOADED = "Error, DLL entry point not found."
KEY = re.compile(r"^[0-9a-f]{16}$")
ROUNDS = 6

failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def winpath(path):
    return "Z:" + path.replace("/", "\\")


class HoldSwapper(threading.Thread):
    """Once the run's parent, held where it has made and filled the run
    directory and not yet started the child, has made the held file,
    renames the directory that find() names away and the fake tree in its
    place, then lets the parent go on."""

    def __init__(self, hold, find, fake):
        super().__init__(daemon=True)
        self.hold, self.find, self.fake = hold, find, fake
        self.proc = self.swapped = None

    def run(self):
        deadline = time.time() + 60
        while not os.path.exists(self.hold + ".held") and self.proc.poll() is None and time.time() < deadline:
            time.sleep(0.005)
        target = self.find() if os.path.exists(self.hold + ".held") else None
        if target is not None:
            try:
                os.rename(target, target + ".away")
                os.rename(self.fake, target)
                self.swapped = target
            except OSError:
                pass
        open(self.hold, "w").close()


class RecordSwapper(threading.Thread):
    """Once the cache's record has been read (closed after a read, as
    inotify reports it), renames the cache directory away and the fake tree
    in its place."""

    IN_CLOSE_NOWRITE = 0x10

    def __init__(self, key, fake):
        super().__init__(daemon=True)
        self.key, self.fake = key, fake
        self.swapped = None
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init()
        self.libc.inotify_add_watch(self.fd, os.path.join(key, ".molber-cache").encode(), self.IN_CLOSE_NOWRITE)

    def run(self):
        data = os.read(self.fd, 4096)
        if len(data) >= 16 and struct.unpack_from("iIII", data)[1] & self.IN_CLOSE_NOWRITE:
            try:
                os.rename(self.key, self.key + ".away")
                os.rename(self.fake, self.key)
                self.swapped = self.key
            except OSError:
                pass
        os.close(self.fd)


def start(exe, args=(), env=None):
    return subprocess.Popen(["wine", winpath(exe), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env)


def run(exe, args=()):
    proc = start(exe, args)
    out, _ = proc.communicate(timeout=120)
    return proc.returncode, out.decode(errors="replace")


def fake_tree(scratch, name, plugin, names):
    """A tree of the given names whose application library is the plugin."""
    fake = os.path.join(scratch, name)
    os.makedirs(fake)
    for rel in names:
        dest = os.path.join(fake, rel)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(plugin, dest)
    return fake


def swapped_runs(tag, exe, make_swapper, make_fake, make_env=lambda i: None, every=False):
    """ROUNDS runs of exe, each swapped at the moment its swapper waits for:
    every one of them when EVERY (the run is held for the swap), else at
    least one."""
    refused = 0
    for i in range(ROUNDS):
        fake = make_fake(i)
        # Made before the run starts, so that it sees the run from its start.
        swapper = make_swapper(fake, i)
        proc = swapper.proc = start(exe, env=make_env(i))
        swapper.start()
        out, _ = proc.communicate(timeout=120)
        code, out = proc.returncode, out.decode(errors="replace")
        swapper.join(10)
        check("%s %d: the swapped tree's library is never loaded" % (tag, i), FAKE_LOADED not in out, out[-300:])
        if swapper.swapped is not None:
            check("%s %d: a swapped run stops with the message" % (tag, i), code != 0 and REFUSED in out,
                  "exit %r: %s" % (code, out[-300:]))
            refused += 1
            shutil.rmtree(swapper.swapped, ignore_errors=True)
            if os.path.isdir(swapper.swapped + ".away"):
                os.rename(swapper.swapped + ".away", swapper.swapped)
        shutil.rmtree(fake, ignore_errors=True)
    check(tag + ": the swap came before the library was loaded", refused == ROUNDS if every else refused > 0,
          "%d of %d rounds were swapped in time" % (refused, ROUNDS))


def per_run_case(fixtures, scratch, plugin):
    folder = os.path.join(scratch, "per-run")
    os.makedirs(folder)
    exe = os.path.join(folder, "pinned_per_run.exe")
    shutil.copy(os.path.join(fixtures, "program_dir.exe"), exe)

    def run_directories():
        return {n for n in os.listdir(folder) if n.startswith("pd_") and not n.endswith(".away")}

    def swapper(fake, i):
        # The directories that earlier rounds left, which this run sweeps
        # once its child starts, are not this run's.
        before = run_directories()

        def find():
            names = run_directories() - before
            return os.path.join(folder, names.pop()) if len(names) == 1 else None

        return HoldSwapper(hold(i), find, fake)

    def hold(i):
        return os.path.join(scratch, "per-run-%d.hold" % i)

    def env(i):
        return dict(os.environ, MOLBER_LAUNCHER_DEBUG="1", MOLBER_LAUNCHER_HOLD=winpath(hold(i)))

    swapped_runs("per-run", exe, swapper,
                 lambda i: fake_tree(scratch, "fake-per-run-%d" % i, plugin, ["probe_app.dll", "probe_dep.dll"]), env,
                 every=True)


def cache_key_directory(folder):
    for root, dirs, _ in os.walk(folder):
        for name in dirs:
            if KEY.match(name):
                return os.path.join(root, name)
    return None


def tree_names(directory):
    names = []
    for root, _, files in os.walk(directory):
        for name in files:
            names.append(os.path.relpath(os.path.join(root, name), directory))
    return names


def windows_rename(source, dest):
    """MoveFileExW through a Wine process: True when the rename was made."""
    code = subprocess.run(["wine", "cmd", "/c", "move", winpath(source), winpath(dest)], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60).returncode
    return code == 0 and os.path.isdir(dest)


def cached_case(fixtures, scratch, plugin):
    folder = os.path.join(scratch, "cached")
    os.makedirs(folder)
    exe = os.path.join(folder, "pinned_cached.exe")
    shutil.copy(os.path.join(fixtures, "cache_beside.exe"), exe)
    code, out = run(exe)
    key = cache_key_directory(folder)
    check("cached: the first run populates the cache", code == 0 and key is not None, out[-300:])
    if key is None:
        return
    names = [n for n in tree_names(key) if n != ".molber-cache"]

    def make_fake(i):
        fake = fake_tree(scratch, "fake-cached-%d" % i, plugin, [])
        shutil.copytree(key, fake, dirs_exist_ok=True)
        shutil.copy(plugin, os.path.join(fake, "probe_app.dll"))
        return fake

    swapped_runs("cached", exe, lambda fake, i: RecordSwapper(key, fake), make_fake)
    check("cached: the cache is in place after the swaps", os.path.isdir(key) and
          sorted(n for n in tree_names(key) if n != ".molber-cache") == sorted(names))

    ready = os.path.join(scratch, "cached.ready")
    go = os.path.join(scratch, "cached.go")
    proc = subprocess.Popen(["wine", winpath(exe), "--ready", winpath(ready), "--wait-for", winpath(go)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    while not os.path.exists(ready) and time.time() < deadline:
        time.sleep(0.01)
    check("cached: the held run's application runs", os.path.exists(ready))
    moved = windows_rename(key, key + ".moved")
    check("cached: a run's cache cannot be renamed while the run holds it", not moved)
    if moved:
        windows_rename(key + ".moved", key)
    open(go, "w").close()
    proc.wait(120)
    moved = windows_rename(key, key + ".moved")
    check("cached: the rename works once no run holds it", moved)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--plugin", required=True)
    args = parser.parse_args()
    args.fixtures = os.path.abspath(args.fixtures)
    args.plugin = os.path.abspath(args.plugin)
    base = os.path.join(os.path.dirname(args.fixtures), "scratch")
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="pin-", dir=base)
    try:
        per_run_case(args.fixtures, scratch, args.plugin)
        cached_case(args.fixtures, scratch, args.plugin)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
