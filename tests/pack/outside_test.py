#!/usr/bin/env python3
"""Builds tests/pack/outside against the installed package with the mingw
toolchain file, then runs the packed results under Wine: an application
library of its own (console and WINDOWED), an existing program through
the installed main_adapter.h, and the same program packed as it is (EXE)
with a fixed argument (ARGS)."""
import argparse
import os
import shutil
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    for name in ("source", "prefix", "toolchain", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.prefix, "lib", "cmake", "Molber", "MolberConfig.cmake")):
        print(f"outside_test: no package installed in {args.prefix} (run cmake --install first)")
        return 1
    shutil.rmtree(args.work, ignore_errors=True)
    configure = subprocess.run(["cmake", "-S", args.source, "-B", args.work, "-G", "Ninja",
                                "-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain, "-DCMAKE_PREFIX_PATH=" + args.prefix],
                               capture_output=True, text=True)
    if configure.returncode != 0:
        print("outside_test: configure failed:\n" + configure.stdout[-2000:] + configure.stderr[-2000:])
        return 1
    build = subprocess.run(["cmake", "--build", args.work], capture_output=True, text=True)
    if build.returncode != 0:
        print("outside_test: build failed:\n" + build.stdout[-2000:] + build.stderr[-2000:])
        return 1
    tool = os.path.join(args.work, "outside_tool_packed.exe")
    tool_exe = os.path.join(args.work, "outside_tool_exe.exe")
    failures = 0
    for name, subsystem in (("outside", 3), ("outside_windowed", 2)):
        exe = os.path.join(args.work, name + ".exe")
        with open(exe, "rb") as f:
            data = f.read()
        opt = int.from_bytes(data[0x3C:0x40], "little") + 24
        if int.from_bytes(data[opt + 68:opt + 70], "little") != subsystem:
            print(f"outside_test: {name}: not subsystem {subsystem}")
            failures += 1
    exe = os.path.join(args.work, "outside.exe")
    windowed = os.path.join(args.work, "outside_windowed.exe")
    cached = os.path.join(args.work, "outside_cached.exe")
    # The tool's argument in the ANSI code page (1252 here): é is one byte,
    # and ✓, outside it, becomes '?'.
    for program, argv, wanted in ((exe, [], 0), (exe, ["--exit", "7"], 7), (windowed, [], 0),
                                  (windowed, ["--exit", "7"], 7), (cached, [], 0), (cached, ["--exit", "7"], 7),
                                  (tool, [], 100), (tool, ["é✓"], 2), (tool_exe, [], 9), (tool_exe, ["é✓"], 9)):
        ran = subprocess.run(["wine", program, *argv], capture_output=True, text=True, timeout=120,
                             stdin=subprocess.DEVNULL)
        if ran.returncode != wanted:
            print(f"outside_test: {os.path.basename(program)} {argv}: exit {ran.returncode}, wanted {wanted}: {ran.stdout[-300:]!r}")
            failures += 1
    # The identity keywords reached the packer.
    info = subprocess.run([os.path.join(args.prefix, "bin", "molber-pack"), "info", exe], capture_output=True,
                          text=True)
    for wanted in ("ProductName: Outside Tool", "version: file 1.2.3.4", "DPI awareness PerMonitorV2",
                   "run directory: {TEMP}\\outside_{PID}_{RANDOM}\n", "environment: OUTSIDE_MODE=library\n"):
        if wanted not in info.stdout:
            print(f"outside_test: info lacks {wanted!r}: {info.stdout!r} {info.stderr!r}")
            failures += 1
    info = subprocess.run([os.path.join(args.prefix, "bin", "molber-pack"), "info", cached], capture_output=True,
                          text=True)
    if "run directory: {TEMP}\\outside-cache\\<key> (cached" not in info.stdout:
        print(f"outside_test: CACHE did not reach the packer: {info.stdout!r} {info.stderr!r}")
        failures += 1
    info = subprocess.run([os.path.join(args.prefix, "bin", "molber-pack"), "info",
                           os.path.join(args.work, "outside_named.exe")], capture_output=True, text=True)
    if "run directory: {CACHE_DIR}\\Molber\\Outside Tool\\<key> (cached" not in info.stdout:
        print(f"outside_test: CACHE_NAME did not reach the packer: {info.stdout!r} {info.stderr!r}")
        failures += 1
    info = subprocess.run([os.path.join(args.prefix, "bin", "molber-pack"), "info", tool_exe], capture_output=True,
                          text=True)
    if ("entry: program outside_tool.exe\nfixed argument: fixed one\n" not in info.stdout
            or "environment: OUTSIDE_HOME={RUN_DIR}\\etc\nenvironment: OUTSIDE_MODE=packed\n" not in info.stdout):
        print(f"outside_test: info of the EXE entry: {info.stdout!r} {info.stderr!r}")
        failures += 1
    print("outside_test: all checks passed" if failures == 0 else f"outside_test: {failures} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
