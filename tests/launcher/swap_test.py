#!/usr/bin/env python3
"""Directories swapped for links while a removal walks them.

A directory of 2,000 subdirectories is removed, once by a later run's sweep
(a stale directory of an ended run) and once by the run's own removal (a
tree the application left). As soon as the removal has begun (the first
subdirectory's file is gone), each subdirectory that is left is renamed
away and replaced by a link to a victim directory outside. Under Wine the
link is a unix symbolic link, which Wine lists as a directory reparse point
and follows when opened. The victim's files must all survive, and a stale
directory that no one swaps must go.
"""
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wine_spawn import finish, start, winpath  # noqa: E402
from script_checks import arguments, check_step as check, steps_finish  # noqa: E402

SUBDIRS = 2000
VICTIM_FILES = 10
# No process has this id: the sweep takes the directory for an ended run's.
DEAD_PID = "4294967292"



def make_tree(root):
    os.makedirs(root)
    for i in range(SUBDIRS):
        sub = os.path.join(root, "d%04d" % i)
        os.mkdir(sub)
        with open(os.path.join(sub, "f.bin"), "w") as f:
            f.write("left")
    # The order in which a walk meets the names: NTFS and Wine list them
    # sorted.
    return sorted(os.listdir(root))


def make_victim(scratch, tag):
    victim = os.path.join(scratch, "victim-" + tag)
    os.makedirs(victim)
    for i in range(VICTIM_FILES):
        with open(os.path.join(victim, "keep%d.txt" % i), "w") as f:
            f.write("must survive")
    return victim


class Swapper(threading.Thread):
    """Waits for the removal to begin in root, then swaps what is left,
    the names the walk meets last first."""

    def __init__(self, root, order, victim, away):
        super().__init__(daemon=True)
        self.root, self.order, self.victim, self.away = root, order, victim, away
        self.swapped = 0
        self.began = False

    def run(self):
        first = os.path.join(self.root, self.order[0], "f.bin")
        deadline = time.time() + 60
        while os.path.exists(first) and time.time() < deadline:
            pass
        self.began = not os.path.exists(first)
        os.makedirs(self.away, exist_ok=True)
        for name in reversed(self.order):
            path = os.path.join(self.root, name)
            try:
                os.rename(path, os.path.join(self.away, name))
                os.symlink(self.victim, path)
                self.swapped += 1
            except OSError:
                pass


def victim_intact(victim):
    names = sorted(os.listdir(victim)) if os.path.isdir(victim) else []
    return len(names) == VICTIM_FILES, repr(names[:5]) + " (%d files)" % len(names)


def sweep_case(args, scratch, swap):
    tag = "sweep-swapped" if swap else "sweep-plain"
    temp = os.path.join(scratch, "temp-" + tag)
    os.makedirs(temp)
    stale = os.path.join(temp, "onefile_%s_123456_swapVictim0" % DEAD_PID)
    order = make_tree(stale)
    victim = make_victim(scratch, tag)
    swapper = Swapper(stale, order, victim, os.path.join(scratch, "away-" + tag))
    if swap:
        swapper.start()
    exit_file = os.path.join(scratch, "exit-" + tag)
    proc = start(args.bin, os.path.join(args.fixtures, "probe.exe"), temp, exit_file, [])
    code = finish(proc, exit_file, 120)
    check(tag + ": the run ends well", code == 0, repr(code))
    if swap:
        swapper.join(60)
        check(tag + ": the swap came while the sweep ran", swapper.began and swapper.swapped > 0,
              "began=%s swapped=%d" % (swapper.began, swapper.swapped))
        print("note: %d subdirectories swapped for links" % swapper.swapped)
        ok, detail = victim_intact(victim)
        check(tag + ": the victim survives the sweep", ok, detail)
    else:
        # The sweep's time is bounded: under Wine one run takes a few
        # hundred of the subdirectories, and the next runs the rest.
        left = len(os.listdir(stale)) if os.path.isdir(stale) else 0
        check(tag + ": the sweep removes the stale directory's entries", left < SUBDIRS, "%d left" % left)


def own_removal_case(args, scratch):
    tag = "own-removal-swapped"
    temp = os.path.join(scratch, "temp-" + tag)
    os.makedirs(temp)
    ready = os.path.join(scratch, tag + ".ready")
    go = os.path.join(scratch, tag + ".go")
    exit_file = os.path.join(scratch, "exit-" + tag)
    proc = start(args.bin, os.path.join(args.fixtures, "probe.exe"), temp, exit_file,
                 ["--ready", winpath(ready), "--wait-for", winpath(go)])
    deadline = time.time() + 30
    while not os.path.exists(ready) and time.time() < deadline:
        time.sleep(0.01)
    targets = [n for n in os.listdir(temp) if n.startswith("onefile_")]
    check(tag + ": the application runs", os.path.exists(ready) and len(targets) == 1, repr(targets))
    if len(targets) != 1:
        open(go, "w").close()
        finish(proc, exit_file, 60)
        return
    tree = os.path.join(temp, targets[0], "tree")
    order = make_tree(tree)
    victim = make_victim(scratch, tag)
    swapper = Swapper(tree, order, victim, os.path.join(scratch, "away-" + tag))
    swapper.start()
    open(go, "w").close()
    code = finish(proc, exit_file, 120)
    swapper.join(60)
    check(tag + ": the run ends with the application's status", code == 0, repr(code))
    check(tag + ": the swap came while the removal ran", swapper.began and swapper.swapped > 0,
          "began=%s swapped=%d" % (swapper.began, swapper.swapped))
    print("note: %d subdirectories swapped for links" % swapper.swapped)
    ok, detail = victim_intact(victim)
    check(tag + ": the victim survives the removal", ok, detail)


def main():
    args = arguments("bin", "fixtures")
    base = os.path.join(args.bin, "scratch")
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="swap-", dir=base)
    try:
        sweep_case(args, scratch, swap=False)
        sweep_case(args, scratch, swap=True)
        own_removal_case(args, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return steps_finish()


if __name__ == "__main__":
    sys.exit(main())
