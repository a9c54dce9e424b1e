#!/usr/bin/env python3
"""What finding {CACHE_DIR} costs a cached run: LOCALAPPDATA taken as it
stands against the shell's folder call, which loads shell32 (and with it
user32, gdi32 and more) into the parent. Whole runs of a cached no-op
application, second runs, interleaved; the shell's path is forced by a
LOCALAPPDATA that names no folder.

usage: cache_dir.py --bin WINDOWS_BUILD --pack MOLBER_PACK --stub STUB --work DIR [--rounds N]
Needs WINEPREFIX set and a wineserver running.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WINE = os.path.join(HERE, "..", "scripts", "wine-bin", "wine")


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    for name in ("bin", "pack", "stub", "work"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--rounds", type=int, default=21)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    exe = os.path.join(args.work, "cache-dir-cost.exe")
    subprocess.run([args.pack, "build", "--quiet", "--app", os.path.join(args.bin, "bench", "bench_app.dll"),
                    "--stub", args.stub, "--cache", "-o", exe], check=True)
    spawn = os.path.join(args.bin, "tests", "support", "molber-spawn.exe")
    exit_file = win_path(os.path.join(args.work, "cache-dir-cost.exit"))

    def run(env):
        settings = [part for setting in env for part in ("--env", setting)]
        start = time.time()
        subprocess.run([WINE, spawn, *settings, "--exit-file", exit_file, "--", win_path(exe)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return time.time() - start

    run([])
    variable, shell = [], []
    for _ in range(args.rounds):
        variable.append(run([]))
        shell.append(run(["LOCALAPPDATA=" + win_path(os.path.join(args.work, "no-such-folder"))]))
    for place in glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData", "Local",
                                        "Molber", "cache-dir-cost")):
        shutil.rmtree(place, ignore_errors=True)
    a, b = statistics.median(variable), statistics.median(shell)
    print("finding {CACHE_DIR}, second runs of a cached no-op app: LOCALAPPDATA %.1f ms, the shell's call %.1f ms, "
          "%+.1f ms (medians of %d, whole runs started through molber-spawn)" % (a * 1000, b * 1000, (b - a) * 1000,
                                                                               args.rounds))


if __name__ == "__main__":
    main()
