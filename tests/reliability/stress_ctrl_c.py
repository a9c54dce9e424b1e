#!/usr/bin/env python3
"""Ctrl+C at random moments across a run: the unpacking of a few thousand
files and the application's run after it. SIGINT to the run's process group
reaches every Wine process's console handlers as CTRL_C_EVENT. Every run must
end, leave nothing in its TEMP and end with STATUS_CONTROL_C_EXIT.

Wine hands the event to the parent only once its main thread waits, so an
event during the unpacking is handled when the unpacking ends; nothing may
be left behind all the same.

CI: 20 moments over the sizes fixture (a few files, one of 300 KB).
MOLBER_STRESS_LONG=1: 100 moments over the many fixture (3000 files, whose
unpacking takes seconds under Wine). MOLBER_STRESS_SEED fixes the moments.
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wine_spawn import finish, interrupt, start  # noqa: E402

STATUS_CONTROL_C_EXIT = 0xC000013A
# The application sleeps this long after the unpacking, so that every moment
# up to the end of the window falls into a live run.
APP_SLEEP_MS = 1500
failures = []


def check(name, ok, detail=""):
    if not ok:
        print("FAIL " + name + ": " + detail)
        failures.append(name)


def fixture(args):
    return os.path.join(args.bin, "tests", "launcher", "fixtures", args.fixture + ".exe")


def one_run(args, scratch, index, delay):
    temp = tempfile.mkdtemp(dir=scratch)
    exit_file = os.path.join(scratch, "exit-%d" % index)
    proc = start(args.bin, fixture(args), temp, exit_file, ["--sleep", str(APP_SLEEP_MS)], wait_for_target=True)
    time.sleep(delay)
    interrupt(proc)
    code = finish(proc, exit_file, 60)
    name = "ctrl-c at %.2f s (run %d)" % (delay, index)
    check(name + ": ends", code is not None, "hung")
    check(name + ": spawner reported", code != -1, "no exit code")
    check(name + ": status", code == STATUS_CONTROL_C_EXIT, "status 0x%X" % ((code or 0) & 0xFFFFFFFF))
    left = os.listdir(temp)
    check(name + ": nothing left", not left, repr(left[:3]))
    return code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    long_version = os.environ.get("MOLBER_STRESS_LONG") == "1"
    count = 100 if long_version else 20
    args.fixture = "many" if long_version else "sizes"
    seed = int(os.environ.get("MOLBER_STRESS_SEED", str(int(time.time()))))
    base = os.path.join(args.bin, "scratch")
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="ctrlc-stress-", dir=base)
    try:
        # How long a run takes without the event sets the window.
        temp = tempfile.mkdtemp(dir=scratch)
        proc = start(args.bin, fixture(args), temp, os.path.join(scratch, "exit-calibrate"), [],
                     wait_for_target=True)
        began = time.time()
        code = finish(proc, os.path.join(scratch, "exit-calibrate"), 120)
        unpack = time.time() - began
        check("calibration run", code == 0 and not os.listdir(temp), "status %r" % code)
        # From the target directory's making to just before the application's
        # sleep ends.
        window = (0.0, unpack + APP_SLEEP_MS / 1000.0 - 0.3)
        rng = random.Random(seed)
        delays = sorted(rng.uniform(*window) for _ in range(count))
        print("seed %d: %d moments in %.2f..%.2f s (a run without the event takes %.2f s)"
              % (seed, count, window[0], window[1], unpack))
        for i, delay in enumerate(delays):
            one_run(args, scratch, i, delay)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    failed_runs = len(set(f.split(":")[0] for f in failures))
    print("%d passed, %d failed" % (count + 1 - failed_runs, failed_runs))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
