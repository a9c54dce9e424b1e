#!/usr/bin/env python3
"""--strip-debug on the runtime DLLs as Debian ships them: examples/hello's
library packed with its C++ runtime from the compiler's folders, with and
without the option. The stripped DLLs keep every section the loader maps
byte for byte, the packed file is far smaller, and both executables print
the same and end with the same status under Wine."""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pack_stub_test import pe_layout, read  # noqa: E402
from script_checks import check, finish, run  # noqa: E402


def runtime_folders(gxx):
    folders = []
    for name in ("libstdc++-6.dll", "libwinpthread-1.dll"):
        path = subprocess.run([gxx, "-print-file-name=" + name], capture_output=True, text=True).stdout.strip()
        folders += ["--deps-from", os.path.dirname(path)]
    return folders


def loaded_sections(data):
    """Each section but the debug ones: (name, address, its bytes)."""
    layout = pe_layout(data)
    return [(s["name"], s["va"], data[s["raw_at"]:s["raw_at"] + s["raw_size"]])
            for s in layout["sections"] if not s["name"].startswith("/") and not s["name"].startswith(".debug")]


def main():
    parser = argparse.ArgumentParser()
    for name in ("pack", "stub", "app", "gxx", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    folders = runtime_folders(args.gxx)
    outputs = {}
    for label, extra in (("plain", []), ("stripped", ["--strip-debug"])):
        exe = os.path.join(args.work, label + ".exe")
        result = run([args.pack, "build", "--app", args.app, "--stub", args.stub, "--quiet", "-o", exe,
                      *folders, *extra])
        check(result.returncode == 0, f"{label}: pack: {result.stderr}")
        into = os.path.join(args.work, label)
        result = run([args.pack, "extract", exe, into])
        check(result.returncode == 0, f"{label}: extract: {result.stderr}")
        ran = run(["wine", exe, "one", "--exit", "7"], timeout=180)
        # The random part of the name is base64url: a dash may be in it.
        shown = re.sub(r"onefile_[\w-]+", "RUN", ran.stdout.replace(label, "LABEL"))
        outputs[label] = (ran.returncode, shown, os.path.getsize(exe), into)
        check(ran.returncode == 7, f"{label}: exit {ran.returncode}: {ran.stdout[-300:]!r} {ran.stderr[-300:]!r}")
    plain, stripped = outputs["plain"], outputs["stripped"]
    check(plain[:2] == stripped[:2], f"the runs differ: {plain[:2]!r} / {stripped[:2]!r}")
    check(stripped[2] * 4 < plain[2], f"stripped {stripped[2]} bytes against {plain[2]}")
    runtime = os.path.join(plain[3], "libstdc++-6.dll")
    check(os.path.getsize(runtime) > 20 << 20, "the runtime as Debian ships it has its debug sections")
    for name in sorted(os.listdir(plain[3])):
        before, after = read(os.path.join(plain[3], name)), read(os.path.join(stripped[3], name))
        check(loaded_sections(before) == loaded_sections(after), f"{name}: a loaded section changed")
        check(not any(s["name"].startswith("/") or s["name"].startswith(".debug")
                      for s in pe_layout(after)["sections"]), f"{name}: a debug section stayed")
    return finish("strip_debug_wine_test")


if __name__ == "__main__":
    sys.exit(main())
