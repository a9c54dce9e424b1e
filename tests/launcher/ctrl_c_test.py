#!/usr/bin/env python3
"""Ctrl+C for real: SIGINT to a run's process group reaches every Wine
process's console handlers as CTRL_C_EVENT, as a console delivers it.

Checks, for moments during the unpacking of a few thousand files and while
the application runs (one that ends on the event, one that ignores it and
one that handles it and exits with a status of its own, as a library and as
a program started as it is): nothing is left in the run's TEMP and no run
hangs. A run ends with the application's own status: STATUS_CONTROL_C_EXIT
when the event ends a library's run (as on Windows, also under Wine, whose
own default gives 0), the plain program's status when it ends a program,
the one the application chose when it handles the event, and
STATUS_CONTROL_C_EXIT when it is terminated after its grace period. The
status must not depend on which process the event reached first.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wine_spawn import finish, interrupt, start, winpath  # noqa: E402
from script_checks import arguments, check_step as check, steps_finish  # noqa: E402

STATUS_CONTROL_C_EXIT = 0xC000013A


def leftovers(temp):
    return [n for n in os.listdir(temp) if not n.endswith(".ready")]


def during_unpacking(args, scratch, delay):
    temp = tempfile.mkdtemp(dir=scratch)
    exit_file = os.path.join(scratch, "exit-%f" % delay)
    proc = start(args.bin, os.path.join(args.fixtures, "many.exe"), temp, exit_file, [], wait_for_target=True)
    time.sleep(delay)
    interrupt(proc)
    code = finish(proc, exit_file, 60)
    name = "ctrl-c %.2f s into the unpacking" % delay
    check(name + ": ends", code is not None, "hung")
    check(name + ": spawner reported", code != -1, "no exit code")
    left = leftovers(temp)
    check(name + ": nothing left", not left, repr(left[:3]))
    # A run the event missed entirely (it finished first) ends with 0.
    check(name + ": status", code in (STATUS_CONTROL_C_EXIT, 0), "status 0x%X" % (code or 0))


def interrupted_child(args, scratch, exe, behaviour):
    """Runs exe with the probe's arguments for behaviour, sends Ctrl+C once
    the application is running, and gives its status, the seconds it took
    to end after the event and its TEMP."""
    temp = tempfile.mkdtemp(dir=scratch)
    ready = os.path.join(temp, "app.ready")
    exit_file = os.path.join(scratch, "exit-child-%s-%s" % (behaviour, os.path.basename(exe)))
    app_args = ["--sleep", "60000"] + BEHAVIOURS[behaviour] + ["--ready", winpath(ready)]
    proc = start(args.bin, exe, temp, exit_file, app_args)
    deadline = time.time() + 30
    while not os.path.exists(ready) and time.time() < deadline:
        time.sleep(0.05)
    check("ctrl-c, %s that %s: started" % (os.path.basename(exe), behaviour), os.path.exists(ready),
          "the application never started")
    sent = time.time()
    interrupt(proc)
    code = finish(proc, exit_file, 60)
    return code, time.time() - sent, temp


def while_child_runs(args, scratch, packed, behaviour, expected):
    if expected is PLAIN:
        plain = os.path.join(args.bin, "tests", "launcher", "probe_exe.exe")
        expected, _, _ = interrupted_child(args, scratch, plain, behaviour)
        check("ctrl-c, the plain program that %s: ends" % behaviour, expected not in (None, -1), "no status")
    code, took, temp = interrupted_child(args, scratch, os.path.join(args.fixtures, packed), behaviour)
    name = "ctrl-c while a child that %s runs (%s)" % (behaviour, packed)
    check(name + ": ends", code is not None, "hung")
    check(name + ": status", code == expected, "status 0x%X, not 0x%X" % (code or 0, expected or 0))
    check(name + ": nothing left", not leftovers(temp), repr(leftovers(temp)[:3]))
    if behaviour == "ignores it":
        check(name + ": terminated after the grace period", 4.5 <= took < 20, "took %.1f s" % took)
    else:
        check(name + ": no grace period", took < 4.5, "took %.1f s" % took)


BEHAVIOURS = {
    "ends on it": [],
    "ignores it": ["--ignore-ctrl-c"],
    "exits 255 on it": ["--exit-on-ctrl-c", "255"],
}

# The status of the same program run plain and interrupted the same way.
PLAIN = object()

# The application's own status passes through: a library's child ends on
# the event with the interrupt status, a program as the runtime ends it
# (with 0 under Wine), and one still running after its grace period is
# terminated with the interrupt status.
CHILD_CASES = [
    ("probe.exe", "ends on it", STATUS_CONTROL_C_EXIT),
    ("probe.exe", "ignores it", STATUS_CONTROL_C_EXIT),
    ("probe.exe", "exits 255 on it", 255),
    ("program.exe", "ends on it", PLAIN),
    ("program.exe", "ignores it", STATUS_CONTROL_C_EXIT),
    ("program.exe", "exits 255 on it", 255),
]


def main():
    args = arguments("bin", "fixtures", delays="0.0,0.02,0.1,0.3,0.8")
    scratch = tempfile.mkdtemp(prefix="ctrlc-", dir=os.path.join(args.bin, "scratch")
                               if os.path.isdir(os.path.join(args.bin, "scratch")) else None)
    try:
        for delay in [float(d) for d in args.delays.split(",")]:
            during_unpacking(args, scratch, delay)
        for packed, behaviour, expected in CHILD_CASES:
            while_child_runs(args, scratch, packed, behaviour, expected)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return steps_finish()


if __name__ == "__main__":
    sys.exit(main())
