#!/usr/bin/env python3
"""The cached mode's warm run of a library entry for one or more stubs side
by side, as scripts/bench times it: the no-op application packed with
--cache over the python3.11 tree and alone (a one-file cache) into each
stub, warm runs of each beside a plain no-op exe in interleaved rounds. It
prints the medians, each stub's warm run against the plain exe, its check
per 1,000 files (the median of the rounds' differences between its two
builds) and the median of the rounds' differences to the first stub, with
the machine's load average while the rounds ran. --reverse runs each round's
programs in the opposite order: on a shared machine the place in a round
moves a run by a few milliseconds.

usage: cache_compare.py --bin WINDOWS_BUILD --pack MOLBER_PACK --work DIR
                        --stub NAME=STUB [--stub NAME=STUB ...] [--rounds N] [--reverse]
Needs WINEPREFIX set and a wineserver running (scripts/lib.sh's
molber_wine_start).
"""
import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure.cache import paired, remove_caches  # noqa: E402
from measure.common import Checks, Packer, Timer, median, quote, tree_figures, win_path  # noqa: E402
from measure.peer import python_stdlib  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the Windows build tree")
    parser.add_argument("--pack", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--stub", action="append", required=True, help="NAME=STUB")
    parser.add_argument("--rounds", type=int, default=101)
    parser.add_argument("--reverse", action="store_true")
    args = parser.parse_args()
    args.bin, work = os.path.abspath(args.bin), os.path.abspath(args.work)
    tree = python_stdlib(work)
    files, _ = tree_figures(tree)
    stubs = [entry.split("=", 1) for entry in args.stub]
    plan, labels = [], []
    for name, stub in stubs:
        packer = Packer(argparse.Namespace(bin=os.path.abspath(args.bin), pack=args.pack, stub=os.path.abspath(stub)),
                        work)
        # The builds' names are their caches' places: one pair per stub.
        warm, _ = packer.build("compare-%s-tree" % name, tree, ["--cache"])
        one, _ = packer.build("compare-%s-one-file" % name, None, ["--cache"])
        plan += [(name + " tree", quote(win_path(warm))), (name + " one-file", quote(win_path(one)))]
        labels += ["compare-%s-tree" % name, "compare-%s-one-file" % name]
    plan.append(("plain", quote(win_path(os.path.join(args.bin, "bench", "bench_plain.exe")))))
    if args.reverse:
        plan.reverse()
    timer = Timer(args, work)
    checks = Checks()
    remove_caches(labels)
    checks.runs(timer.runs(plan, 1))  # the first runs populate
    loads = [os.getloadavg()[0]]
    done = threading.Event()

    def sample():
        while not done.wait(2):
            loads.append(os.getloadavg()[0])

    threading.Thread(target=sample, daemon=True).start()
    result = timer.runs(plan, args.rounds)
    done.set()
    checks.runs(result)
    remove_caches(labels)
    seconds = {label: median([run[0] for run in runs]) for label, runs in result.items()}
    print("%d files; %d interleaved rounds%s; load average while they ran: median %.1f (%.1f to %.1f)" % (
        files, args.rounds, ", reversed" if args.reverse else "", median(loads), min(loads), max(loads)))
    for label, _ in plan:
        print("  %-24s %7.1f ms" % (label, seconds[label] * 1000))
    first = stubs[0][0]
    for name, _ in stubs:
        check = paired(result, name + " tree", name + " one-file")
        line = "%s: warm run / plain exe %.2f, one-file cache / plain exe %.2f, check %.1f ms, %.1f ms per 1,000 files" % (
            name, seconds[name + " tree"] / seconds["plain"], seconds[name + " one-file"] / seconds["plain"],
            check * 1000, check / files * 1e6)
        if name != first:
            line += "; warm run against %s's %+.1f ms" % (first, paired(result, name + " tree", first + " tree") * 1000)
        print(line)
    for problem in checks.problems[:20]:
        print("problem: " + problem)
    return 1 if checks.problems else 0


if __name__ == "__main__":
    sys.exit(main())
