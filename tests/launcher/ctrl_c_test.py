#!/usr/bin/env python3
"""Ctrl+C for real: SIGINT to a run's process group reaches every Wine
process's console handlers as CTRL_C_EVENT, as a console delivers it.

Checks, for moments during the unpacking of a few thousand files and while
the application runs (one that ends on the event and one that ignores it,
as a library and as a program started as it is):
nothing is left in the run's TEMP, no run hangs, and the status is
STATUS_CONTROL_C_EXIT.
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


def while_child_runs(args, scratch, ignore, packed="probe.exe"):
    temp = tempfile.mkdtemp(dir=scratch)
    ready = os.path.join(temp, "app.ready")
    exit_file = os.path.join(scratch, "exit-child-%d-%s" % (ignore, packed))
    app_args = ["--sleep", "60000", "--ready", winpath(ready)] + (["--ignore-ctrl-c"] if ignore else [])
    proc = start(args.bin, os.path.join(args.fixtures, packed), temp, exit_file, app_args)
    deadline = time.time() + 30
    while not os.path.exists(ready) and time.time() < deadline:
        time.sleep(0.05)
    name = "ctrl-c while a child %s runs (%s)" % ("that ignores it" if ignore else "that ends on it", packed)
    check(name + ": started", os.path.exists(ready), "the application never started")
    sent = time.time()
    interrupt(proc)
    code = finish(proc, exit_file, 60)
    took = time.time() - sent
    check(name + ": ends", code is not None, "hung")
    check(name + ": status", code == STATUS_CONTROL_C_EXIT, "status 0x%X" % (code or 0))
    check(name + ": nothing left", not leftovers(temp), repr(leftovers(temp)[:3]))
    if ignore:
        check(name + ": terminated after the grace period", 4.5 <= took < 20, "took %.1f s" % took)
    else:
        check(name + ": no grace period", took < 4.5, "took %.1f s" % took)


def main():
    args = arguments("bin", "fixtures", delays="0.0,0.02,0.1,0.3,0.8")
    scratch = tempfile.mkdtemp(prefix="ctrlc-", dir=os.path.join(args.bin, "scratch")
                               if os.path.isdir(os.path.join(args.bin, "scratch")) else None)
    try:
        for delay in [float(d) for d in args.delays.split(",")]:
            during_unpacking(args, scratch, delay)
        for packed in ("probe.exe", "program.exe"):
            while_child_runs(args, scratch, ignore=False, packed=packed)
            while_child_runs(args, scratch, ignore=True, packed=packed)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return steps_finish()


if __name__ == "__main__":
    sys.exit(main())
