"""The checks of the Python test scripts: each failed check is printed and
counted, and the script's status says whether any failed."""
import argparse
import subprocess

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message)
    return condition


def finish(name):
    print(f"{name}: all checks passed" if not FAILURES else f"{name}: {len(FAILURES)} check(s) failed")
    return 1 if FAILURES else 0


def run(argv, timeout=120):
    """Runs argv with no input and its output as text; a run that outlives
    timeout seconds is a failed check."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=timeout,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        check(False, f"timed out: {argv}")
        return subprocess.CompletedProcess(argv, -1, "", "timeout")


def check_step(name, ok, detail=""):
    """A named step of a script that reports each one: "ok   NAME", or
    "FAIL NAME: DETAIL", counted with the failed checks."""
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        FAILURES.append(name)
    return ok


def steps_finish():
    """The last line of such a script, "N failed" or "all passed", and its
    status."""
    print("%d failed" % len(FAILURES) if FAILURES else "all passed")
    return 1 if FAILURES else 0


def arguments(*required, **defaults):
    """The script's options: --NAME for each of required, which must be
    given, and --NAME for each of defaults, with its default."""
    parser = argparse.ArgumentParser()
    for name in required:
        parser.add_argument("--" + name, required=True)
    for name, value in defaults.items():
        parser.add_argument("--" + name, default=value)
    return parser.parse_args()
