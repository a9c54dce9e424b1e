#!/usr/bin/env python3
"""Follows the guide as a new user would, against the installed package:
the README's library walkthrough exactly as written in its <dist> form (its
files, its commands, what it says they print), the "Packing with CMake"
snippet of docs/cmake.md with both generators (also after a file leaves a
listed directory), and examples/hello as the tree builds it."""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from guide_text import DIST, blocks, read_doc, section, walkthrough as read_walkthrough  # noqa: E402
from script_checks import arguments, check, finish  # noqa: E402

def run(command, cwd, dist, env):
    """A command line of the guide, with <dist> filled in."""
    command = command.replace("<dist>", dist)
    return subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=300)


def walkthrough(root, dist, work, env):
    text = section(read_doc(root, "README.md"), "Pack a library")
    folder = re.search(r"A folder `([^`]+)`", text).group(1)
    os.makedirs(os.path.join(work, folder))
    files, commands, printed = read_walkthrough(text, DIST)
    for name, body in files.items():
        with open(os.path.join(work, folder, name), "w") as f:
            f.write(body)
    check(len(commands) == 3 and printed is not None, f"the walkthrough has its commands and output: {commands}")
    results = [run(command, work, dist, env) for command in commands]
    for command, result in zip(commands, results):
        if command.startswith("cmake"):
            check(result.returncode == 0, f"{command}: {result.returncode}\n{result.stdout[-1500:]}{result.stderr[-1500:]}")
    packing = re.search(r"The build ends with `([^`]+)`", text).group(1)
    check(packing in results[1].stdout, f"the build prints {packing!r}: {results[1].stdout[-500:]!r}")
    status = int(re.search(r"exits with status (\d+)", text).group(1))
    ran = results[2]
    check(ran.returncode == status, f"{commands[2]}: exit {ran.returncode}, the guide says {status}")
    check(ran.stdout.replace("\r\n", "\n") == printed, f"{commands[2]} printed {ran.stdout!r}, the guide says {printed!r}")
    listed = run(f"<dist>/bin/molber-pack list {folder}/build/{folder}.exe", work, dist, env)
    check(re.search(r"libstdc\+\+-6\.dll  \(imported by " + re.escape(folder) + r"\.dll\)", listed.stdout) is not None,
          f"list names the runtime's importer: {listed.stdout!r}")


def cmake_snippet(root, dist, work, env, generator):
    snippet = [body for language, body, _ in blocks(section(read_doc(root, "cmake"), "Packing with CMake"))
               if language == "cmake"][0]
    app = [body for language, body, _ in blocks(section(read_doc(root, "packing"), "Writing the application"))
           if language == "c"][0]
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "assets"), exist_ok=True)
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.20)\nproject(myapp LANGUAGES C)\n" + snippet)
    for name, content in (("app.c", app), ("notes.txt", "notes\n"), ("assets/a.txt", "a\n"), ("assets/b.txt", "b\n")):
        with open(os.path.join(src, name), "w") as f:
            f.write(content)
    build = os.path.join(work, "build")
    tag = f"snippet ({generator})"
    configure = run(f"cmake -S src -B build -G '{generator}' "
                    "-DCMAKE_TOOLCHAIN_FILE=<dist>/share/molber/mingw-w64-x86_64.cmake "
                    "-DMolber_DIR=<dist>/lib/cmake/Molber", work, dist, env)
    check(configure.returncode == 0, f"{tag}: configure: {configure.stdout[-1500:]}{configure.stderr[-1500:]}")
    exe = os.path.join(build, "myapp.exe")

    def build_and_list(step):
        built = run("cmake --build build", work, dist, env)
        check(built.returncode == 0, f"{tag} {step}: build: {built.stdout[-1500:]}{built.stderr[-1500:]}")
        check(os.path.isfile(exe), f"{tag} {step}: no myapp.exe beside myapp.dll")
        listed = run("<dist>/bin/molber-pack list build/myapp.exe", work, dist, env)
        return [line.split("  ")[-1] for line in listed.stdout.splitlines() if line.startswith(" ")]

    names = build_and_list("first build")
    check(names[:1] == ["myapp.dll"] and {"etc\\notes.txt", "a.txt", "b.txt"} <= set(names), f"{tag}: {names}")
    ran = subprocess.run(["wine", exe], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, env=env)
    check(ran.returncode == 0, f"{tag}: myapp.exe exited {ran.returncode}: {ran.stdout[-300:]!r}")
    os.remove(os.path.join(src, "assets", "b.txt"))
    names = build_and_list("after removing assets/b.txt")
    check("b.txt" not in names and "a.txt" in names, f"{tag}: b.txt left the tree but not the exe: {names}")
    with open(os.path.join(src, "assets", "c.txt"), "w") as f:
        f.write("c\n")
    names = build_and_list("after adding assets/c.txt")
    check("c.txt" in names, f"{tag}: c.txt joined the tree but not the exe: {names}")


def hello(exe, env):
    check(os.path.isfile(exe), f"examples/hello built no {exe}")
    if not os.path.isfile(exe):
        return
    ran = subprocess.run(["wine", exe, "--exit", "5"], capture_output=True, text=True, timeout=120,
                         stdin=subprocess.DEVNULL, env=env)
    check(ran.returncode == 5, f"hello.exe --exit 5: exit {ran.returncode}: {ran.stdout[-300:]!r}")
    for name in ("data\\", "libstdc++-6.dll", "libwinpthread-1.dll"):
        check(name in ran.stdout, f"hello.exe does not see {name} beside it: {ran.stdout[-600:]!r}")


def main():
    args = arguments("readme", "prefix", "hello", "work")
    if not os.path.isfile(os.path.join(args.prefix, "share", "molber", "mingw-w64-x86_64.cmake")):
        print(f"guide_test: no package installed in {args.prefix} (run cmake --install first)")
        return 1
    root = os.path.dirname(os.path.abspath(args.readme))
    # The installed toolchain file stands on its own: nothing of this tree's.
    with open(os.path.join(args.prefix, "share", "molber", "mingw-w64-x86_64.cmake")) as f:
        toolchain = f.read()
    check("scripts/" not in toolchain and "EMULATOR" not in toolchain, "the toolchain file points into the tree")
    env = dict(os.environ)
    shutil.rmtree(args.work, ignore_errors=True)
    walkthrough(root, os.path.abspath(args.prefix), os.path.join(args.work, "walkthrough"), env)
    for generator in ("Ninja", "Unix Makefiles"):
        cmake_snippet(root, os.path.abspath(args.prefix), os.path.join(args.work, generator.replace(" ", "-")),
                      env, generator)
    hello(args.hello, env)
    return finish("guide_test")


if __name__ == "__main__":
    sys.exit(main())
