#!/usr/bin/env python3
"""molber/app.h stops a build for any target but Windows with its own
message, and compiles for the Windows target."""
import argparse
import subprocess
import sys

SOURCE = "#include <molber/app.h>\nMOLBER_EXPORT int run_code(int c, wchar_t** v, const wchar_t* p) { return 0; }\n"
MESSAGE = "molber/app.h: the application library is a Windows x86-64 DLL"


def compile_with(compiler, include):
    return subprocess.run([compiler, "-fsyntax-only", "-x", "c", "-I", include, "-"], input=SOURCE,
                          capture_output=True, text=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--include", required=True)
    parser.add_argument("--host-cc", required=True)
    parser.add_argument("--windows-cc", required=True)
    args = parser.parse_args()
    failures = 0
    host = compile_with(args.host_cc, args.include)
    errors = [line for line in host.stderr.splitlines() if "error:" in line]
    if host.returncode == 0 or not errors or MESSAGE not in errors[0]:
        print(f"app_header_test: the host compile should stop first at the #error: {host.returncode} {host.stderr!r}")
        failures += 1
    windows = compile_with(args.windows_cc, args.include)
    if windows.returncode != 0:
        print(f"app_header_test: the Windows compile failed: {windows.stderr!r}")
        failures += 1
    print("app_header_test: all checks passed" if failures == 0 else f"app_header_test: {failures} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
