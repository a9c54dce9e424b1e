#!/usr/bin/env python3
"""The cached mode against what a Windows program cannot set up under Wine:
a unix symbolic link at the cache's place, which Wine lists as a directory
reparse point, and a real Ctrl+C (SIGINT to the run's process group).

- A link at <place>\\<key> is never followed: the run falls back to a
  per-run directory in TEMP, and what the link points at is untouched.
- Ctrl+C while the application runs from the cache removes nothing of it.
- Ctrl+C during the population leaves no cache at the final name and no
  unfinished sibling.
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


def tree(root):
    """Every file below root with its size, links not followed."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = os.lstat(path).st_size
    return found


def keys(place):
    return sorted(n for n in os.listdir(place) if len(n) == 16) if os.path.isdir(place) else []


def siblings(place):
    return sorted(n for n in os.listdir(place) if n.startswith("partial_")) if os.path.isdir(place) else []


def run(args, scratch, exe, temp, tag, app_args=(), env=()):
    exit_file = os.path.join(scratch, "exit-" + tag)
    proc = start(args.bin, os.path.join(args.fixtures, exe), temp, exit_file, app_args, env=env)
    return proc, exit_file


def run_to_end(args, scratch, exe, temp, tag, env=()):
    proc, exit_file = run(args, scratch, exe, temp, tag, env=env)
    return finish(proc, exit_file, 120)


def link_at_place(args, scratch):
    learn = tempfile.mkdtemp(dir=scratch)
    run_to_end(args, scratch, "cache_in_temp.exe", learn, "learn")
    key = keys(os.path.join(learn, "molber-cache"))
    check("a first run makes the cache", len(key) == 1, repr(key))
    if not key:
        return
    temp = tempfile.mkdtemp(dir=scratch)
    # What the link leads to is a whole, valid cache: only a launcher that
    # follows the link would run from it, and the application then leaves
    # its own files there.
    decoy = os.path.join(scratch, "decoy")
    shutil.copytree(os.path.join(learn, "molber-cache", key[0]), decoy)
    before = tree(decoy)
    outside = tempfile.mkdtemp(dir=scratch)
    place = os.path.join(temp, "molber-cache")
    os.makedirs(place)
    link = os.path.join(place, key[0])
    os.symlink(decoy, link)
    for attempt in ("first", "second"):
        proc, exit_file = run(args, scratch, "cache_in_temp.exe", temp, "link-" + attempt,
                              ["--make-tree", winpath(outside)])
        code = finish(proc, exit_file, 120)
        name = "a link at the cache's place, %s run" % attempt
        check(name + ": the run falls back and succeeds", code == 0, repr(code))
        check(name + ": the link's target is untouched", tree(decoy) == before,
              repr(sorted(set(tree(decoy)) ^ set(before))[:4]))
        check(name + ": the link stays a link", os.path.islink(link), "replaced")
        check(name + ": the fallback's directory goes", os.listdir(temp) == ["molber-cache"], repr(os.listdir(temp)))
        check(name + ": no sibling left", siblings(place) == [], repr(siblings(place)))


def ctrl_c_while_running(args, scratch):
    temp = tempfile.mkdtemp(dir=scratch)
    run_to_end(args, scratch, "cache_in_temp.exe", temp, "populate")
    place = os.path.join(temp, "molber-cache")
    key = keys(place)
    check("ctrl-c while running: the cache is made", len(key) == 1, repr(key))
    if not key:
        return
    before = tree(os.path.join(place, key[0]))
    ready = os.path.join(scratch, "cached.ready")
    proc, exit_file = run(args, scratch, "cache_in_temp.exe", temp, "cached-ctrl-c",
                          ["--sleep", "60000", "--ready", winpath(ready)])
    deadline = time.time() + 30
    while not os.path.exists(ready) and time.time() < deadline:
        time.sleep(0.05)
    check("ctrl-c while running: the application runs", os.path.exists(ready), "never started")
    interrupt(proc)
    code = finish(proc, exit_file, 60)
    # The run's own process ends on the event as Windows' default handler
    # ends a console program, under Wine too (whose own default gives 0).
    check("ctrl-c while running: status", code == STATUS_CONTROL_C_EXIT, "status 0x%X" % (code or 0))
    after = tree(os.path.join(place, key[0])) if keys(place) == key else {}
    check("ctrl-c while running: nothing of the cache is removed", after == before,
          "%d of %d files left" % (len(after), len(before)))
    check("ctrl-c while running: nothing else left in TEMP", os.listdir(temp) == ["molber-cache"],
          repr(os.listdir(temp)))


def ctrl_c_during_population(args, scratch, delay):
    profile = tempfile.mkdtemp(dir=scratch)
    local = os.path.join(profile, "AppData", "Local")
    os.makedirs(local)
    temp = tempfile.mkdtemp(dir=scratch)
    env = ["USERPROFILE=" + winpath(profile), "LOCALAPPDATA=" + winpath(local)]
    place = os.path.join(local, "Molber", "cache_many")
    proc, exit_file = run(args, scratch, "cache_many.exe", temp, "population-%.2f" % delay, env=env)
    deadline = time.time() + 30
    while not siblings(place) and time.time() < deadline and proc.poll() is None:
        time.sleep(0.002)
    time.sleep(delay)
    name = "ctrl-c %.2f s into the population" % delay
    check(name + ": under way", siblings(place) != [] or keys(place) != [], "no population seen")
    interrupt(proc)
    code = finish(proc, exit_file, 60)
    check(name + ": status", code in (STATUS_CONTROL_C_EXIT, 0), "status 0x%X" % (code or 0))
    if code == STATUS_CONTROL_C_EXIT:
        check(name + ": no cache at the final name", keys(place) == [], repr(keys(place)))
    check(name + ": no sibling left", siblings(place) == [], repr(siblings(place)))
    check(name + ": nothing in TEMP", os.listdir(temp) == [], repr(os.listdir(temp)))


def main():
    args = arguments("bin", "fixtures")
    base = os.path.join(args.bin, "scratch")
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="cache-events-", dir=base)
    try:
        link_at_place(args, scratch)
        ctrl_c_while_running(args, scratch)
        for delay in (0.0, 0.1, 0.3):
            ctrl_c_during_population(args, scratch, delay)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return steps_finish()


if __name__ == "__main__":
    sys.exit(main())
