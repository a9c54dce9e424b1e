"""The cached mode's rows: a second run (the check and two process starts)
against a plain exe and against the per-run mode, a first run against the
per-run mode, and the check's cost per 1,000 files beside the platform's
own listing of the same tree."""
import os
import shutil

from .common import log, phase_of, quote, seconds_of, tree_figures, win_path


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
