"""The Linux launcher's rows, measured natively side by side in one run:
the whole run of a packed tree against the floor (libzstd decoding, writing
and removing the same tree, natively) and against a self-extracting archive
of the same tree made with Debian's makeself; a packed no-op program against
the plain one; and the cached mode's warm run of a no-op program packed with
the same tree against the plain program. Each row's programs run in interleaved rounds; medians."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from measure.common import HERE, generate, log

NOOP_LIBRARY = b"__attribute__((visibility(\"default\"))) int run_code(int c, char** v, const char* p) { return 0; }\n"


def _time(argv, env, cwd=None):
    """Wall time of one run, from spawn to reaped end, in seconds."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv} ended with {os.waitstatus_to_exitcode(status)}")
    return elapsed


def _rounds(commands, rounds, env):
    """commands: name -> argv. Interleaved rounds after one warm-up each."""
    times = {name: [] for name in commands}
    for argv in commands.values():
        _time(argv, env)
    for _ in range(rounds):
        for name, argv in commands.items():
            times[name].append(_time(argv, env))
    return {name: statistics.median(values) for name, values in times.items()}


def _file_system(path):
    """The type and options of the mount that holds path, as /proc/mounts says."""
    best = ("", "?", "")
    with open("/proc/mounts") as f:
        for line in f:
            _, point, kind, options = line.split()[:4]
            if (path + "/").startswith(point.rstrip("/") + "/") and len(point) >= len(best[0]):
                best = (point, kind, options)
    discard = ",discard" if "discard" in best[2].split(",") else ""
    return best[1] + discard


def _cc(work, name, source_path=None, source=None, options=()):
    out = os.path.join(work, name)
    if source is not None:
        source_path = out + ".c"
        with open(source_path, "wb") as f:
            f.write(source)
    subprocess.run(["cc", "-O2", "-o", out, source_path, *options], check=True)
    return out


def measure(pack, stub, work, seed, rounds, quick=False):
    """The rows as (measurement, workload, figure, target, met) tuples."""
    work = os.path.join(work, "linux")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp)
    env = dict(os.environ, TMPDIR=tmp)
    tree = generate(os.path.dirname(work), "app", seed)
    files = sum(len(names) for _, _, names in os.walk(tree))

    floor = _cc(work, "linux_floor", os.path.join(HERE, "linux_floor.c"), options=["-lzstd"])
    noop = _cc(work, "noop", os.path.join(HERE, "linux_noop.c"))
    library = _cc(work, "noop.so", source=NOOP_LIBRARY, options=["-shared", "-fPIC"])
    packed_tree = os.path.join(work, "packed-tree")
    subprocess.run([pack, "build", "--stub", stub, "--app", library, "--add", tree + "=tree", "-q", "-o", packed_tree],
                   check=True)
    payload = os.path.join(work, "tree.payload")
    subprocess.run([pack, "extract", packed_tree, "--payload", payload], check=True)
    packed_noop = os.path.join(work, "packed-noop")
    subprocess.run([pack, "build", "--stub", stub, "--exe", noop, "-q", "-o", packed_noop], check=True)

    rows = []
    commands = {"packed": [packed_tree], "floor": [floor, payload, os.path.join(tmp, "floor")]}
    makeself = shutil.which("makeself")
    if makeself:
        archive = os.path.join(work, "makeself.run")
        subprocess.run([makeself, "--zstd", "--complevel", "3", "--nox11", "--quiet", tree, archive, "tree", "true"],
                       check=True, capture_output=True)
        commands["makeself"] = [archive, "--quiet", "--nox11"]
    figures = _rounds(commands, rounds, env)
    ratio = figures["packed"] / figures["floor"]
    rows.append(("whole run against the floor", f"app: {files} files", "%.1f ms against %.1f ms: %.2fx" % (
        figures["packed"] * 1e3, figures["floor"] * 1e3, ratio), "<= 1.05x", ratio <= 1.05))
    if makeself:
        ratio = figures["packed"] / figures["makeself"]
        rows.append(("whole run against makeself (zstd)", f"app: {files} files", "%.1f ms against %.1f ms: %.2fx" % (
            figures["packed"] * 1e3, figures["makeself"] * 1e3, ratio), "<= 0.5x", ratio <= 0.5))
    else:
        rows.append(("whole run against makeself", "app", "makeself is missing (apt-get install makeself)",
                     "<= 0.5x", None))
    # The run directory's file system shows: removing a directory on an
    # ext4 mounted with online discard waits for the discard (3 to 4 ms
    # here), which tmpfs does not.
    places = [("TMPDIR on " + _file_system(tmp), tmp)]
    if os.path.isdir("/dev/shm") and _file_system("/dev/shm") != _file_system(tmp):
        shm = tempfile.mkdtemp(prefix="molber-bench-", dir="/dev/shm")
        places.append(("TMPDIR on " + _file_system(shm), shm))
    for label, place in places:
        figures = _rounds({"packed": [packed_noop], "plain": [noop]}, rounds * 20, dict(env, TMPDIR=place))
        extra = figures["packed"] - figures["plain"]
        ratio = figures["packed"] / figures["plain"]
        rows.append(("packed no-op program against the plain one", "one small program, " + label,
                     "%.2f ms against %.2f ms: +%.2f ms, %.2fx" % (figures["packed"] * 1e3, figures["plain"] * 1e3,
                                                                   extra * 1e3, ratio),
                     "<= +2 ms or <= 1.5x", extra <= 0.002 or ratio <= 1.5))
        if place != tmp:
            if os.listdir(place):
                raise RuntimeError(f"runs left {os.listdir(place)} in {place}")
            os.rmdir(place)
    cache = os.path.join(work, "cache")
    os.makedirs(cache, mode=0o700)
    packed_cached = os.path.join(work, "packed-cached")
    subprocess.run([pack, "build", "--stub", stub, "--exe", noop, "--add", tree + "=tree", "--cache", "-q", "-o",
                    packed_cached], check=True)
    cached_env = dict(env, XDG_CACHE_HOME=cache)
    figures = _rounds({"cached": [packed_cached], "plain": [noop]}, rounds * 20, cached_env)
    ratio = figures["cached"] / figures["plain"]
    rows.append(("cached warm run against the plain program", f"app: {files} files",
                 "%.2f ms against %.2f ms: %.2fx" % (figures["cached"] * 1e3, figures["plain"] * 1e3, ratio),
                 "<= 1.3x", ratio <= 1.3))
    left = os.listdir(tmp)
    if left:
        raise RuntimeError(f"runs left {left} in {tmp}")
    return rows


def render(rows, rounds):
    lines = ["# Benchmark: the Linux launcher, natively", "",
             "%d rounds per program (medians, interleaved); machine: %d cores." % (rounds, os.cpu_count()), "",
             "| measurement | workload | figure | target | result |", "|---|---|---|---|---|"]
    for name, workload, figure, target, met in rows:
        result = "not measured" if met is None else "met" if met else "missed"
        lines.append(f"| {name} | {workload} | {figure} | {target} | {result} |")
    return "\n".join(lines) + "\n"


def run_only(pack, stub, work, results, seed, rounds):
    rows = measure(pack, stub, work, seed, rounds)
    table = render(rows, rounds)
    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, "linux.md"), "w") as f:
        f.write(table)
    print(table)
    return 0


if __name__ == "__main__":
    # python3 -m measure.linux PACK STUB WORK RESULTS ROUNDS, from bench/.
    sys.exit(run_only(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], 1, int(sys.argv[5])))
