"""Shared pieces of the benchmark: workloads, the packer and the Windows-side
timer driven from here, the checks every measurement's runs pass, medians."""
import os
import shutil
import statistics
import struct
import subprocess
import sys


# The bench folder: the workload generator beside the suite, the project's
# scripts above it.
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
        subprocess.run([self.args.pack, "attach", "--no-check-payload", "--payload", payload, "--stub", self.args.stub, "-o", exe],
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


def seconds_of(runs):
    return median([r[0] for r in runs])


def phase_of(runs, index):
    return median([r[3 + index] for r in runs])


def ratio(a, b):
    return a / b if b > 0 else float("nan")


def verdict(ok):
    """A figure against its target, as the report's tables say it."""
    return "met" if ok else "**missed**"
