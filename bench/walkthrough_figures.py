#!/usr/bin/env python3
"""The figures the docs quote about the README's library walkthrough: the
stub's size, what the packed myapp.exe weighs and unpacks per run as the
walkthrough builds it and linked four other ways, the time of one run under
Wine, and how much of Debian's C++ runtime DLL is debug sections. Prints a
Markdown report (scripts/figures runs it)."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from guide_text import DIST, read_doc, section, walkthrough  # noqa: E402

MINGW = "x86_64-w64-mingw32"
RUNTIME = ("libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll")


def run(argv, cwd=None):
    done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise SystemExit(f"failed: {' '.join(argv)}\n{done.stdout[-1500:]}{done.stderr[-1500:]}")
    return done


def runtime_dirs():
    dirs = []
    for dll in ("libstdc++-6.dll", "libwinpthread-1.dll"):
        dirs.append(os.path.dirname(run([MINGW + "-g++-posix", "-print-file-name=" + dll]).stdout.strip()))
    return dirs


def runtime_dll(name):
    for folder in runtime_dirs():
        if os.path.isfile(os.path.join(folder, name)):
            return os.path.realpath(os.path.join(folder, name))
    raise SystemExit(f"no {name} in the compiler's folders")


def debug_bytes(dll):
    """Bytes of the .debug_* sections of DLL, as objdump names them."""
    total = 0
    for line in run([MINGW + "-objdump", "-h", dll]).stdout.splitlines():
        fields = line.split()
        if len(fields) > 2 and fields[0].isdigit() and fields[1].startswith(".debug"):
            total += int(fields[2], 16)
    return total


def unpacked_bytes(pack, exe):
    listed = run([pack, "list", exe]).stdout
    return int(re.search(r"^\d+ entr(?:y|ies), (\d+) bytes", listed, re.M).group(1))


def one_run(exe, runs):
    """The median wall time of `wine EXE one`, Wine's start included."""
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(["wine", exe, "one"], capture_output=True, stdin=subprocess.DEVNULL, check=False)
        times.append(time.monotonic() - start)
    return statistics.median(times)


def build_project(files, configure, folder, extra_cmake=""):
    """The walkthrough's project in FOLDER, its CMakeLists.txt with
    EXTRA_CMAKE appended, configured and built as the walkthrough says."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, body in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(body + (extra_cmake if name == "CMakeLists.txt" else ""))
    parent, project = os.path.split(folder)
    run(["bash", "-c", configure.replace("myapp", project, 2)], cwd=parent)
    run(["cmake", "--build", os.path.join(folder, "build")])
    return os.path.join(folder, "build")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    dist, pack = os.path.abspath(args.dist), os.path.join(os.path.abspath(args.dist), "bin", "molber-pack")
    os.makedirs(args.work, exist_ok=True)
    files, commands, _ = walkthrough(section(read_doc(args.root, "README.md"), "Pack a library"), DIST)
    configure = commands[0].replace("<dist>", dist)

    rows = []
    built = build_project(files, configure, os.path.join(args.work, "myapp"))
    exe, dll = os.path.join(built, "myapp.exe"), os.path.join(built, "myapp.dll")
    rows.append(("dynamically, runtime DLLs as Debian ships them", exe, True))
    deps = [arg for folder in runtime_dirs() for arg in ("--deps-from", folder)]
    stripped_pack = os.path.join(args.work, "myapp-strip-debug.exe")
    run([pack, "build", "--app", dll, *deps, "--strip-debug", "--quiet", "-o", stripped_pack])
    rows.append(("the same, packed with `--strip-debug`", stripped_pack, True))
    rt = os.path.join(args.work, "rt")
    os.makedirs(rt, exist_ok=True)
    for name in RUNTIME:
        run([MINGW + "-strip", "-o", os.path.join(rt, name), runtime_dll(name)])
    stripped_rt = os.path.join(args.work, "myapp-rt-stripped.exe")
    run([pack, "build", "--app", dll, "--deps-from", rt, "--quiet", "-o", stripped_rt])
    rows.append(("dynamically, runtime DLLs stripped (`x86_64-w64-mingw32-strip -o rt/NAME ...`, then "
                 "`--deps-from rt` or `DEPS_FROM rt NO_TOOLCHAIN_RUNTIME`)", stripped_rt, False))
    static = build_project(files, configure, os.path.join(args.work, "myapp_static"),
                           "target_link_options(myapp PRIVATE -static)\n")
    rows.append(("`target_link_options(myapp PRIVATE -static)`", os.path.join(static, "myapp.exe"), False))
    static_s = build_project(files, configure, os.path.join(args.work, "myapp_static_s"),
                             "target_link_options(myapp PRIVATE -static -s)\n")
    rows.append(("`-static -s`", os.path.join(static_s, "myapp.exe"), False))

    stub = os.path.join(dist, "share", "molber", "molber-launcher.exe")
    libstdcxx = runtime_dll("libstdc++-6.dll")
    wine = run(["wine", "--version"]).stdout.strip()
    print("# The walkthrough's figures\n")
    print(f"Stub `share/molber/molber-launcher.exe`: {os.path.getsize(stub):,} bytes. "
          f"Debian's `libstdc++-6.dll`: {os.path.getsize(libstdcxx) / 1e6:.1f} MB, "
          f"{debug_bytes(libstdcxx) / 1e6:.1f} MB of it debug sections, "
          f"{os.path.getsize(os.path.join(rt, 'libstdc++-6.dll')) / 1e6:.1f} MB stripped. "
          f"Packing at level 3; one run is `wine myapp.exe one` under {wine}, "
          f"the median of {args.runs}, the start of Wine included.\n")
    print("| how `myapp.dll` is linked | `myapp.exe` | unpacked per run | one run |")
    print("|---|---|---|---|")
    for label, path, timed in rows:
        unpacked = unpacked_bytes(pack, path) / 1e6
        timing = f"{one_run(path, args.runs):.2f} s" if timed else ""
        print(f"| {label} | {os.path.getsize(path):,} bytes | {unpacked:.1f} MB | {timing} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
