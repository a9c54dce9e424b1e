"""Packing speed and size: molber-pack build against tar | zstd, natively."""
import os
import shlex
import shutil
import subprocess
import time

from .common import MB, log, median, pe_payload, tree_figures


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
