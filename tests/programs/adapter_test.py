#!/usr/bin/env python3
"""main_adapter.h under Wine: a probe program packed through each form of
the adapter (UTF-8, ANSI code page, wmain, a C++ main) and built as a plain
executable. The arguments arrive converted as documented, the command line
and the C runtime's globals are what the plain program sees, and the
program's result or exit() is the run's 32-bit status."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packed import arguments, check, finish, pack, run_windows, winpath  # noqa: E402

GIVEN = ["plain", "two words", "é✓中", "", 'quote"d', "back\\slash\\", "tab\there"]


def report(ran):
    fields = {}
    for line in ran.stdout.decode("utf-8", "replace").splitlines():
        key, _, value = line.partition("=")
        fields[key] = value
    return fields


def listed(fields, label):
    count = int(fields.get("argc" if label == "arg" else "cmd_argc" if label == "cmd_arg" else "crt_argc", "0"))
    return [bytes.fromhex(fields.get(f"{label}[{i}]", "")) for i in range(count)]


def converted(args, exes, plain):
    """Runs each form with GIVEN and checks what it got; the fields of each
    form's run."""
    acp = int(plain["acp"])
    runs = {}
    for form, encode in (("utf8", lambda a: a.encode()), ("wide", lambda a: a.encode()),
                         ("ansi", lambda a: a.encode(f"cp{acp}", errors="replace"))):
        ran = run_windows(args, exes[form], GIVEN)
        fields = runs[form] = report(ran)
        got = listed(fields, "arg")
        check(ran.status == 0 and got[1:] == [encode(a) for a in GIVEN],
              f"{form}: status {ran.status}, arguments {got[1:]}")
        check(got[:1] == [winpath(exes[form]).encode()], f"{form}: argv[0] {got[:1]}")
        check(fields.get("terminated") == "1", f"{form}: argv[argc] is not NULL")
        check(listed(fields, "cmd_arg") == [winpath(exes[form]).encode()] + [a.encode() for a in GIVEN],
              f"{form}: GetCommandLineW splits into {listed(fields, 'cmd_arg')}")
        check(fields.get("pgmptr") == winpath(exes[form]) and fields.get("module") == winpath(exes[form]),
              f"{form}: _pgmptr {fields.get('pgmptr')}, module {fields.get('module')}")
        # The adapter leaves the C runtime's own argument globals alone: they
        # are what the plain program has, argv[0] aside.
        check(fields.get("crt_argv_is_ours") == "0", f"{form}: __argv is the adapter's array")
        for label in ("crt_arg", "crt_warg"):
            check(listed(fields, label)[1:] == listed(plain, label)[1:],
                  f"{form}: {label} {listed(fields, label)[1:]} differs from the plain program's")
    return runs


def ansi_matches_plain(fields, plain):
    # A plain narrow main gets its arguments in the ANSI code page; so does
    # the ANSI form, character for character.
    check(listed(fields, "arg")[1:] == listed(plain, "arg")[1:],
          f"ansi: {listed(fields, 'arg')[1:]} is not what the plain main gets: {listed(plain, 'arg')[1:]}")


def cxx_main(args, exes):
    ran = run_windows(args, exes["cxx"], GIVEN[:3])
    check(ran.status == 3 and ran.stdout == "".join(a + "\r\n" for a in GIVEN[:3]).encode(),
          f"C++ main: status {ran.status}, {ran.stdout!r}")


def statuses(args, exes):
    cases = [
        (["--exit", "0x12345678"], 0x12345678),
        (["--exit", "0xFFFFFFFF"], 0xFFFFFFFF),
        (["--exit-call", "300"], 300),
    ]
    for form in ("utf8", "wide"):
        for argv, status in cases:
            ran = run_windows(args, exes[form], argv)
            check(ran.status == status, f"{form} {argv}: status {ran.status}, wanted {status}")


def main():
    args = arguments("plain", "utf8", "ansi", "wide", "cxx")
    exes = {form: pack(args, getattr(args, form), os.path.join(args.work, f"probe-{form}.exe"))
            for form in ("utf8", "ansi", "wide", "cxx")}
    plain = report(run_windows(args, args.plain, GIVEN, packed=False))
    runs = converted(args, exes, plain)
    ansi_matches_plain(runs["ansi"], plain)
    cxx_main(args, exes)
    statuses(args, exes)
    return finish("adapter_test")


if __name__ == "__main__":
    sys.exit(main())
