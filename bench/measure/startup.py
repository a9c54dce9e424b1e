"""Start-up: the child's start to run_code by payload size, the packed no-op
against the host and a plain exe, and the loader's trace of a no-op run."""
import os
import re
import shutil
import subprocess

from .common import WINE, generate, log, median, page_aligned_copy, quote, ratio, seconds_of, win_path


def bench_startup(ctx, small_mb, big_mb):
    """Child start-up to run_code for a small and a big payload; random
    bytes, so that the payload's size is its stored size."""
    plan = []
    labels = []
    for mb in (small_mb, big_mb):
        tree = generate(ctx.work, "random:%d" % mb, ctx.seed)
        label = "startup%dM" % mb
        exe, payload = ctx.packer.build(label, tree, ["--level", "1"])
        labels.append((label, os.path.getsize(payload)))
        plan.append((label, quote(win_path(exe))))
    aligned = os.path.join(ctx.packer.dir, "startup%dM-aligned.exe" % big_mb)
    offset = page_aligned_copy(exe, aligned)
    plan.append(("aligned", quote(win_path(aligned))))
    rounds = max(ctx.rounds * 2 + 1, 5)
    log("child start-up: %d programs x %d rounds" % (len(plan), rounds))
    result = ctx.timer.startup(plan, rounds)
    ctx.checks.startup(result)
    small = median([r[0] for r in result[labels[0][0]]])
    big = median([r[0] for r in result[labels[1][0]]])
    big_aligned = median([r[0] for r in result["aligned"]])
    return {"small_mb": small_mb, "big_mb": big_mb, "small_payload": labels[0][1], "big_payload": labels[1][1],
            "small": small, "big": big, "ratio": ratio(big, small), "section_offset": offset,
            "big_aligned": big_aligned, "aligned_ratio": ratio(big_aligned, small)}


def bench_end_to_end(ctx):
    exe, _ = ctx.packer.build("apponly", None)
    ready = os.path.join(ctx.work, "ready")
    os.makedirs(ready, exist_ok=True)
    shutil.copy(ctx.packer.app, ready)
    host = os.path.join(ctx.args.bin, "bench", "bench_host.exe")
    plan = [("packed", quote(win_path(exe))),
            ("host", quote(win_path(host)) + " " + quote(win_path(os.path.join(ready, "bench_app.dll"))))]
    rounds = max(ctx.rounds * 2 + 1, 5)
    log("end to end: 2 programs x %d rounds" % rounds)
    result = ctx.timer.runs(plan, rounds)
    ctx.checks.runs(result)
    packed = seconds_of(result["packed"])
    hosted = seconds_of(result["host"])
    return {"packed": packed, "host": hosted, "ratio": packed / hosted if hosted > 0 else float("nan"),
            "overhead": packed - hosted}


def bench_plain_startup(ctx):
    """The packed no-op application's whole run against the same code as a
    plain exe: two process starts, the unpacking of one library and its
    removal against one process start."""
    exe, _ = ctx.packer.build("apponly", None)
    plain = os.path.join(ctx.args.bin, "bench", "bench_plain.exe")
    plan = [("packed", quote(win_path(exe))), ("plain", quote(win_path(plain)))]
    rounds = ctx.startup_rounds
    log("start-up against a plain exe: 2 programs x %d rounds" % rounds)
    result = ctx.timer.runs(plan, rounds)
    ctx.checks.runs(result)
    packed = seconds_of(result["packed"])
    plain_time = seconds_of(result["plain"])
    return {"packed": packed, "plain": plain_time, "ratio": ratio(packed, plain_time), "rounds": rounds}


# A loaddll line with +timestamp and +pid: "12.345:0024:0028:trace:loaddll:
# build_module Loaded L"C:\\windows\\system32\\kernel32.dll" at ...: builtin".
LOADDLL = re.compile(r'^(\d+\.\d+):([0-9a-f]+):[0-9a-f]+:trace:loaddll:\w+ Loaded L"(.*?)" at [0-9A-Fa-f]+: (\w+)')


def loader_trace(command, out, env):
    """Runs COMMAND once with the loader's trace on, into OUT."""
    env = dict(env, WINEDEBUG="+timestamp,+pid,+loaddll")
    with open(out, "wb") as err:
        subprocess.run([WINE, *command], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env,
                       timeout=120)
    return parse_trace(out)


def parse_trace(out):
    """{pid: [(seconds, dll, kind)]}, the processes in the order of their
    first line."""
    processes = {}
    with open(out, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LOADDLL.match(line)
            if m:
                dll = m.group(3).replace("\\\\", "\\")
                processes.setdefault(m.group(2), []).append((float(m.group(1)), dll, m.group(4)))
    return processes


def trace_summary(processes, marker):
    """Per process: its loads as offsets from the first line of the whole
    trace, and the time from its own first line to the load of MARKER."""
    if not processes:
        return []
    start = min(loads[0][0] for loads in processes.values())
    summary = []
    for pid, loads in processes.items():
        first = loads[0][0]
        marked = [t for t, dll, _ in loads if marker and dll.lower().endswith(marker)]
        summary.append({"pid": pid, "first": first - start, "last": loads[-1][0] - start,
                        "to_marker": marked[0] - first if marked else None,
                        "loads": [(t - start, dll.split("\\")[-1], kind) for t, dll, kind in loads]})
    return summary


def bench_trace(ctx, out_dir):
    """Where a packed no-op run's time goes, from the loader's trace: which
    libraries each process loads and when; the plain exe beside it."""
    exe, _ = ctx.packer.build("apponly", None)
    plain = os.path.join(ctx.args.bin, "bench", "bench_plain.exe")
    traces = {}
    for label, command, marker in (("packed", [exe], "bench_app.dll"), ("plain", [plain], None)):
        log("loader trace: " + label)
        loader_trace(command, os.path.join(ctx.work, "trace-warm.log"), os.environ)
        raw = os.path.join(out_dir, "trace-%s.log" % label)
        traces[label] = trace_summary(loader_trace(command, raw, os.environ), marker)
    return traces


def render_trace(traces):
    lines = ["# Loader trace of a no-op run", "",
             "One run of each program with WINEDEBUG=+timestamp,+pid,+loaddll (after a warm-up run), under the "
             "benchmark's prefix. Times are milliseconds from the first line of the run's trace; the trace has "
             "millisecond resolution and slows the run, so the figures show where the time goes, not how long a "
             "run takes. Raw traces: trace-packed.log, trace-plain.log.", ""]
    for label, summary in traces.items():
        lines.append("## %s" % label)
        lines.append("")
        for n, process in enumerate(summary):
            role = "the parent" if label == "packed" and n == 0 else "the child" if label == "packed" else "the process"
            head = "%s (pid 0x%s): first load at %.0f ms, last at %.0f ms" % (
                role, process["pid"], process["first"] * 1000, process["last"] * 1000)
            if process["to_marker"] is not None:
                head += "; %.0f ms from its first load to the application's" % (process["to_marker"] * 1000)
            gaps = sorted(((b[0] - a[0], b[1]) for a, b in zip(process["loads"], process["loads"][1:])), reverse=True)
            if gaps:
                head += ". Longest gaps, before: " + ", ".join("%s (%.0f ms)" % (dll, gap * 1000)
                                                            for gap, dll in gaps[:3])
            lines += [head, "", "| ms | gap | library | kind |", "|---|---|---|---|"]
            previous = process["first"]
            for t, dll, kind in process["loads"]:
                lines.append("| %.0f | +%.0f | %s | %s |" % (t * 1000, (t - previous) * 1000, dll, kind))
                previous = t
            lines.append("")
    return "\n".join(lines) + "\n"
