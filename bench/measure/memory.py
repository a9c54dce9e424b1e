"""The parent's peak working set for frames of several windows."""
import os

from .common import MB, log, median, quote, win_path, window_payload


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
