#!/usr/bin/env python3
"""The removal's cost by the number of files: trees of N files of 1 KB (100
to a folder), each packed into one or more stubs and unpacked under Wine
beside the floor (decoding, Win32 writes, DeleteFileW and RemoveDirectoryW
of the same tree), interleaved rounds, medians, each less the same
program's run on the app-only payload.

usage: removal_scaling.py --bin WINDOWS_BUILD --pack MOLBER_PACK --work DIR
                          --stub NAME=STUB [--stub NAME=STUB ...] [--files N,N,...] [--rounds N]
Needs WINEPREFIX set and a wineserver running (scripts/lib.sh's
molber_wine_start). Prints per tree the floor's figures and, per stub, the
whole run, its unpacking and its removal, with the removal per file.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure.common import Packer, Timer, Checks, generate, phase_of, quote, seconds_of, tree_figures, win_path  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--pack", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--stub", action="append", required=True, help="NAME=STUB")
    parser.add_argument("--files", default="1000,10000,50000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    args.bin, args.pack = os.path.abspath(args.bin), os.path.abspath(args.pack)
    timer = Timer(args, work)
    floor = quote(win_path(os.path.join(args.bin, "bench", "bench_floor.exe")))
    trees = [("files-%s" % n, generate(work, "files:%s" % n, 1)) for n in args.files.split(",")]
    plan, figures = [], {}
    stubs = [spec.split("=", 1) for spec in args.stub]
    for number, (name, stub) in enumerate(stubs):
        args.stub = os.path.abspath(stub)
        packer = Packer(args, work)
        for label, tree in [("apponly", None)] + trees:
            exe, payload = packer.build(name + "-" + label, tree)
            plan.append(("P:%s:%s" % (name, label), quote(win_path(exe))))
            if number == 0:
                plan.append(("F:" + label, floor + " " + quote(win_path(payload))))
                figures[label] = tree_figures(tree)[0] if tree else 0
    result = timer.runs(plan, args.rounds)
    checks = Checks()
    checks.runs(result)
    for problem in checks.problems[:10]:
        print("problem: " + problem)

    def net(key, base):
        return [seconds_of(result[key]) - seconds_of(result[base]),
                phase_of(result[key], 1) - phase_of(result[base], 1),
                phase_of(result[key], 2) - phase_of(result[base], 2)]

    for label, _ in trees:
        files = figures[label]
        f = net("F:" + label, "F:apponly")
        print("%s (%d files): floor %.3f s (writing %.3f s, DeleteFileW loop %.3f s, %.0f us a file)" % (
            label, files, f[0], f[1], f[2], f[2] / files * 1e6))
        for name, _ in stubs:
            p = net("P:%s:%s" % (name, label), "P:%s:apponly" % name)
            print("  %s: %.3f s (%.2fx the floor); unpacking %.3f s; removal %.3f s, %.0f us a file (%.2fx the "
                  "floor's)" % (name, p[0], p[0] / f[0], p[1], p[2], p[2] / files * 1e6, p[2] / f[2]))
    return 1 if checks.problems else 0


if __name__ == "__main__":
    sys.exit(main())
