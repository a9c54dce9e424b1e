#!/usr/bin/env python3
"""The per-run mode's whole run against the floor, for one or more stubs side
by side: the suite's workloads packed into each stub and unpacked under Wine
beside the floor on the same payload, in interleaved rounds, each run less
the same program's run on the app-only payload, as in scripts/bench. Beside
the medians of each program it prints the median of the rounds' own ratios
(a round's stub against the floor of the same round), which drifts less on a
shared machine.

usage: unpack_compare.py --bin WINDOWS_BUILD --pack MOLBER_PACK --work DIR
                         --stub NAME=STUB [--stub NAME=STUB ...] [--rounds N] [WORKLOAD ...]
WORKLOAD: a kind of bench/gen_workload.py (default: app large). Needs
WINEPREFIX set and a wineserver running (scripts/lib.sh's molber_wine_start).
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure.common import Packer, Timer, Checks, generate, median, quote, win_path  # noqa: E402

# A run's figures in the timer's rows: whole run, writing, removal.
FIGURES = (("whole", 0), ("writing", 4), ("removal", 5))


def net_by_round(result, label, base):
    """Per round: (whole, writing, removal) of label less base's."""
    return [tuple(run[i] - base_run[i] for _, i in FIGURES) for run, base_run in zip(result[label], result[base])]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--pack", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--stub", action="append", required=True, help="NAME=STUB")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("workloads", nargs="*", default=["app", "large"])
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    args.bin, args.pack = os.path.abspath(args.bin), os.path.abspath(args.pack)
    floor = quote(win_path(os.path.join(args.bin, "bench", "bench_floor.exe")))
    labels = ["apponly"] + [kind.replace(":", "-") for kind in args.workloads]
    trees = dict(zip(labels, [None] + [generate(work, kind, 1) for kind in args.workloads]))
    stubs = [spec.split("=", 1) for spec in args.stub]
    plan = []
    for number, (name, stub) in enumerate(stubs):
        args.stub = os.path.abspath(stub)
        packer = Packer(args, work)
        for label in labels:
            exe, payload = packer.build("%s-%s" % (name, label), trees[label])
            plan.append(("P:%s:%s" % (name, label), quote(win_path(exe))))
            # The payload is the same bytes in every stub: one floor row.
            if number == 0:
                plan.append(("F:%s" % label, floor + " " + quote(win_path(payload))))
    result = Timer(args, work).runs(plan, args.rounds)
    checks = Checks()
    checks.runs(result)
    for problem in checks.problems[:20]:
        print("problem: " + problem, file=sys.stderr)
    for label in labels[1:]:
        floor_net = net_by_round(result, "F:" + label, "F:apponly")
        floor_medians = [median([r[k] for r in floor_net]) for k in range(3)]
        print("%s: floor %s" % (label, ", ".join("%s %.3f s" % (what, floor_medians[k])
                                                for k, (what, _) in enumerate(FIGURES))))
        for name, _ in stubs:
            net = net_by_round(result, "P:%s:%s" % (name, label), "P:%s:apponly" % name)
            parts = []
            for k, (what, _) in enumerate(FIGURES):
                launcher = median([r[k] for r in net])
                paired = median([r[k] / f[k] for r, f in zip(net, floor_net) if f[k] > 0])
                parts.append("%s %.3f s (%.2f; rounds %.2f)" % (what, launcher, launcher / floor_medians[k], paired))
            print("  %s: %s" % (name, ", ".join(parts)))
    return 1 if checks.problems else 0


if __name__ == "__main__":
    sys.exit(main())
