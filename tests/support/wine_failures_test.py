"""scripts/wine-failures: a failure runs again only when its output shows a
class known to be Wine's; any failure of ours stops every second run."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-failures")


def case(name, status, output):
    failure = '<failure message=""/>' if status == "fail" else ""
    return '<testcase name="%s" classname="%s" status="%s">%s<system-out>%s</system-out></testcase>' % (
        name, name, status, failure, output)


WINE_START = "Error, couldn't launch child ([Error 1359] Internal error.)"
LOADER_LISTS = ("Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion "
                "`ns != LM_ID_BASE || i == nloaded' failed!")
NO_CODE = ("FAIL: lua-plain.exe ['-e', 'x']: no exit code reported (wine's status %s, %s);"
           " the spawner %s the program")
# (cases, expected exit, expected rerun list)
TABLE = [
    ([case("a", "run", "ok")], 0, []),
    ([case("a", "fail", WINE_START), case("b", "run", "")], 0, ["a"]),
    ([case("a", "fail", "create_process failed: error 1359"), case("b", "fail", WINE_START)], 0, ["a", "b"]),
    ([case("a", "fail", "expected 3, got 2")], 1, []),
    # A crash of ours says nothing of Wine, even when Wine's loader reports it.
    ([case("a", "fail", "wine: Unhandled page fault on read access")], 1, []),
    ([case("a", "fail", WINE_START), case("b", "fail", "directory left behind")], 1, ["a"]),
    # The unix side's loader reporting its own lists broken is Wine's; the
    # same error code without that report is ours.
    ([case("a", "fail", LOADER_LISTS + "\nExpected: \"[Error 193]\" got \"[Error 998]\"")], 0, ["a"]),
    ([case("a", "fail", "Expected: \"[Error 193]\" got \"[Error 998]\"")], 1, []),
    # Wine ended the spawner before the program under test was started.
    ([case("a", "fail", NO_CODE % (1, "b''", "never started"))], 0, ["a"]),
    # Once the program was started, or with a status or words of its own,
    # the run says nothing of Wine.
    ([case("a", "fail", NO_CODE % (1, "b''", "started"))], 1, []),
    ([case("a", "fail", NO_CODE % (5, "b''", "never started"))], 1, []),
    ([case("a", "fail", NO_CODE % (1, "b'molber-spawn: unknown option'", "never started"))], 1, []),
]


def main():
    bad = 0
    with tempfile.TemporaryDirectory() as scratch:
        for i, (cases, want_status, want_rerun) in enumerate(TABLE):
            report = os.path.join(scratch, "r%d.xml" % i)
            rerun = os.path.join(scratch, "r%d.rerun" % i)
            with open(report, "w") as f:
                f.write('<?xml version="1.0"?><testsuite>%s</testsuite>' % "".join(cases))
            status = subprocess.run([sys.executable, SCRIPT, report, rerun], stdout=subprocess.DEVNULL).returncode
            with open(rerun) as f:
                got = f.read().split()
            if status != want_status or got != want_rerun:
                print("case %d: exit %d, rerun %s; expected %d, %s" % (i, status, got, want_status, want_rerun))
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
