#!/usr/bin/env python3
"""The check pass of verify and extract on a hostile payload: a packed
executable of a few MB holding a million tiny entries with long names. extract's checks
must take seconds and tens of MB, not minutes and gigabytes.

usage: name_check.py --pack MOLBER_PACK --stub STUB --work DIR [--entries N] [--results FILE]

The last entry repeats the first in another case, so extract refuses the
payload after its checks and writes nothing: the figure is the check pass
alone. verify runs the same checks and passes on the payload without it.
"""
import argparse
import os
import struct
import subprocess
import sys


def record(name, data):
    return name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(data)) + data


# Two long levels above each file: about 420 code units a name, so that
# keeping every name as text would take gigabytes.
LEVEL = "a-long-folder-name-" * 10


def payload(entries, clash, path):
    """Writes the payload to path: the entry stream goes through zstd in
    pieces, never whole in memory."""
    with open(path, "wb") as out:
        out.write(b"KAY")
        out.flush()
        zstd = subprocess.Popen(["zstd", "-3", "-q", "-c", "--no-check"], stdin=subprocess.PIPE, stdout=out)
        zstd.stdin.write(record("app.dll", b"MZ"))
        piece = []
        for i in range(entries - 1):
            piece.append(record("%s%03d\\%s%03d\\f%07d.txt" % (LEVEL, i % 997, LEVEL, i % 991, i), b"x"))
            if len(piece) == 10000:
                zstd.stdin.write(b"".join(piece))
                piece = []
        if clash:
            piece.append(record("APP.DLL", b""))
        zstd.stdin.write(b"".join(piece) + b"\0\0")
        zstd.stdin.close()
        if zstd.wait() != 0:
            sys.exit("zstd failed")
    with open(path, "ab") as out:
        out.write(b"\0\0")
        out.write(struct.pack("<Q", os.path.getsize(path) + 2))


def timed(argv):
    """Wall seconds and peak resident kilobytes of one run, with its status."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", *argv], capture_output=True, text=True)
    seconds, kilobytes = result.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kilobytes), result.returncode, result.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pack", required=True)
    parser.add_argument("--stub", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--entries", type=int, default=1000000)
    parser.add_argument("--results")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    rows = []
    for clash in (False, True):
        raw = os.path.join(args.work, "clash.bin" if clash else "plain.bin")
        exe = os.path.join(args.work, "clash.exe" if clash else "plain.exe")
        payload(args.entries, clash, raw)
        subprocess.run([args.pack, "attach", "--no-check-payload", "--payload", raw, "--stub", args.stub, "-o", exe], check=True)
        if clash:
            into = os.path.join(args.work, "into")
            seconds, kilobytes, status, err = timed([args.pack, "extract", exe, into])
            written = os.path.exists(into)
            command = "extract (refused after the checks)"
            ok = status == 2 and "appears twice" in err and not written
        else:
            seconds, kilobytes, status, err = timed([args.pack, "verify", exe])
            command = "verify"
            ok = status == 0
        rows.append("| %s | %d entries, exe %.1f MB | %.2f s, %.1f MB peak | %s |" %
                    (command, args.entries + clash, os.path.getsize(exe) / 1e6, seconds, kilobytes / 1024.0,
                     "as expected" if ok else "UNEXPECTED: status %d %s" % (status, err.strip()[-200:])))
    table = "| command | payload | time, memory | result |\n|---|---|---|---|\n" + "\n".join(rows) + "\n"
    print(table, end="")
    if args.results:
        with open(args.results, "w") as out:
            out.write("# Name checks on a million tiny entries\n\n"
                      "`bench/name_check.py --pack build/host/tools/pack/molber-pack "
                      "--stub build/windows/launcher/molber-launcher.exe --work /tmp/name-check "
                      "--results bench/results/name_check.md`\n\n" + table)
    return 0 if all("as expected" in row for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
