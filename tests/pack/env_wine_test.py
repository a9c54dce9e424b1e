#!/usr/bin/env python3
"""--env under Wine: the settings reach the application of either kind of
entry (the library's child and a program), {RUN_DIR} expanded to the run
directory (a per-run one, and the cached mode's), each in place of a value
the user's environment had, and a variable that is not stored stays the
user's."""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import check, finish, run  # noqa: E402

SETTINGS = ["PROBE_A=one two", "PROBE_DIR={RUN_DIR}\\sub", "PROBE_TWICE={RUN_DIR};{RUN_DIR}"]


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def report(exe, env):
    done = subprocess.run(["wine", exe, "--env", "PROBE_A", "--env", "PROBE_DIR", "--env", "PROBE_TWICE", "--env",
                           "PROBE_USER"], capture_output=True, text=True, errors="replace", env=env,
                          stdin=subprocess.DEVNULL, timeout=120)
    lines = {}
    for line in done.stdout.splitlines():
        key, _, value = line.partition("=")
        if key == "env":
            name, _, value = value.partition("=")
            key = "env " + name
        lines[key] = value
    return done.returncode, lines, done.stdout + done.stderr


def main():
    parser = argparse.ArgumentParser()
    for name in ("pack", "stub", "app", "dep", "program", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    env = dict(os.environ, PROBE_A="the user's", PROBE_USER="kept")
    cache = os.path.join(args.work, "cache")
    cases = [
        ("library", ["--app", args.app, "--add", args.dep]),
        ("program", ["--exe", args.program, "--add", args.dep]),
        ("library, cached", ["--app", args.app, "--add", args.dep, "--cache", "--run-dir", winpath(cache)]),
    ]
    for label, entry in cases:
        out = os.path.join(args.work, label.replace(", ", "-") + ".exe")
        settings = [part for setting in SETTINGS for part in ("--env", setting)]
        packed = run([args.pack, "build", *entry, *settings, "--stub", args.stub, "--quiet", "-o", out])
        if not check(packed.returncode == 0, f"{label}: pack: {packed.stderr}"):
            continue
        status, lines, text = report(out, env)
        run_dir = lines.get("library", "").rsplit("\\", 1)[0]
        check(status == 0 and run_dir != "", f"{label}: the run: {status} {text[-600:]!r}")
        check(lines.get("env PROBE_A") == "one two", f"{label}: PROBE_A: {lines.get('env PROBE_A')!r}")
        check(lines.get("env PROBE_DIR") == run_dir + "\\sub", f"{label}: PROBE_DIR {lines.get('env PROBE_DIR')!r}, "
              f"run directory {run_dir!r}")
        check(lines.get("env PROBE_TWICE") == run_dir + ";" + run_dir, f"{label}: PROBE_TWICE "
              f"{lines.get('env PROBE_TWICE')!r}")
        check(lines.get("env PROBE_USER") == "kept", f"{label}: PROBE_USER {lines.get('env PROBE_USER')!r}")
        if label.endswith("cached"):
            check(run_dir.lower().startswith(winpath(cache).lower() + "\\"), f"{label}: ran from {run_dir!r}")
        print(f"{label}: PROBE_DIR={lines.get('env PROBE_DIR')}")
    return finish("env_wine_test")


if __name__ == "__main__":
    sys.exit(main())
