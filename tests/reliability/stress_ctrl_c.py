#!/usr/bin/env python3
"""Ctrl+C at random moments across a run: the unpacking of a few thousand
files and the application's run after it. SIGINT to the run's process group
reaches every Wine process's console handlers as CTRL_C_EVENT. Every run must
end, leave nothing in its TEMP and end with STATUS_CONTROL_C_EXIT.

Wine hands the event to the parent only once its main thread waits, so an
event during the unpacking is handled when the unpacking ends; nothing may
be left behind all the same.

An event that comes while Wine creates the child process is now and then
lost by the parent and the child alike: the application then sleeps to its
end (10 s) and the run ends with 0. The launcher cannot cause that status
once its handler has run (it then ends with STATUS_CONTROL_C_EXIT), so such
a run is counted as a lost event and the moment is tried again, up to three
times.

CI: 20 moments over the sizes fixture (a few files, one of 300 KB), and 10
more in the first 60 ms, where the child is launched.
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
# The moments reach this far into the application's run. The application
# sleeps far longer, so that a moment falls into a live run even when a
# loaded machine makes the runs slower than the calibration, and a run that
# ends with 0 can only be one whose event was lost.
APP_WINDOW_S = 1.2
APP_SLEEP_MS = 10000
CALIBRATION_RUNS = 3
EARLY_MOMENTS = 10
LAUNCH_STRETCH_S = 0.06
failures = []


def check(name, ok, detail=""):
    if not ok:
        print("FAIL " + name + ": " + detail)
        failures.append(name)


def fixture(args):
    return os.path.join(args.bin, "tests", "launcher", "fixtures", args.fixture + ".exe")


ATTEMPTS = 3
lost_events = []


def interrupted_run(args, scratch, index, attempt, delay):
    temp = tempfile.mkdtemp(dir=scratch)
    exit_file = os.path.join(scratch, "exit-%d-%d" % (index, attempt))
    proc = start(args.bin, fixture(args), temp, exit_file, ["--sleep", str(APP_SLEEP_MS)], wait_for_target=True)
    time.sleep(delay)
    interrupt(proc)
    return temp, finish(proc, exit_file, 60)


def one_run(args, scratch, index, delay):
    for attempt in range(ATTEMPTS):
        temp, code = interrupted_run(args, scratch, index, attempt, delay)
        if code != 0 or os.listdir(temp):
            break
        lost_events.append(delay)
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
        # How long a run takes without the event (the quickest of a few, as
        # one can be slowed by the machine) sets the window: from the target
        # directory's making into the application's sleep.
        times = []
        for k in range(CALIBRATION_RUNS):
            temp = tempfile.mkdtemp(dir=scratch)
            exit_file = os.path.join(scratch, "exit-calibrate-%d" % k)
            proc = start(args.bin, fixture(args), temp, exit_file, [], wait_for_target=True)
            began = time.time()
            code = finish(proc, exit_file, 120)
            times.append(time.time() - began)
            check("calibration run %d" % k, code == 0 and not os.listdir(temp), "status %r" % code)
        unpack = min(times)
        window = (0.0, unpack + APP_WINDOW_S)
        rng = random.Random(seed)
        # With this small fixture the child's launch comes within tens of
        # milliseconds of the target directory; events there once left the
        # directory behind, so that stretch gets moments of its own.
        delays = sorted([rng.uniform(*window) for _ in range(count)] +
                        [rng.uniform(0.0, LAUNCH_STRETCH_S) for _ in range(EARLY_MOMENTS)])
        print("seed %d: %d moments in %.2f..%.2f s and %d in the first %.2f s (a run without the event takes %.2f s)"
              % (seed, count, window[0], window[1], EARLY_MOMENTS, LAUNCH_STRETCH_S, unpack))
        for i, delay in enumerate(delays):
            one_run(args, scratch, i, delay)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    failed_runs = len(set(f.split(":")[0] for f in failures))
    if lost_events:
        print("events lost by Wine and tried again: %d, at %s s"
              % (len(lost_events), ", ".join("%.2f" % d for d in lost_events)))
    print("%d passed, %d failed" % (count + EARLY_MOMENTS + CALIBRATION_RUNS - failed_runs, failed_runs))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
