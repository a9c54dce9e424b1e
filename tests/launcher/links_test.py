#!/usr/bin/env python3
"""A link out of the run directory, as Wine can have one: a unix symbolic
link to a directory, which Wine lists as a directory reparse point. (A
Windows program cannot make a junction or a symbolic link under Wine 8.)

The link is made inside the run directory while the application runs,
pointing at a directory outside with a file in it. The run's removal and
the next run's sweep must both leave that file alone. Everything else in
the run directory goes; the link itself stays where the system cannot
delete it as a link (Wine 8 opens its target instead).
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wine_spawn import finish, start, winpath  # noqa: E402
from script_checks import arguments, check_step as check, steps_finish  # noqa: E402



def run(args, scratch, temp, tag, app_args):
    exit_file = os.path.join(scratch, "exit-" + tag)
    proc = start(args.bin, os.path.join(args.fixtures, "probe.exe"), temp, exit_file, app_args)
    return proc, exit_file


def main():
    args = arguments("bin", "fixtures")
    base = os.path.join(args.bin, "scratch")
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="links-", dir=base)
    try:
        temp = os.path.join(scratch, "temp")
        outside = os.path.join(scratch, "outside")
        os.makedirs(temp)
        os.makedirs(outside)
        with open(os.path.join(outside, "keep.txt"), "w") as f:
            f.write("must survive")
        ready = os.path.join(scratch, "app.ready")
        proc, exit_file = run(args, scratch, temp, "first", ["--sleep", "2000", "--ready", winpath(ready)])
        deadline = time.time() + 30
        while not os.path.exists(ready) and time.time() < deadline:
            time.sleep(0.05)
        targets = [n for n in os.listdir(temp) if n.startswith("onefile_")]
        check("the application runs", os.path.exists(ready) and len(targets) == 1, repr(targets))
        if not targets:
            return 1
        target = os.path.join(temp, targets[0])
        os.symlink(outside, os.path.join(target, "dirlink"))
        code = finish(proc, exit_file, 60)
        check("the run ends with the application's status", code == 0, repr(code))
        check("the file behind the link survives the removal",
              os.path.exists(os.path.join(outside, "keep.txt")), repr(os.listdir(outside)))
        left = os.listdir(target) if os.path.isdir(target) else []
        check("nothing but the link is left", left in ([], ["dirlink"]), repr(left))
        if left:
            print("note: this system cannot delete the link as a link; it stays, and no shell deletion runs over it")
        proc, exit_file = run(args, scratch, temp, "second", [])
        code = finish(proc, exit_file, 60)
        check("the next run, whose sweep finds the directory, ends well", code == 0, repr(code))
        check("the file behind the link survives the sweep", os.path.exists(os.path.join(outside, "keep.txt")))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return steps_finish()


if __name__ == "__main__":
    sys.exit(main())
