"""The cache record's parse on the host: 100,000 entries, parsed and every
item of the listing checked, timed natively with the memory the parse adds
(bench_record_parse of the host tree)."""
import os
import subprocess

from .common import MB, log

ENTRIES = 100000
TIME_TARGET_MS = 100
MEMORY_TARGET = 40 * MB


def bench_record_parse(host_bin, entries=ENTRIES):
    program = os.path.join(host_bin, "bench", "bench_record_parse")
    if not os.path.exists(program):
        return None
    log("cache record parse: %d entries" % entries)
    out = subprocess.run([program, str(entries), "5"], capture_output=True, text=True, check=True).stdout.split()
    return {"entries": int(out[0]), "folders": int(out[1]), "bytes": int(out[2]), "parse_ms": float(out[3]),
            "check_ms": float(out[4]), "memory": int(out[5])}


def render_record_parse(r, verdict):
    if r is None:
        return ["| cache record parse (host) | - | not run (the host tree's bench_record_parse is missing) | <= %d ms, "
                "<= 40 MB | - |" % TIME_TARGET_MS]
    return ["| cache record parse (host, natively) | %s entries in %s folders, record %.1f MB | parse %.1f ms, then "
            "every item checked %.1f ms; the parse adds %.1f MB | parse <= %d ms and <= 40 MB | %s |" % (
                format(r["entries"], ","), format(r["folders"], ","), r["bytes"] / MB, r["parse_ms"], r["check_ms"],
                r["memory"] / MB, TIME_TARGET_MS,
                verdict(r["parse_ms"] <= TIME_TARGET_MS and r["memory"] <= MEMORY_TARGET))]
