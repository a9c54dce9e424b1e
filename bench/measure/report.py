"""The markdown table and the plot of a run's figures."""
import math
import os
import subprocess

from .common import MB, ratio, verdict
from . import size as size_rows
from .record import render_record_parse

UNPACK_TARGET = 1.05
REMOVAL_TARGET = 1.10
CACHED_WARM_TARGET = 1.3
CACHED_COLD_TARGET = 1.10
CHECK_TARGET_MS = 5.0


def removal_met(row):
    return row["launcher_removal"] <= REMOVAL_TARGET * row["floor_delete"]


def per_file_us(seconds, files):
    return seconds / files * 1e6 if files else float("nan")


def render_cached_program(n):
    program = ratio(n["packed"], n["plain"])
    return ("| cached, warm run of a program entry vs the plain program from its own folder | node.exe 22.12.0 and a "
            "script that exits, %d rounds | %.1f ms vs %.1f ms, ratio %.2f; the plain program through a minimal "
            "starter (one more process, the platform's own cost) %.1f ms, ratio %.2f | ratio <= %.1f | %s |"
            % (n["rounds"], n["packed"] * 1000, n["plain"] * 1000, program, n["start"] * 1000,
               ratio(n["start"], n["plain"]), CACHED_WARM_TARGET, verdict(program <= CACHED_WARM_TARGET)))


def render_cache(c):
    """The cached library entry's rows: the warm run against a plain exe and
    the per-run mode, the cold run, the check per 1,000 files and its other
    routes."""
    lines = []
    where = "%s, %d files, %.1f MB" % (c["tree"], c["files"], c["bytes"] / MB)
    warm = ratio(c["second"], c["plain"])
    lines.append("| cached, warm run of a library entry vs a plain no-op exe | %s, %d rounds | %.1f ms vs %.1f ms, "
                 "ratio %.2f | ratio <= %.1f | %s |" % (where, c["rounds"], c["second"] * 1000, c["plain"] * 1000,
                                                       warm, CACHED_WARM_TARGET, verdict(warm <= CACHED_WARM_TARGET)))
    lines.append("| cached, warm run vs the per-run mode | %s | %.1f ms vs %.1f ms, ratio %.3f | reported | - |" % (
        where, c["second"] * 1000, c["per-run"] * 1000, ratio(c["second"], c["per-run"])))
    cold = ratio(c["first"], c["per-run"])
    lines.append("| cached, cold (first) run vs the per-run mode | %s | %.1f ms vs %.1f ms, ratio %.2f | ratio <= "
                 "%.2f | %s |" % (where, c["first"] * 1000, c["per-run"] * 1000, cold, CACHED_COLD_TARGET,
                                  verdict(cold <= CACHED_COLD_TARGET)))
    lines.append("| the check, per 1,000 files | %s | %.1f ms (a warm run less a one-file cache's, the median of "
                 "the %d rounds' differences: %.1f ms, with the record and the key's hash of the larger payload; "
                 "medians %.1f ms and %.1f ms); the platform's listing of the same tree %.1f ms (%.1f ms for %d "
                 "files) | <= %.0f ms | %s |" % (
                     where, c["check_per_1000"], c["rounds"], c["check"] * 1000, c["second"] * 1000,
                     c["one-file"] * 1000, c["walk_per_1000"], c["walk"] * 1000, c["listed"], CHECK_TARGET_MS,
                     verdict(c["check_per_1000"] <= CHECK_TARGET_MS)))
    r = c.get("routes")
    if r:
        lines.append("| the check's other routes, per 1,000 files | %s | the listing: a directory's open %.0f us "
                     "and close %.0f us, %.1f us per listed entry; an attribute query by full path for every "
                     "file instead %.1f ms; the directories' last-write times alone %.2f ms; the quick check's "
                     "native queries of every directory and file on 1, 2, 4 and 8 threads %.1f, %.1f, %.1f and "
                     "%.1f ms, a thread's start %.0f us in its creator's call and %.0f us until it runs, its end "
                     "%.0f us (bench_check_routes.exe) | reported | - |" % (
                         where, r["open_us"], r["close_us"], r["entry_us"], r["query_us"], r["times_ms"],
                         r["threads_1_ms"], r["threads_2_ms"], r["threads_4_ms"], r["threads_8_ms"],
                         r["thread_call_us"], r["thread_start_us"], r["thread_end_us"]))
    return lines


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
                     " %.3f s (%.2f) | ratio <= %.2f; removal <= %.1fx the floor's | %s; removal %s |" % (
                         r["label"], r["files"], r["bytes"] / MB, r["payload"] / MB, r["launcher"], r["floor"],
                         r["ratio"], r["launcher_unpack"], r["floor_write"], ratio(r["launcher_unpack"], r["floor_write"]),
                         r["launcher_removal"], r["floor_delete"], ratio(r["launcher_removal"], r["floor_delete"]),
                         UNPACK_TARGET, REMOVAL_TARGET, verdict(r["ratio"] <= UNPACK_TARGET), verdict(removal_met(r))))
    many = [r for r in report["unpack"]["rows"] if r["files"] >= 100]
    if many:
        lines.append("| removal per file against DeleteFileW | %s | %s | <= %.1fx the floor's DeleteFileW and "
                     "RemoveDirectoryW loop | %s |" % (
                         ", ".join(r["label"] for r in many),
                         "; ".join("%s: launcher %.0f us, floor %.0f us a file (%.2f)" % (
                             r["label"], per_file_us(r["launcher_removal"], r["files"]),
                             per_file_us(r["floor_delete"], r["files"]), ratio(r["launcher_removal"], r["floor_delete"]))
                             for r in many),
                         REMOVAL_TARGET, verdict(all(removal_met(r) for r in many))))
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
    if report.get("prebuilt"):
        from measure.prebuilt import render_prebuilt
        lines.append(render_prebuilt(report["prebuilt"]))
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
        lines += render_cache(c)
    else:
        lines.append("| cached rows | - | not run (the cached build failed; see the problems) | - | **missed** |")
    n = report.get("cached_program")
    if n:
        lines.append(render_cached_program(n))
    lines += render_record_parse(report.get("record_parse"), verdict)
    lines += size_rows.render(report["sizes"])
    threads = report["packing"][0]["threads_option"] if report["packing"] else False
    lines += ["", "molber-pack %s --threads option%s." % (
        "has a" if threads else "has no", " (run with --threads 0)" if threads else "; it compressed on one thread"),
              "Plot: %s (net unpack time against payload size and against file count)." % report.get("plot", "unpack.png"),
              "Loader trace of the no-op runs: startup_trace.md."]
    return "\n".join(lines) + "\n"


def plot_data(report, out_dir):
    rows = report["unpack"]["rows"]
    data = os.path.join(out_dir, "unpack.dat")
    with open(data, "w") as f:
        f.write("# label files megabytes launcher_s floor_s launcher_unpack_s launcher_removal_s\n")
        for r in rows:
            f.write("%s %d %.3f %.4f %.4f %.4f %.4f\n" % (r["label"], r["files"], r["bytes"] / MB, r["launcher"],
                                                        r["floor"], r["launcher_unpack"], r["launcher_removal"]))
    return rows, data


def plot(report, out_dir):
    _, data = plot_data(report, out_dir)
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
    return "unpack.png"


def plot_svg(report, out_dir):
    """The same two panels drawn without gnuplot, as SVG: points on
    logarithmic x axes, seconds on linear y axes."""
    rows, _ = plot_data(report, out_dir)
    series = [("launcher", "launcher", "#c0392b"), ("floor", "floor", "#2471a3"),
              ("launcher_removal", "launcher: removal part", "#7d3c98")]
    width, height, margin = 560, 400, 60
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
             'font-size="11">' % (2 * width, height + 40),
             '<text x="%d" y="16" text-anchor="middle">Net unpack time under Wine (medians; less the app-only run)'
             '</text>' % width]
    for panel, (key, label) in enumerate((("bytes", "uncompressed payload (MB)"), ("files", "files"))):
        left = panel * width + margin
        xs = [max(r[key] / (MB if key == "bytes" else 1), 1e-3) for r in rows]
        ys = [r[name] for r in rows for name, _, _ in series]
        lo, hi = math.log10(min(xs)) - 0.2, math.log10(max(xs)) + 0.2
        top = max(max(ys), 1e-3) * 1.1
        def px(x):
            return left + (math.log10(x) - lo) / (hi - lo) * (width - 2 * margin)
        def py(y):
            return 30 + height - margin - max(y, 0) / top * (height - 2 * margin)
        parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#888"/>' % (
            left, 30 + margin, width - 2 * margin, height - 2 * margin))
        parts.append('<text x="%d" y="%d" text-anchor="middle">%s (log)</text>' % (
            left + (width - 2 * margin) // 2, height + 20, label))
        for i in range(5):
            y = top * i / 4
            parts.append('<text x="%d" y="%.0f" text-anchor="end">%.2f s</text>' % (left - 4, py(y) + 4, y))
        for name, title, colour in series:
            for x, r in zip(xs, rows):
                parts.append('<circle cx="%.1f" cy="%.1f" r="4" fill="%s"><title>%s %s: %.3f s</title></circle>' % (
                    px(x), py(r[name]), colour, r["label"], title, r[name]))
        for x, r in zip(xs, rows):
            parts.append('<text x="%.1f" y="%.1f" text-anchor="middle">%s</text>' % (px(x), py(r["launcher"]) - 8,
                                                                                  r["label"]))
        for i, (_, title, colour) in enumerate(series):
            parts.append('<text x="%d" y="%d" fill="%s">&#9679; %s</text>' % (left + 140 * i, height + 36, colour,
                                                                               title))
    parts.append("</svg>")
    with open(os.path.join(out_dir, "unpack.svg"), "w") as f:
        f.write("\n".join(parts) + "\n")
    return "unpack.svg"
