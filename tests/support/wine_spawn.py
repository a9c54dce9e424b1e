"""Runs a packed executable under Wine in a process group of its own, for
tests that deliver console events as SIGINT to the group.

The program is started through molber-spawn.exe, which sets TEMP and TMP
from the Windows side, outlives the events and reports the full 32-bit exit
code in a file.
"""
import os
import signal
import subprocess
import time


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def start(bin_dir, exe, temp, exit_file, app_args, wait_for_target=False, env=()):
    """Starts EXE and returns once the spawner has its console handler; with
    wait_for_target, once the launcher has made its target directory in TEMP
    too. Wine hands an event to a process that is still starting up before
    its handlers can run and may then never end it, so a test that means to
    interrupt a run waits for it to be under way. env: more NAME=VALUE
    settings for the run."""
    spawn = os.path.join(bin_dir, "tests", "support", "molber-spawn.exe")
    ready = exit_file + ".spawned"
    cmd = ["wine", spawn, "--env", "TEMP=" + winpath(temp), "--env", "TMP=" + winpath(temp)]
    for setting in env:
        cmd += ["--env", setting]
    cmd += ["--exit-file", winpath(exit_file), "--ready-file", winpath(ready), "--", winpath(exe)] + list(app_args)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.time() + 30

    def started():
        return os.path.exists(ready) and (not wait_for_target or os.listdir(temp))

    while not started() and time.time() < deadline and proc.poll() is None:
        time.sleep(0.005)
    return proc


def interrupt(proc):
    os.killpg(proc.pid, signal.SIGINT)


def finish(proc, exit_file, limit):
    """The run's exit code; None when it hung (it is then killed), -1 when
    the spawner reported none."""
    try:
        proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return None
    if not os.path.exists(exit_file):
        return -1
    with open(exit_file) as f:
        return int(f.read().strip())
