#!/usr/bin/env python3
"""Runs the benchmark suite: generates and packs the workloads, times the
Windows programs under Wine through bench_timer.exe (interleaved rounds,
medians), times the packer natively, and writes a markdown table, the raw
figures and a plot of unpack time against payload size and file count.

usage: run_bench.py --bin WINDOWS_BUILD --pack MOLBER_PACK --stub STUB --work DIR
                    [--results DIR] [--quick | --smoke] [--rounds N]
                    [--peer-prefix PREFIX] [EXTRA_DIR...]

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
import re
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MB = 1 << 20
# The project's own wine: the 64-bit loader, which starts 32-bit programs
# too where the 32-bit Wine is in view.
WINE = os.path.join(HERE, "..", "scripts", "wine-bin", "wine")


def log(message):
    print("[bench] " + message, file=sys.stderr, flush=True)


def win_path(path):
    """The Wine view of a host path: drive Z: is the host's root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def quote(argument):
    return '"' + argument + '"' if " " in argument else argument


def median(values):
    return statistics.median(values) if values else float("nan")


# ---------------------------------------------------------------- workloads

def generate(work, kind, seed):
    out = os.path.join(work, "workloads", kind.replace(":", "-"))
    stamp = out + ".done"
    if not os.path.exists(stamp):
        shutil.rmtree(out, ignore_errors=True)
        log("generating " + kind)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_workload.py"), kind, out, "--seed", str(seed)],
                       check=True)
        open(stamp, "w").close()
    return out


def tree_figures(path):
    files = 0
    size = 0
    for root, _, names in os.walk(path):
        for name in names:
            files += 1
            size += os.path.getsize(os.path.join(root, name))
    return files, size


def pe_payload(exe):
    """The bytes of the packed exe's payload section (its VirtualSize)."""
    with open(exe, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional
    for i in range(sections):
        entry = table + 40 * i
        if data[entry:entry + 8].rstrip(b"\0") == b".molber":
            virtual_size, _, _, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
            return data[raw_offset:raw_offset + virtual_size]
    raise SystemExit("no payload section in " + exe)


def page_aligned_copy(exe, out):
    """A copy of a packed exe whose payload section starts at a file offset
    that is a multiple of 4096. Wine maps such a section from the file; one
    at any other offset it reads whole into memory as the image loads."""
    data = bytearray(open(exe, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    last = pe + 24 + optional + 40 * (sections - 1)
    if data[last:last + 8].rstrip(b"\0") != b".molber":
        raise SystemExit("the payload section of %s is not the last one" % exe)
    offset = struct.unpack_from("<I", data, last + 20)[0]
    aligned = (offset + 4095) // 4096 * 4096
    copy = data[:offset] + bytes(aligned - offset) + data[offset:]
    struct.pack_into("<I", copy, last + 20, aligned)
    with open(out, "wb") as f:
        f.write(copy)
    return offset


class Packer:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.app = os.path.join(args.bin, "bench", "bench_app.dll")
        self.dir = os.path.join(work, "packed")
        os.makedirs(self.dir, exist_ok=True)

    def build(self, label, tree, extra=()):
        """Packs the no-op application with TREE (or nothing) and writes the
        payload beside the exe for the floor program."""
        exe = os.path.join(self.dir, label + ".exe")
        command = [self.args.pack, "build", "--app", self.app, "--stub", self.args.stub, "-o", exe, *extra]
        if tree is not None:
            command += ["--add", tree]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        payload = os.path.join(self.dir, label + ".payload")
        with open(payload, "wb") as f:
            f.write(pe_payload(exe))
        return exe, payload

    def attach(self, label, payload):
        exe = os.path.join(self.dir, label + ".exe")
        subprocess.run([self.args.pack, "attach", "--payload", payload, "--stub", self.args.stub, "-o", exe],
                       check=True, stdout=subprocess.DEVNULL)
        return exe


def window_payload(out, app, tree, window_log):
    """A payload whose frame declares a window of 2^window_log bytes, made
    with the zstd tool from the entry stream of app + tree."""
    sources = [("bench_app.dll", app)]
    for root, _, names in sorted(os.walk(tree)):
        for name in sorted(names):
            path = os.path.join(root, name)
            sources.append((os.path.relpath(path, tree).replace("/", "\\"), path))
    zstd = subprocess.Popen(["zstd", "-q", "-3", "--no-check", "--zstd=wlog=%d" % window_log, "-c", "-"],
                            stdin=subprocess.PIPE, stdout=open(out + ".frame", "wb"))
    for name, path in sources:
        zstd.stdin.write(name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", os.path.getsize(path)))
        with open(path, "rb") as f:
            shutil.copyfileobj(f, zstd.stdin, 4 * MB)
    zstd.stdin.write(b"\0\0")
    zstd.stdin.close()
    if zstd.wait() != 0:
        raise SystemExit("zstd failed")
    with open(out, "wb") as f, open(out + ".frame", "rb") as frame:
        f.write(b"KAY")
        shutil.copyfileobj(frame, f, 4 * MB)
        f.write(b"\0\0")
        f.write(struct.pack("<Q", f.tell()))
    os.remove(out + ".frame")


# ---------------------------------------------------------------- timing

class Timer:
    """bench_timer.exe under Wine: one plan, interleaved rounds."""

    def __init__(self, args, work, env=None):
        self.exe = os.path.join(args.bin, "bench", "bench_timer.exe")
        self.work = work
        self.env = env
        self.count = 0

    def _run(self, mode, plan, rounds):
        self.count += 1
        base = os.path.join(self.work, "timer%d" % self.count)
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        plan_file = os.path.join(base, "plan.txt")
        out_file = os.path.join(base, "out.tsv")
        with open(plan_file, "w", encoding="utf-8") as f:
            for label, command, *temp in plan:
                f.write("\t".join([label, command, *temp]) + "\n")
        # Wine's service processes inherit the standard handles and outlive
        # the run: a pipe there would never reach its end.
        errors = os.path.join(self.work, "timer%d.log" % self.count)
        with open(errors, "wb") as err:
            status = subprocess.run([WINE, self.exe, mode, win_path(plan_file), str(rounds), win_path(out_file),
                                     "%%TEMP%%\\mb%d" % self.count],
                                    stdin=subprocess.DEVNULL, stdout=err, stderr=err, env=self.env).returncode
        if status != 0:
            with open(errors, errors="replace") as err:
                sys.stderr.write(err.read()[-2000:])
            raise SystemExit("bench_timer failed with status %d" % status)
        with open(out_file, encoding="utf-8") as f:
            rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        shutil.rmtree(base, ignore_errors=True)
        return rows

    def runs(self, plan, rounds):
        """{label: [(seconds, exit, peak, leftover, phase1, phase2)]}"""
        result = {entry[0]: [] for entry in plan}
        for label, _, seconds, code, peak, leftover, phase1, phase2 in self._run("runs", plan, rounds):
            result[label].append((float(seconds), int(code), int(peak), int(leftover), float(phase1), float(phase2)))
        return result

    def startup(self, plan, rounds):
        """{label: [(startup seconds, whole seconds, exit)]}"""
        result = {label: [] for label, _ in plan}
        for label, _, startup, whole, code in self._run("startup", plan, rounds):
            result[label].append((float(startup), float(whole), int(code)))
        return result


class Checks:
    """The machinery's own failures: a run that did not exit 0 or left files."""

    def __init__(self):
        self.problems = []

    def runs(self, result):
        for label, runs in result.items():
            if len(runs) == 0:
                self.problems.append("%s: no runs" % label)
            for seconds, code, _, leftover, _, _ in runs:
                if code != 0:
                    self.problems.append("%s: exit code %d" % (label, code))
                if leftover != 0:
                    self.problems.append("%s: %d files left in TEMP" % (label, leftover))

    def startup(self, result):
        for label, runs in result.items():
            if len(runs) == 0:
                self.problems.append("%s: no runs" % label)
            for startup, _, code in runs:
                if code != 0 or startup <= 0:
                    self.problems.append("%s: child exit %d, start-up %.6f" % (label, code, startup))


# ---------------------------------------------------------------- suite

def seconds_of(runs):
    return median([r[0] for r in runs])


def phase_of(runs, index):
    return median([r[3 + index] for r in runs])


def bench_unpack(ctx, workloads):
    """Launcher against floor, each less its run on the app-only payload.
    The launcher runs held ("P:"), which splits its run into unpacking (with
    the child's start) and removal (with the child's end); the floor reports
    its writing and deleting itself."""
    plan = []
    exe, payload = ctx.packer.build("apponly", None)
    floor = os.path.join(ctx.args.bin, "bench", "bench_floor.exe")
    figures = {}
    packed = {"apponly": (exe, payload)}
    for label, tree in workloads:
        packed[label] = ctx.packer.build(label, tree)
        files, size = tree_figures(tree)
        figures[label] = {"files": files, "bytes": size, "payload": os.path.getsize(packed[label][1])}
    for label, (exe, payload) in packed.items():
        plan.append(("P:" + label, quote(win_path(exe))))
        plan.append(("F:" + label, quote(win_path(floor)) + " " + quote(win_path(payload))))
    log("unpacking: %d programs x %d rounds" % (len(plan), ctx.rounds))
    result = ctx.timer.runs(plan, ctx.rounds)
    ctx.checks.runs(result)
    base = {kind: [seconds_of(result[kind + ":apponly"]), phase_of(result[kind + ":apponly"], 1),
                   phase_of(result[kind + ":apponly"], 2)] for kind in ("P", "F")}
    rows = []
    for label, _ in workloads:
        net = {kind: [seconds_of(result[kind + ":" + label]) - base[kind][0],
                      phase_of(result[kind + ":" + label], 1) - base[kind][1],
                      phase_of(result[kind + ":" + label], 2) - base[kind][2]] for kind in ("P", "F")}
        launcher, floor_time = net["P"][0], net["F"][0]
        rows.append(dict(figures[label], label=label, launcher=launcher, floor=floor_time,
                         ratio=launcher / floor_time if floor_time > 0 else float("nan"),
                         launcher_unpack=net["P"][1], launcher_removal=net["P"][2],
                         floor_write=net["F"][1], floor_delete=net["F"][2]))
    return {"base_launcher": base["P"][0], "base_floor": base["F"][0], "rows": rows}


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


def bench_memory(ctx, tree, logs):
    """Peak working set of the parent for frames of several windows. Under
    Wine every process holds several MiB of system libraries before it does
    anything, so the run of an app-only payload with a 1 KiB window is the
    baseline, and the figure is the peak above it as well as the raw peak."""
    plan = []
    sizes = {}
    app = ctx.packer.app
    empty = os.path.join(ctx.work, "empty")
    os.makedirs(empty, exist_ok=True)
    baseline = os.path.join(ctx.packer.dir, "window10.payload")
    window_payload(baseline, app, empty, 10)
    plan.append(("window10", quote(win_path(ctx.packer.attach("window10", baseline)))))
    for window_log in logs:
        label = "window%d" % window_log
        payload = os.path.join(ctx.packer.dir, label + ".payload")
        window_payload(payload, app, tree, window_log)
        exe = ctx.packer.attach(label, payload)
        sizes[label] = os.path.getsize(payload)
        plan.append((label, quote(win_path(exe))))
    rounds = ctx.rounds
    log("memory: %d programs x %d rounds" % (len(plan), rounds))
    result = ctx.timer.runs(plan, rounds)
    ctx.checks.runs(result)
    base = median([r[2] for r in result["window10"]])
    rows = []
    for window_log in logs:
        label = "window%d" % window_log
        peak = median([r[2] for r in result[label]])
        limit = (1 << window_log) + 4 * MB
        rows.append({"window_log": window_log, "peak": peak, "above_base": peak - base, "base": base,
                     "limit": limit, "payload": sizes[label]})
    return rows


def pack_supports(pack, option):
    text = subprocess.run([pack, "build", "--help"], capture_output=True, text=True).stdout
    return option in text


def bench_packing(ctx, tree, levels):
    """molber-pack build against tar | zstd -T0 on the same tree, natively."""
    files, size = tree_figures(tree)
    files += 1
    size += os.path.getsize(ctx.packer.app)
    threads = pack_supports(ctx.args.pack, "--threads")
    out = os.path.join(ctx.work, "packing")
    os.makedirs(out, exist_ok=True)
    rows = []
    for level in levels:
        ours = os.path.join(out, "ours.exe")
        theirs = os.path.join(out, "tar.zst")
        pack_cmd = [ctx.args.pack, "build", "--app", ctx.packer.app, "--add", tree, "--stub", ctx.args.stub,
                    "--level", str(level), "-o", ours]
        if threads:
            pack_cmd += ["--threads", "0"]
        # The same content on both sides: the tree and the application library.
        tar_cmd = "set -o pipefail; tar -cf - -C %s . -C %s %s | zstd -q -T0 -%d -c > %s" % (
            shlex.quote(tree), shlex.quote(os.path.dirname(ctx.packer.app)),
            shlex.quote(os.path.basename(ctx.packer.app)), level, shlex.quote(theirs))
        times = {"ours": [], "tar": []}
        rounds = ctx.pack_rounds(level)
        log("packing at level %d: 2 programs x %d rounds" % (level, rounds))
        for _ in range(rounds):
            start = time.perf_counter()
            subprocess.run(pack_cmd, check=True, stdout=subprocess.DEVNULL)
            times["ours"].append(time.perf_counter() - start)
            start = time.perf_counter()
            subprocess.run(tar_cmd, shell=True, check=True, executable="/bin/bash")
            times["tar"].append(time.perf_counter() - start)
        ours_size = len(pe_payload(ours))
        tar_size = os.path.getsize(theirs)
        ours_time = median(times["ours"])
        tar_time = median(times["tar"])
        rows.append({"level": level, "files": files, "bytes": size, "threads_option": threads,
                     "ours_time": ours_time, "tar_time": tar_time,
                     "ours_mbs": size / MB / ours_time, "tar_mbs": size / MB / tar_time,
                     "speed_ratio": tar_time / ours_time, "ours_size": ours_size, "tar_size": tar_size,
                     "size_ratio": ours_size / tar_size})
    shutil.rmtree(out, ignore_errors=True)
    return rows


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


PYTHON_PACKAGES = ("libpython3.11-minimal", "libpython3.11-stdlib", "libpython3.11-testsuite")


def python_stdlib(work):
    """A real tree: /usr/lib/python3.11 as Debian's packages of the Python
    3.11 library ship it, taken from the packages themselves, not from the
    system. Its few symbolic links point outside it and are left out."""
    out = os.path.join(work, "workloads", "python3.11-lib")
    stamp = out + ".done"
    if not os.path.exists(stamp):
        log("fetching " + ", ".join(PYTHON_PACKAGES))
        debs = os.path.join(work, "debs")
        shutil.rmtree(debs, ignore_errors=True)
        os.makedirs(debs)
        # apt's download user cannot write into a build tree below root's.
        subprocess.run(["apt-get", "download", "-qq", "-o", "APT::Sandbox::User=root", *PYTHON_PACKAGES],
                       cwd=debs, check=True, stdout=subprocess.DEVNULL)
        for deb in sorted(name for name in os.listdir(debs) if name.endswith(".deb")):
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), os.path.join(debs, "x")], check=True)
        shutil.rmtree(out, ignore_errors=True)
        shutil.move(os.path.join(debs, "x", "usr", "lib", "python3.11"), out)
        shutil.rmtree(debs)
        for root, dirs, names in os.walk(out):
            for name in names + dirs:
                if os.path.islink(os.path.join(root, name)):
                    os.remove(os.path.join(root, name))
        open(stamp, "w").close()
    return out


NSIS_SCRIPT = r'''Unicode true
SetCompressor /SOLID lzma
SilentInstall silent
RequestExecutionLevel user
OutFile "{out}"
Section
  InitPluginsDir
  SetOutPath "$PLUGINSDIR\app"
  File /r "{tree}/*"
  File "{program}"
  ExecWait '"$PLUGINSDIR\app\{program_name}"' $0
  SetOutPath "$TEMP"
  RMDir /r "$PLUGINSDIR\app"
  SetErrorLevel $0
SectionEnd
'''


def nsis_build(ctx, tree, out):
    """A 32-bit self-extractor of TREE and the plain no-op exe: it unpacks
    both into its plug-ins folder below TEMP, runs the program, removes the
    folder and exits with the program's status."""
    plain = os.path.join(ctx.args.bin, "bench", "bench_plain.exe")
    script = out + ".nsi"
    with open(script, "w") as f:
        f.write(NSIS_SCRIPT.format(out=out, tree=tree, program=plain, program_name=os.path.basename(plain)))
    subprocess.run(["makensis", "-V2", script], check=True, stdout=subprocess.DEVNULL)
    return out


class PeerPrefix:
    """A prefix of its own for the peer row, made with the 32-bit Wine in
    view, so that it runs 32-bit programs (the benchmark's main prefix may
    be 64-bit only); its wineserver runs while the row is timed."""

    def __init__(self, path):
        self.path = path
        self.env = dict(os.environ, WINEPREFIX=path, WINEARCH="win64", WINEDEBUG="-all")

    def _wine(self, *args):
        subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)

    def __enter__(self):
        ready = os.path.join(self.path, ".molber-ready")
        if not os.path.exists(ready):
            log("creating the peer's Wine prefix " + self.path)
            shutil.rmtree(self.path, ignore_errors=True)
            os.makedirs(self.path)
            self._wine("wineboot.exe", "-i")
            self._wine("reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f")
            subprocess.run(["wineserver", "-w"], env=self.env, check=True)
            if not os.path.isdir(os.path.join(self.path, "drive_c", "windows", "syswow64")):
                raise SystemExit("the peer's prefix has no 32-bit half: is the 32-bit Wine in view?")
            open(ready, "w").close()
        subprocess.Popen(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        self._wine("cmd.exe", "/c", "exit", "0")
        return self

    def __exit__(self, *_):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def bench_peer(ctx, prefix):
    """The same real tree packed with molber-pack and as an NSIS
    self-extractor; whole runs, interleaved, in the peer's prefix."""
    tree = python_stdlib(ctx.work)
    files, size = tree_figures(tree)
    exe, _ = ctx.packer.build("peer-molber", tree)
    peer = nsis_build(ctx, tree, os.path.join(ctx.packer.dir, "peer-nsis.exe"))
    with PeerPrefix(prefix) as p:
        timer = Timer(ctx.args, ctx.work, p.env)
        plan = [("molber", quote(win_path(exe))), ("nsis", quote(win_path(peer)))]
        log("peer: 2 programs x %d rounds" % ctx.rounds)
        result = timer.runs(plan, ctx.rounds)
    ctx.checks.runs(result)
    molber = seconds_of(result["molber"])
    nsis = seconds_of(result["nsis"])
    return {"tree": "/usr/lib/python3.11 of Debian's " + ", ".join(PYTHON_PACKAGES), "files": files, "bytes": size,
            "molber_size": os.path.getsize(exe), "nsis_size": os.path.getsize(peer),
            "molber": molber, "nsis": nsis, "ratio": ratio(molber, nsis)}


def crowded_temp(work, entries):
    """A TEMP holding ENTRIES entries of other programs: four files to one
    directory, one name in fifty beginning like a run directory's."""
    out = os.path.join(work, "crowded-temp-%d" % entries)
    stamp = out + ".done"
    if not os.path.exists(stamp):
        log("making a TEMP of %d entries" % entries)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        for i in range(entries):
            if i % 50 == 0:
                name = "onefile_notes_%05d.txt" % i
            elif i % 5 == 0:
                os.mkdir(os.path.join(out, "dir%05d" % i))
                continue
            else:
                name = "tmp%05d.tmp" % i
            open(os.path.join(out, name), "w").close()
        open(stamp, "w").close()
    return out


def bench_sweep(ctx, entries):
    """The packed no-op application in an empty TEMP and in one crowded
    with unrelated entries: what the look for ended runs' directories costs.
    The floor on the same payload beside it shows what the platform itself
    charges for making and removing one directory in such a TEMP (under
    Wine, a name not found is looked for in a listing of the whole folder)."""
    exe, payload = ctx.packer.build("apponly", None)
    floor = quote(win_path(os.path.join(ctx.args.bin, "bench", "bench_floor.exe"))) + " " + quote(win_path(payload))
    crowded = win_path(crowded_temp(ctx.work, entries))
    plan = [("empty", quote(win_path(exe))), ("crowded", quote(win_path(exe)), crowded),
            ("floor-empty", floor), ("floor-crowded", floor, crowded)]
    rounds = ctx.long_rounds
    log("sweep: %d programs x %d rounds" % (len(plan), rounds))
    result = ctx.timer.runs(plan, rounds)
    ctx.checks.runs(result)
    times = {label: seconds_of(result[label]) for label, *_ in plan}
    ours = times["crowded"] - times["empty"]
    platform = times["floor-crowded"] - times["floor-empty"]
    return dict(times, entries=entries, ratio=ratio(times["crowded"], times["empty"]), added=ours,
                platform=platform, ours=ours - platform)


def cache_places(labels):
    """Where cached builds of these output names keep their <key>
    directories in the benchmark's prefix: {CACHE_DIR} is the prefix user's
    Local AppData."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    return [os.path.join(users, user, "AppData", "Local", "Molber", label)
            for user in sorted(os.listdir(users)) for label in labels]


def bench_cache(ctx, tree, tree_name):
    """The cached mode on a real tree: a second run (the check and two
    process starts) against a plain exe and against the per-run mode, a first
    run (one population) against the per-run mode, and the check's cost per
    1,000 files beside the platform's own listing of the same tree."""
    files, size = tree_figures(tree)
    per_run, _ = ctx.packer.build("cache-per-run", tree)
    second, _ = ctx.packer.build("cache-second", tree, ["--cache"])
    one_file, _ = ctx.packer.build("cache-one-file", None, ["--cache"])
    # Every run of the timer has a fresh TEMP: below it, every run is a first.
    first, _ = ctx.packer.build("cache-first", tree, ["--cache", "--run-dir", "{TEMP}\\mc"])
    places = cache_places(["cache-second", "cache-one-file"])
    for place in places:
        shutil.rmtree(place, ignore_errors=True)
    log("cache: the first runs of the cached builds")
    warm = ctx.timer.runs([("warm-second", quote(win_path(second))), ("warm-one-file", quote(win_path(one_file)))], 1)
    ctx.checks.runs(warm)
    keys = [os.path.join(place, key) for place in places if os.path.isdir(place) and "cache-second" in place
            for key in os.listdir(place) if len(key) == 16]
    if len(keys) != 1:
        ctx.checks.problems.append("cache: the second-run build made %d caches" % len(keys))
        return None
    plain = os.path.join(ctx.args.bin, "bench", "bench_plain.exe")
    listing = os.path.join(ctx.args.bin, "bench", "bench_listing.exe")
    fast = [("second", quote(win_path(second))), ("one-file", quote(win_path(one_file))),
            ("plain", quote(win_path(plain))), ("listing", quote(win_path(listing)) + " " + quote(win_path(keys[0])))]
    log("cache: %d programs x %d rounds" % (len(fast), ctx.long_rounds))
    fast_result = ctx.timer.runs(fast, ctx.long_rounds)
    ctx.checks.runs(fast_result)
    slow = [("first", quote(win_path(first))), ("per-run", quote(win_path(per_run)))]
    log("cache: %d programs x %d rounds" % (len(slow), ctx.rounds))
    slow_result = ctx.timer.runs(slow, ctx.rounds)
    # A first run leaves its cache in its own TEMP: only its status counts.
    ctx.checks.runs({"per-run": slow_result["per-run"],
                     "first": [r[:3] + (0,) + r[4:] for r in slow_result["first"]]})
    for place in places:
        shutil.rmtree(place, ignore_errors=True)
    t = {label: seconds_of(runs) for label, runs in list(fast_result.items()) + list(slow_result.items())}
    walk = phase_of(fast_result["listing"], 1)
    listed = phase_of(fast_result["listing"], 2)
    return dict(t, tree=tree_name, files=files, bytes=size, walk=walk, listed=listed,
                check_per_1000=(t["second"] - t["one-file"]) / files * 1000,
                walk_per_1000=walk / listed * 1000 if listed > 0 else float("nan"))


# ---------------------------------------------------------------- report

def ratio(a, b):
    return a / b if b > 0 else float("nan")


def removal_met(row):
    return row["launcher_removal"] <= 1.2 * row["floor_delete"]


def verdict(ok):
    return "met" if ok else "**missed**"


def render(report):
    lines = ["# Benchmark results", "",
             "Mode: %s; rounds per program: %d (medians, interleaved); machine: %d cores; %s." % (
                 report["mode"], report["rounds"], report["cores"], report["wine"]),
             "Unpack figures are whole runs timed from the Windows side, less the same program's run on "
             "the app-only payload (launcher %.3f s, floor %.3f s). Writing and removal split each run: for the "
             "launcher, start to run_code (unpacking and the child's start) and release to exit (the child's "
             "end and the removal of the run directory); for the floor, its own decoding and writing, and its "
             "DeleteFileW/RemoveDirectoryW loop." % (
                 report["unpack"]["base_launcher"], report["unpack"]["base_floor"]), "",
             "| measurement | workload | figure | target | result |", "|---|---|---|---|---|"]
    for r in report["unpack"]["rows"]:
        lines.append("| unpack vs floor | %s (%d files, %.1f MB, payload %.1f MB) | launcher %.3f s, floor %.3f s,"
                     " ratio %.2f; writing: launcher %.3f s, floor %.3f s (%.2f); removal: launcher %.3f s, floor"
                     " %.3f s (%.2f) | ratio <= 1.10; removal <= 1.2x the floor's | %s; removal %s |" % (
                         r["label"], r["files"], r["bytes"] / MB, r["payload"] / MB, r["launcher"], r["floor"],
                         r["ratio"], r["launcher_unpack"], r["floor_write"], ratio(r["launcher_unpack"], r["floor_write"]),
                         r["launcher_removal"], r["floor_delete"], ratio(r["launcher_removal"], r["floor_delete"]),
                         verdict(r["ratio"] <= 1.10), verdict(removal_met(r))))
    s = report["startup"]
    lines.append("| child start-up to run_code | payload %.1f MB vs %.1f MB | %.1f ms vs %.1f ms, ratio %.2f |"
                 " ratio <= 1.10 | %s |" % (s["big_payload"] / MB, s["small_payload"] / MB, s["big"] * 1000,
                                             s["small"] * 1000, s["ratio"], verdict(s["ratio"] <= 1.10)))
    lines.append("| child start-up, payload section moved to a page-aligned file offset (from 0x%x; a copy made"
                 " here, not by molber-pack) | payload %.1f MB vs %.1f MB | %.1f ms vs %.1f ms, ratio %.2f |"
                 " ratio <= 1.10 | %s |" % (s["section_offset"], s["big_payload"] / MB, s["small_payload"] / MB,
                                            s["big_aligned"] * 1000, s["small"] * 1000, s["aligned_ratio"],
                                            verdict(s["aligned_ratio"] <= 1.10)))
    for m in report["memory"]:
        decoder = m["above_base"] - m["payload"]
        lines.append("| parent peak working set | window 2^%d, payload %.1f MB | %.1f MiB: %.1f MiB of an app-only "
                     "run, the %.1f MiB payload read from the image, %.1f MiB more | <= %.1f MiB | raw %s; without "
                     "the base and the payload's pages %s |" % (
                         m["window_log"], m["payload"] / MB, m["peak"] / MB, m["base"] / MB, m["payload"] / MB,
                         decoder / MB, m["limit"] / MB, verdict(m["peak"] <= m["limit"]),
                         verdict(decoder <= m["limit"])))
    for p in report["packing"]:
        lines.append("| packing speed, level %d | %s (%d files, %.1f MB) | molber-pack %.1f MB/s, tar+zstd -T0 "
                     "%.1f MB/s, ratio %.2f | ratio >= 1.0 | %s |" % (
                         p["level"], report["packing_tree"], p["files"], p["bytes"] / MB, p["ours_mbs"],
                         p["tar_mbs"], p["speed_ratio"], verdict(p["speed_ratio"] >= 1.0)))
        lines.append("| packed size, level %d | %s | molber-pack %.2f MB, tar+zstd %.2f MB, ratio %.3f |"
                     " ratio <= 1.01 | %s |" % (
                         p["level"], report["packing_tree"], p["ours_size"] / MB, p["tar_size"] / MB,
                         p["size_ratio"], verdict(p["size_ratio"] <= 1.01)))
    e = report["end_to_end"]
    lines.append("| end to end, no-op app | packed exe vs host exe + ready dir | %.1f ms vs %.1f ms, ratio %.2f, "
                 "+%.1f ms | reported | - |" % (e["packed"] * 1000, e["host"] * 1000, e["ratio"],
                                                 e["overhead"] * 1000))
    p = report["plain_startup"]
    lines.append("| start-up, no-op app | packed exe vs the same code as a plain exe (one process), whole runs, "
                 "%d rounds | %.1f ms vs %.1f ms, ratio %.2f | ratio <= 2.3 | %s |" % (
                     p["rounds"], p["packed"] * 1000, p["plain"] * 1000, p["ratio"], verdict(p["ratio"] <= 2.3)))
    peer = report.get("peer")
    if peer:
        lines.append("| peer, whole run of a no-op app with a real tree | %s, %d files, %.1f MB; molber-pack exe %.1f MB,"
                     " NSIS (LZMA, solid, 32-bit, run under WoW64) exe %.1f MB | molber %.3f s, NSIS %.3f s, ratio %.2f"
                     " | ratio <= 0.5 | %s |" % (
                         peer["tree"], peer["files"], peer["bytes"] / MB, peer["molber_size"] / MB,
                         peer["nsis_size"] / MB, peer["molber"], peer["nsis"], peer["ratio"],
                         verdict(peer["ratio"] <= 0.5)))
    else:
        lines.append("| peer, whole run against an NSIS self-extractor | - | not run (scripts/bench runs it; "
                     "--no-peer or --smoke leaves it out) | ratio <= 0.5 | - |")
    w = report["sweep"]
    lines.append("| a run in a crowded TEMP, no-op app | empty TEMP vs one with %d unrelated entries (4 files to 1 "
                 "directory; 1 name in 50 starts with onefile_) | %.1f ms vs %.1f ms, ratio %.2f, %+.1f ms; the floor "
                 "on the same payload %.1f ms vs %.1f ms, %+.1f ms; ours beyond the platform's %+.1f ms | ratio <= "
                 "1.05 | %s; beyond the platform's cost %s |" % (
                     w["entries"], w["empty"] * 1000, w["crowded"] * 1000, w["ratio"], w["added"] * 1000,
                     w["floor-empty"] * 1000, w["floor-crowded"] * 1000, w["platform"] * 1000, w["ours"] * 1000,
                     verdict(w["ratio"] <= 1.05), verdict(w["ours"] <= 0.05 * w["empty"])))
    c = report.get("cache")
    if c:
        where = "%s, %d files, %.1f MB" % (c["tree"], c["files"], c["bytes"] / MB)
        lines.append("| cached, second run vs a plain exe (no-op app) | %s | %.1f ms vs %.1f ms, ratio %.2f | ratio <= "
                     "2.5 | %s |" % (where, c["second"] * 1000, c["plain"] * 1000, ratio(c["second"], c["plain"]),
                                     verdict(ratio(c["second"], c["plain"]) <= 2.5)))
        lines.append("| cached, second run vs the per-run mode | %s | %.1f ms vs %.1f ms, ratio %.3f | ratio <= 0.10 |"
                     " %s |" % (where, c["second"] * 1000, c["per-run"] * 1000, ratio(c["second"], c["per-run"]),
                                verdict(ratio(c["second"], c["per-run"]) <= 0.10)))
        lines.append("| cached, first run vs the per-run mode | %s | %.1f ms vs %.1f ms, ratio %.2f | ratio <= 1.10 |"
                     " %s |" % (where, c["first"] * 1000, c["per-run"] * 1000, ratio(c["first"], c["per-run"]),
                                verdict(ratio(c["first"], c["per-run"]) <= 1.10)))
        lines.append("| the check, per 1,000 files | %s | %.1f ms (a second run, %.1f ms, less a one-file cache's, "
                     "%.1f ms: the walk, the record and the key's hash of the larger payload); the platform's listing "
                     "of the same tree %.1f ms (%.1f ms for %d files) | reported | - |" % (
                         where, c["check_per_1000"], c["second"] * 1000, c["one-file"] * 1000, c["walk_per_1000"],
                         c["walk"] * 1000, c["listed"]))
    threads = report["packing"][0]["threads_option"] if report["packing"] else False
    lines += ["", "molber-pack %s --threads option%s." % (
        "has a" if threads else "has no", " (run with --threads 0)" if threads else "; it compressed on one thread"),
              "Plot: unpack.png (net unpack time against payload size and against file count).",
              "Loader trace of the no-op runs: startup_trace.md."]
    return "\n".join(lines) + "\n"


def plot(report, out_dir):
    rows = report["unpack"]["rows"]
    data = os.path.join(out_dir, "unpack.dat")
    with open(data, "w") as f:
        f.write("# label files megabytes launcher_s floor_s launcher_unpack_s launcher_removal_s\n")
        for r in rows:
            f.write("%s %d %.3f %.4f %.4f %.4f %.4f\n" % (r["label"], r["files"], r["bytes"] / MB, r["launcher"],
                                                        r["floor"], r["launcher_unpack"], r["launcher_removal"]))
    script = """
set terminal pngcairo size 1200,500 font ",10"
set output '{png}'
set multiplot layout 1,2 title 'Net unpack time under Wine (medians; less the app-only run)'
set key below
set grid
set logscale x
set xlabel 'uncompressed payload (MB)'
set ylabel 'seconds'
plot '{data}' using 3:4 with points pt 7 ps 1.5 title 'launcher', \\
     '' using 3:5 with points pt 5 ps 1.5 title 'floor', \\
     '' using 3:7 with points pt 9 ps 1.2 title 'launcher: removal part', \\
     '' using 3:4:1 with labels offset 0,1 notitle
set xlabel 'files'
plot '{data}' using 2:4 with points pt 7 ps 1.5 title 'launcher', \\
     '' using 2:5 with points pt 5 ps 1.5 title 'floor', \\
     '' using 2:7 with points pt 9 ps 1.2 title 'launcher: removal part', \\
     '' using 2:4:1 with labels offset 0,1 notitle
unset multiplot
""".format(png=os.path.join(out_dir, "unpack.png"), data=data)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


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
    parser.add_argument("extra", nargs="*", help="more directories to unpack")
    args = parser.parse_args()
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
    # A no-op run's process starts under Wine take either about 25 or about
    # 55 ms, so the median of eleven rounds moved by a tenth from run to run;
    # a round of both programs costs a tenth of a second.
    ctx.startup_rounds = 3 if args.smoke else max(ctx.rounds * 20 + 1, 101)

    if args.smoke:
        names = ["files:20", "bulk:2"]
    elif args.quick:
        names = ["app", "large", "tiny"]
    else:
        names = ["app", "large", "tiny", "files:1000", "bulk:16", "bulk:64"]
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
    if args.smoke:
        report["cache"] = bench_cache(ctx, generate(ctx.work, "files:20", ctx.seed), "files:20")
    else:
        report["cache"] = bench_cache(ctx, python_stdlib(ctx.work), "/usr/lib/python3.11")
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
    table = render(report)
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write(table)
    if shutil.which("gnuplot"):
        plot(report, out_dir)
    elif not args.smoke:
        ctx.checks.problems.append("gnuplot is missing: no plot")
    print(table)
    if ctx.checks.problems:
        for problem in ctx.checks.problems[:20]:
            log("problem: " + problem)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
