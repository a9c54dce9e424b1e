#!/usr/bin/env python3
# Writes system_dlls.inc: the DLLs that Windows itself provides, as the
# packer's import check knows them. The source is every import library of
# mingw-w64 (/usr/x86_64-w64-mingw32/lib, Debian's mingw-w64-x86-64-dev):
# each names the system DLL it links against, and together they name the
# system's libraries. Left out: what is not a user-mode library (drivers,
# kernel images), the API sets (the packer takes every api-ms-* and ext-ms-*
# by its prefix), mingw's own runtime, and the libraries that the import
# libraries cover but Windows does not ship, the redistributables a program
# must bring itself (the versioned C runtimes, DirectX's D3DX and audio
# helpers, the older XInput and shader compilers, app-store runtimes).
# A few core libraries that no import library names are added by name.
# Run by hand when mingw-w64 gains import libraries.
#   make_system_dlls.py [LIBDIR] > system_dlls.inc
import glob
import os
import re
import subprocess
import sys

LIBRARY = re.compile(r"^[a-z0-9_.\-]+\.(dll|drv|cpl|ocx)$")
NOT_SHIPPED = [
    r"^lib.*",                        # mingw's own runtime (libwinpthread-1.dll)
    r"^api-ms-.*", r"^ext-ms-.*",     # matched by prefix
    r"^msvcr\d+d?(_app)?\.dll$",      # versioned C runtimes (msvcr80 ... msvcr120d)
    r"^msvcp\d+(_app)?\.dll$",        # and their C++ libraries, but msvcp60 ships (below)
    r"^vcruntime.*", r"^ucrtbased\.dll$",
    r"^d3dx.*", r"^d3dcsx.*",         # D3DX and its compute helpers: the DirectX redistributable
    r"^d3dcompiler_(?!47)\d+\.dll$",  # only d3dcompiler_47 ships with Windows 10 and later
    r"^x3daudio.*", r"^xapofx.*",     # DirectX audio helpers
    r"^xinput1_[123]\.dll$",          # xinput1_4 and xinput9_1_0 ship
    r"^msoledbsql\.dll$",             # an SQL Server driver of its own
    r"^hgfs\.dll$", r"^vmx_mode\.dll$",  # a virtual machine's guest tools
]
SHIPPED_ANYWAY = {"msvcp60.dll"}
# Libraries of every Windows 10 and later (several of them KnownDLLs) that
# no mingw-w64 import library names: programs reach them through the API
# sets, or a toolchain of their own links them by name.
CORE = {"bcryptprimitives.dll", "combase.dll", "coml2.dll", "cryptbase.dll", "difxapi.dll", "kernelbase.dll",
        "msvcp_win.dll", "nsi.dll", "sechost.dll"}


def dll_of(library):
    done = subprocess.run(["x86_64-w64-mingw32-dlltool", "--identify", library], capture_output=True, text=True)
    return [name.strip().lower() for name in done.stdout.splitlines() if name.strip()] if done.returncode == 0 else []


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/usr/x86_64-w64-mingw32/lib"
    names = set()
    for library in sorted(glob.glob(os.path.join(folder, "*.a"))):
        names.update(dll_of(library))
    kept = sorted(CORE | {name for name in names if LIBRARY.match(name) and
                          (name in SHIPPED_ANYWAY or not any(re.match(p, name) for p in NOT_SHIPPED))})
    if len(kept) < 300:
        sys.exit(f"only {len(kept)} system DLLs found in {folder}: is mingw-w64-x86-64-dev installed?")
    print("// The DLLs that Windows provides, sorted: written by make_system_dlls.py")
    print("// from the mingw-w64 import libraries. Do not edit by hand.")
    for name in kept:
        print(f'"{name}",')


if __name__ == "__main__":
    main()
