#!/usr/bin/env python3
"""A warm cached run of a large payload with the key stored at pack time
against the same file whose launcher hashes its payload (the key's resource
renamed, so that the image stores none), interleaved with a plain no-op
exe. Both run the same cache: the key is the same.

  python3 bench/stored_key.py --bin build/windows --pack build/host/tools/pack/molber-pack \
      --work build/bench-key [--mb 200] [--rounds 31]

Under a running Wine (scripts/lib.sh molber_wine_start)."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure.common import Timer, log, median, quote, win_path  # noqa: E402
from measure.cache import keys_of, remove_caches  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the Windows build tree")
    parser.add_argument("--pack", required=True, help="the host packer")
    parser.add_argument("--work", required=True)
    parser.add_argument("--mb", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=31)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    data = os.path.join(args.work, "random-%d.bin" % args.mb)
    if not os.path.exists(data) or os.path.getsize(data) != args.mb << 20:
        with open(data, "wb") as f:
            for _ in range(args.mb):
                f.write(os.urandom(1 << 20))
    app = os.path.join(args.bin, "bench", "bench_app.dll")
    stub = os.path.join(args.bin, "launcher", "molber-launcher.exe")
    stored = os.path.join(args.work, "key-stored.exe")
    status = os.system("%s build --quiet --level 1 --app %s --add %s=data.bin --cache --cache-name key-bench "
                       "--stub %s -o %s" % (args.pack, app, data, stub, stored))
    if status != 0:
        raise SystemExit("the build failed")
    with open(stored, "rb") as f:
        image = bytearray(f.read())
    name = "MOLBER_KEY".encode("utf-16-le")
    # The launcher's code names it too; the resource directory comes after.
    at = image.rfind(name)
    if at < 0:
        raise SystemExit("the key's resource name is not in the file")
    image[at + len(name) - 2:at + len(name)] = "Z".encode("utf-16-le")
    hashed = os.path.join(args.work, "key-hashed.exe")
    with open(hashed, "wb") as f:
        f.write(image)
    plain = os.path.join(args.bin, "bench", "bench_plain.exe")
    timer = Timer(argparse.Namespace(bin=args.bin), args.work)
    remove_caches(["key-bench"])
    timer.runs([("first", quote(win_path(stored)))], 1)
    if len(keys_of("key-bench")) != 1:
        raise SystemExit("the first run made no cache")
    plan = [("stored", quote(win_path(stored))), ("hashed", quote(win_path(hashed))), ("plain", quote(win_path(plain)))]
    log("%d programs x %d rounds, %d MB payload" % (len(plan), args.rounds, args.mb))
    result = timer.runs(plan, args.rounds)
    for label, runs in result.items():
        if any(code != 0 for _, code, *rest in runs):
            raise SystemExit("%s: a run failed" % label)
    if len(keys_of("key-bench")) != 1:
        raise SystemExit("the runs made another cache")
    figures = {label: median([r[0] for r in runs]) * 1000 for label, runs in result.items()}
    pairs = median([a[0] - b[0] for a, b in zip(result["hashed"], result["stored"])]) * 1000
    for label in ("stored", "hashed", "plain"):
        print("%-7s %8.1f ms  %.2f x plain" % (label, figures[label], figures[label] / figures["plain"]))
    print("hashed - stored, round by round: %.1f ms" % pairs)
    remove_caches(["key-bench"])


if __name__ == "__main__":
    main()
