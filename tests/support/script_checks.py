"""The checks of the Python test scripts: each failed check is printed and
counted, and the script's status says whether any failed."""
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
