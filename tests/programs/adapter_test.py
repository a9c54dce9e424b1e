#!/usr/bin/env python3
"""main_adapter.h under Wine: a probe program packed through each form of
the adapter (the default, ANSI code page, UTF-8, wmain, a C++ main) and
built as a plain executable. The arguments arrive converted as documented,
with no best-fit look-alikes in the ANSI code page, the command line and the
C runtime's globals are what the plain program sees, and the program's
result or exit() is the run's 32-bit status. A program that opens the file
its argument names does so packed by default exactly as it does plain, for
a name in the ANSI code page and for one outside it."""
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
    ansi = lambda a: a.encode(f"cp{acp}", errors="replace")  # noqa: E731
    for form, encode in (("utf8", lambda a: a.encode()), ("wide", lambda a: a.encode()), ("ansi", ansi),
                         ("default", ansi)):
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


def ansi_matches_plain(form, fields, plain):
    # A plain narrow main gets its arguments in the ANSI code page; so do
    # the default and the ANSI form, character for character.
    check(listed(fields, "arg")[1:] == listed(plain, "arg")[1:],
          f"{form}: {listed(fields, 'arg')[1:]} is not what the plain main gets: {listed(plain, 'arg')[1:]}")


# Characters that a best-fit mapping turns into ASCII ones with a meaning
# to programs and shells: fullwidth quotation mark and reverse solidus,
# division slash. They must arrive as '?'.
BEST_FIT = [("\uff02quoted\uff02", b"?quoted?"), ("..\uff3c..\uff3cwin.ini", b"..?..?win.ini"), ("a\u2215b", b"a?b")]


def no_best_fit(args, exes):
    for form in ("default", "ansi"):
        ran = run_windows(args, exes[form], [given for given, _ in BEST_FIT])
        got = listed(report(ran), "arg")[1:]
        for (given, wanted), arrived in zip(BEST_FIT, got + [None] * len(BEST_FIT)):
            check(arrived == wanted, f"{form}: {given!r} arrived as {arrived!r}, wanted {wanted!r}")
    ran = run_windows(args, exes["utf8"], [given for given, _ in BEST_FIT])
    check(listed(report(ran), "arg")[1:] == [given.encode() for given, _ in BEST_FIT],
          f"utf8: the characters did not arrive whole: {listed(report(ran), 'arg')[1:]}")


def opened(ran):
    fields = report(ran)
    return ran.status, fields.get("name"), fields.get("read"), fields.get("failed")


def open_files(args):
    """The packed default opens a file named in its argument as the plain
    build does: a name in the ANSI code page opens, one outside it fails the
    same way in both. UTF-8 arguments name another file."""
    folder = os.path.join(args.work, "names")
    os.makedirs(folder)
    for name in ("caf\u00e9.txt", "\u4e2d\u6587.txt", "plain.txt"):
        with open(os.path.join(folder, name), "w") as f:
            f.write("contents of " + name.encode("unicode_escape").decode() + "\n")
    exes = {form: pack(args, getattr(args, "open_" + form), os.path.join(args.work, f"open-{form}.exe"))
            for form in ("default", "utf8")}
    for name in ("caf\u00e9.txt", "\u4e2d\u6587.txt", "plain.txt"):
        target = winpath(os.path.join(folder, name))
        plain = opened(run_windows(args, args.open_plain, [target], packed=False))
        default = opened(run_windows(args, exes["default"], [target]))
        check(default == plain, f"default, {name!r}: {default} differs from the plain build's {plain}")
        if name == "caf\u00e9.txt":
            check(plain[0] == 0, f"plain, {name!r}: the file did not open: {plain}")
            utf8 = opened(run_windows(args, exes["utf8"], [target]))
            check(utf8[0] == 1, f"utf8, {name!r}: opened, where the documented difference says it does not: {utf8}")


def cxx_main(args, exes, plain):
    # The default narrow arguments: the ANSI code page.
    ran = run_windows(args, exes["cxx"], GIVEN[:3])
    wanted = "".join(a + "\r\n" for a in GIVEN[:3]).encode(f"cp{plain['acp']}", errors="replace")
    check(ran.status == 3 and ran.stdout == wanted, f"C++ main: status {ran.status}, {ran.stdout!r}")


def statuses(args, exes):
    cases = [
        (["--exit", "0x12345678"], 0x12345678),
        (["--exit", "0xFFFFFFFF"], 0xFFFFFFFF),
        (["--exit-call", "300"], 300),
    ]
    for form in ("default", "utf8", "wide"):
        for argv, status in cases:
            ran = run_windows(args, exes[form], argv)
            check(ran.status == status, f"{form} {argv}: status {ran.status}, wanted {status}")


def main():
    args = arguments("plain", "utf8", "ansi", "wide", "cxx", "default", "open-plain", "open-default", "open-utf8")
    exes = {form: pack(args, getattr(args, form), os.path.join(args.work, f"probe-{form}.exe"))
            for form in ("utf8", "ansi", "wide", "cxx", "default")}
    plain = report(run_windows(args, args.plain, GIVEN, packed=False))
    runs = converted(args, exes, plain)
    for form in ("ansi", "default"):
        ansi_matches_plain(form, runs[form], plain)
    no_best_fit(args, exes)
    open_files(args)
    cxx_main(args, exes, plain)
    statuses(args, exes)
    return finish("adapter_test")


if __name__ == "__main__":
    sys.exit(main())
