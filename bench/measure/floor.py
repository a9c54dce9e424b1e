"""Unpacking against the floor (the plain decoder that writes and deletes the
same files), and the look for ended runs' directories in a crowded TEMP."""
import os
import shutil

from .common import log, phase_of, quote, ratio, seconds_of, tree_figures, win_path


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
