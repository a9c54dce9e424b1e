#!/usr/bin/env python3
"""molber_add_onefile's checks against the installed package: a FILES file,
a DIRECTORIES folder or an ICON that does not exist is reported when CMake
configures, naming it; and a DLL in a DEPS_FROM folder that changes repacks
the exe with the new DLL in it."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import arguments, check, finish  # noqa: E402


PROJECT = """cmake_minimum_required(VERSION 3.20)
project(checks LANGUAGES C)
find_package(Molber REQUIRED)
add_library(app SHARED app.c)
set_target_properties(app PROPERTIES PREFIX "")
target_link_libraries(app PRIVATE Molber::app ${CMAKE_CURRENT_SOURCE_DIR}/runtime/libdep.dll.a)
molber_add_onefile(checks APP app %s)
"""
APP = """#include <molber/app.h>
int dep_value(void);
MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path)
{
    (void)argc; (void)argv; (void)library_path;
    return dep_value();
}
"""


def make_dep(folder, value, import_library=True):
    """runtime/dep.dll, whose dep_value returns VALUE, and its import
    library. Rebuilt without it, as a runtime DLL updated in place is: the
    application then does not relink, and only the DLL tells the change."""
    source = os.path.join(folder, "dep.c")
    with open(source, "w") as f:
        f.write("__declspec(dllexport) int dep_value(void) { return %d; }\n" % value)
    implib = ["-Wl,--out-implib," + os.path.join(folder, "libdep.dll.a")] if import_library else []
    subprocess.run(["x86_64-w64-mingw32-gcc", "-shared", "-o", os.path.join(folder, "dep.dll"), source, *implib],
                   check=True)


def project(args, label, options):
    source = os.path.join(args.work, label, "src")
    os.makedirs(os.path.join(source, "runtime"))
    with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT % options)
    with open(os.path.join(source, "app.c"), "w") as f:
        f.write(APP)
    make_dep(os.path.join(source, "runtime"), 1)
    return source


def configure(args, source):
    return subprocess.run(["cmake", "-S", source, "-B", os.path.join(source, "..", "build"), "-G", "Ninja",
                           "-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain, "-DCMAKE_PREFIX_PATH=" + args.prefix],
                          capture_output=True, text=True)


def missing_inputs(args):
    cases = [
        ("icon", "ICON missing.ico", "the ICON file '{src}/missing.ico' does not exist"),
        ("directory", "DIRECTORIES assets", "the DIRECTORIES folder '{src}/assets' does not exist"),
        ("file", "FILES notes.txt=etc/", "the FILES file '{src}/notes.txt' does not exist"),
        ("manifest", "MANIFEST app.manifest", "the MANIFEST file '{src}/app.manifest' does not exist"),
    ]
    for label, options, message in cases:
        source = project(args, label, "DEPS_FROM runtime NO_TOOLCHAIN_RUNTIME " + options)
        done = configure(args, source)
        wanted = "molber_add_onefile(checks): " + message.format(src=source)
        # CMake wraps long messages: compare without the line breaks.
        said = " ".join(done.stderr.split())
        check(done.returncode != 0 and wanted in said,
              f"{label}: configure exit {done.returncode}, wanted {wanted!r} in {done.stderr[-1500:]!r}")


def dll_changes(args):
    source = project(args, "deps", "DEPS_FROM runtime NO_TOOLCHAIN_RUNTIME")
    build_dir = os.path.join(source, "..", "build")
    done = configure(args, source)
    check(done.returncode == 0, f"deps: configure failed: {done.stderr[-1500:]}")
    if done.returncode != 0:
        return
    pack = os.path.join(args.prefix, "bin", "molber-pack")
    exe = os.path.join(build_dir, "checks.exe")

    def build_and_extract(step):
        built = subprocess.run(["cmake", "--build", build_dir], capture_output=True, text=True)
        check(built.returncode == 0, f"deps, {step}: build failed: {built.stdout[-1500:]}")
        out = os.path.join(args.work, "deps", "extract-" + step)
        subprocess.run([pack, "extract", exe, out], capture_output=True, check=False)
        path = os.path.join(out, "dep.dll")
        return built.stdout, open(path, "rb").read() if os.path.exists(path) else None

    _, first = build_and_extract("first")
    check(first is not None, "deps: dep.dll was not packed from DEPS_FROM")
    make_dep(os.path.join(source, "runtime"), 2, import_library=False)
    new = open(os.path.join(source, "runtime", "dep.dll"), "rb").read()
    said, second = build_and_extract("after the DLL changed")
    check("Packing checks.exe" in said and second == new,
          f"deps: a changed DEPS_FROM DLL did not repack the exe: {said[-800:]!r}")


def main():
    args = arguments("prefix", "toolchain", "work")
    args.work, args.prefix, args.toolchain = (os.path.abspath(p) for p in (args.work, args.prefix, args.toolchain))
    shutil.rmtree(args.work, ignore_errors=True)
    missing_inputs(args)
    dll_changes(args)
    return finish("cmake_checks_test")


if __name__ == "__main__":
    sys.exit(main())
