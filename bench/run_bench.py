#!/usr/bin/env python3
"""Runs the benchmark suite: generates and packs the workloads, times the
Windows programs under Wine through bench_timer.exe (interleaved rounds,
medians), times the packer natively, and writes a markdown table, the raw
figures and a plot of unpack time against payload size and file count.

usage: run_bench.py --bin WINDOWS_BUILD --pack MOLBER_PACK --stub STUB --work DIR
                    [--host-bin HOST_BUILD] [--results DIR] [--quick | --smoke] [--rounds N]
                    [--peer-prefix PREFIX] [--prebuilt DIR [--only-prebuilt | --only-cached-program]]
                    [--only-cached-library]
                    [--linux-stub STUB [--only-linux]]
                    [EXTRA_DIR...]

Every EXTRA_DIR is one more unpacking workload. Needs WINEPREFIX set and a
wineserver running (scripts/bench starts one). --smoke runs everything on
tiny workloads and checks only that the machinery works. The peer row (an
NSIS self-extractor of the same tree) runs with --peer-prefix, in that
prefix, and needs makensis and the 32-bit Wine in view (scripts/bench runs
it through scripts/peer-root).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

from measure.cache import bench_cache, bench_cached_program
from measure.common import Checks, Packer, Timer, WINE, generate, log
from measure.floor import bench_sweep, bench_unpack
from measure.startup import bench_end_to_end, bench_plain_startup, bench_startup, bench_trace, render_trace
from measure.peer import bench_peer, python_stdlib
from measure.pack import bench_packing
from measure.memory import bench_memory
from measure import linux as linux_rows
from measure import size as size_rows
from measure.prebuilt import bench_prebuilt, render_prebuilt
from measure.record import bench_record_parse
from measure.report import plot, plot_svg, render, render_cache, render_cached_program


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the Windows build tree")
    parser.add_argument("--pack", required=True)
    parser.add_argument("--stub", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--results")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--peer-prefix", help="a Wine prefix for the peer row, made with the 32-bit Wine in view; "
                        "without it, or without makensis, the peer row is left out")
    parser.add_argument("--prebuilt", help="the prebuilt programs that scripts/build fetches; without it the "
                        "prebuilt program's row is left out")
    parser.add_argument("--host-bin", help="the host build tree, for the cache record's parse; without it that row "
                        "is left out")
    parser.add_argument("--only-prebuilt", action="store_true",
                        help="the prebuilt program's row alone, into prebuilt.md of the results")
    parser.add_argument("--only-cached-program", action="store_true",
                        help="the cached program entry's warm row alone, into program.md of the results")
    parser.add_argument("--linux-stub", help="the Linux launcher stub: its rows run natively into linux.md of the "
                        "results; without it they are left out")
    parser.add_argument("--only-cached-library", action="store_true",
                        help="the cached library entry's rows alone (the warm and cold runs, the check), into "
                        "cache.md of the results")
    parser.add_argument("--only-linux", action="store_true", help="the Linux rows alone")
    parser.add_argument("extra", nargs="*", help="more directories to unpack")
    args = parser.parse_args()
    if args.only_cached_program and not args.prebuilt:
        parser.error("--only-cached-program needs --prebuilt: it packs the JavaScript runtime from there")
    args.bin, args.pack, args.stub = (os.path.abspath(p) for p in (args.bin, args.pack, args.stub))

    ctx = Context()
    ctx.args = args
    ctx.seed = args.seed
    ctx.work = os.path.abspath(args.work)
    os.makedirs(ctx.work, exist_ok=True)
    ctx.rounds = args.rounds or (1 if args.smoke else 5)
    ctx.packer = Packer(args, ctx.work)
    ctx.timer = Timer(args, ctx.work)
    ctx.checks = Checks()
    mode = "smoke" if args.smoke else "quick" if args.quick else "full"
    ctx.pack_rounds = lambda level: ctx.rounds
    # The rows whose difference is a few milliseconds take more rounds.
    ctx.long_rounds = 3 if args.smoke else max(ctx.rounds * 2 + 1, 11)
    # The program entry's warm run differs from the plain program's by tens
    # of milliseconds in a quarter of a second, which a busy machine moves by
    # as much: at least 31 rounds of its three programs, about 25 s.
    ctx.program_rounds = 3 if args.smoke else max(ctx.rounds * 6 + 1, 31)
    # A no-op run's process starts under Wine take either about 25 or about
    # 55 ms, so the median of eleven rounds moved by a tenth from run to run;
    # a round of both programs costs a tenth of a second.
    ctx.startup_rounds = 3 if args.smoke else max(ctx.rounds * 20 + 1, 101)

    if args.only_linux:
        return linux_rows.run_only(args.pack, os.path.abspath(args.linux_stub), ctx.work,
                                   os.path.abspath(args.results or os.path.join(ctx.work, "results")), ctx.seed,
                                   ctx.rounds)

    if args.only_prebuilt or args.only_cached_program or args.only_cached_library:
        def cache_rows():
            found = bench_cache(ctx, python_stdlib(ctx.work), "/usr/lib/python3.11")
            return "\n".join(render_cache(found)) if found else "| cached rows | - | not run | - | **missed** |"
        what, name, rounds, row = (
            ("the prebuilt program's row", "prebuilt.md", ctx.rounds, lambda: render_prebuilt(bench_prebuilt(ctx)))
            if args.only_prebuilt else
            ("the cached program entry's warm row", "program.md", ctx.program_rounds,
             lambda: render_cached_program(bench_cached_program(ctx)))
            if args.only_cached_program else
            ("the cached library entry's rows", "cache.md", ctx.startup_rounds, cache_rows))
        # The machine may be shared: its load beside the figures.
        before = os.getloadavg()
        rows = row()
        after = os.getloadavg()
        table = ("# Benchmark: %s alone\n\n"
                 "%d rounds per program (medians, interleaved); machine: %d cores, load average %.1f at the start "
                 "and %.1f at the end; %s.\n\n"
                 "| measurement | workload | figure | target | result |\n|---|---|---|---|---|\n%s\n" % (
                     what, rounds, os.cpu_count(), before[0], after[0],
                     subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip(), rows))
        out_dir = os.path.abspath(args.results or os.path.join(ctx.work, "results"))
        os.makedirs(out_dir, exist_ok=True)
        with open(os.path.join(out_dir, name), "w") as f:
            f.write(table)
        print(table)
        for problem in ctx.checks.problems[:20]:
            log("problem: " + problem)
        return 1 if ctx.checks.problems else 0

    if args.smoke:
        names = ["files:20", "bulk:2"]
    elif args.quick:
        names = ["app", "large", "tiny", "files:2000"]
    else:
        names = ["app", "large", "tiny", "files:1000", "files:2000", "bulk:16", "bulk:64"]
    workloads = [(n.replace(":", "-"), generate(ctx.work, n, ctx.seed)) for n in names]
    workloads += [(os.path.basename(os.path.normpath(d)), os.path.abspath(d)) for d in args.extra]

    report = {"mode": mode, "rounds": ctx.rounds, "cores": os.cpu_count(),
              "wine": subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()}
    report["unpack"] = bench_unpack(ctx, workloads)
    report["startup"] = bench_startup(ctx, 1, 4 if args.smoke else 200)
    memory_tree = generate(ctx.work, "bulk:2" if args.smoke else "large", ctx.seed)
    report["memory"] = bench_memory(ctx, memory_tree, [20, 23, 27])
    packing_name = "files:20" if args.smoke else "app"
    report["packing_tree"] = packing_name
    levels = [3] if args.smoke else [3, 19]
    report["packing"] = bench_packing(ctx, generate(ctx.work, packing_name, ctx.seed), levels)
    report["end_to_end"] = bench_end_to_end(ctx)
    report["plain_startup"] = bench_plain_startup(ctx)
    report["sweep"] = bench_sweep(ctx, 500 if args.smoke else 50000)
    report["sizes"] = size_rows.measure(args.pack, args.stub, args.bin, ctx.work)
    if args.prebuilt and not args.smoke:
        report["prebuilt"] = bench_prebuilt(ctx)
    if args.smoke:
        report["cache"] = bench_cache(ctx, generate(ctx.work, "files:20", ctx.seed), "files:20")
    else:
        report["cache"] = bench_cache(ctx, python_stdlib(ctx.work), "/usr/lib/python3.11")
    if args.prebuilt and not args.smoke:
        report["cached_program"] = bench_cached_program(ctx)
    if args.host_bin:
        report["record_parse"] = bench_record_parse(args.host_bin, 1000 if args.smoke else 100000)
    if args.peer_prefix and shutil.which("makensis"):
        report["peer"] = bench_peer(ctx, os.path.abspath(args.peer_prefix))
    elif args.peer_prefix:
        ctx.checks.problems.append("makensis is missing: no peer row")

    out_dir = os.path.abspath(args.results or os.path.join(ctx.work, "results"))
    os.makedirs(out_dir, exist_ok=True)
    traces = bench_trace(ctx, out_dir)
    report["trace"] = traces
    with open(os.path.join(out_dir, "startup_trace.md"), "w") as f:
        f.write(render_trace(traces))
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(report, f, indent=1)
    # Without gnuplot the suite draws the plot itself.
    report["plot"] = plot(report, out_dir) if shutil.which("gnuplot") else plot_svg(report, out_dir)
    table = render(report)
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write(table)
    print(table)
    if args.linux_stub and not args.smoke:
        linux_rows.run_only(args.pack, os.path.abspath(args.linux_stub), ctx.work, out_dir, ctx.seed, ctx.rounds)
    if ctx.checks.problems:
        for problem in ctx.checks.problems[:20]:
            log("problem: " + problem)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
