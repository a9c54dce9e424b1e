#!/usr/bin/env python3
"""The Lua interpreter from Debian's source, packed unchanged with its
modules, against the same interpreter built as a plain Windows executable
and natively for Linux: modules and their data found beside the library,
binary stdin and stdout through unix pipes, files written relative to the
caller's directory, arguments in the ANSI code page as the plain build
gets them, its own failure statuses, and TEMP
empty after every packed run."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packed import arguments, check, crlf, finish, fresh_dir, pack, read, run_native, run_windows  # noqa: E402

ALL_BYTES = bytes(range(256))
COPY_STDIN = "io.write(io.read('a'))"


def modules_beside(args, lua):
    ran = run_windows(args, lua, ["-e", "io.write(require('greet').greeting())"])
    wanted = read(os.path.join(args.data, "modules", "greeting.bin"))
    check(ran.status == 0 and ran.stdout == crlf(wanted),
          f"module beside the library: status {ran.status}, {ran.stdout!r} ({ran.stderr!r})")


def pipes(args, lua):
    # The C runtime's text mode, as in the plain executable: CRLF becomes LF
    # on input and Ctrl+Z ends it; LF becomes CRLF on output.
    cases = [
        ("every byte through, up to Ctrl+Z", COPY_STDIN, ALL_BYTES * 3, crlf(ALL_BYTES[:0x1A])),
        ("CRLF and LF lines", COPY_STDIN, b"one\r\ntwo\nthree\r\n", b"one\r\ntwo\r\nthree\r\n"),
        ("large input", COPY_STDIN, b"0123456789abcdef\n" * 65536, b"0123456789abcdef\r\n" * 65536),
        ("every byte out", "io.write(string.rep(string.char(table.unpack((function() local t = {} "
         "for i = 0, 255 do t[#t + 1] = i end return t end)())), 2))", b"", crlf(ALL_BYTES * 2)),
        ("length read", "io.write(#io.read('a'))", b"a\r\nb\x00c", b"5"),
    ]
    for name, script, stdin, wanted in cases:
        packed = run_windows(args, lua, ["-e", script], stdin)
        plain = run_windows(args, args.plain, ["-e", script], stdin, packed=False)
        check(packed.status == 0 and packed.stdout == wanted,
              f"{name}: packed status {packed.status}, {len(packed.stdout)} bytes {packed.stdout[:80]!r}")
        check(packed.stdout == plain.stdout, f"{name}: packed and plain output differ")


def files_in_caller_dir(args, lua):
    caller = os.path.join(args.data, "caller")
    outputs = {}
    for kind in ("packed", "plain", "native"):
        folder = fresh_dir(args, "caller-" + kind, [os.path.join(caller, "gen.lua")])
        os.makedirs(os.path.join(folder, "out"))
        if kind == "native":
            ran = run_native(args.native, ["gen.lua", "out"], cwd=folder)
        else:
            ran = run_windows(args, lua if kind == "packed" else args.plain, ["gen.lua", "out"], cwd=folder,
                              packed=kind == "packed")
        check(ran.status == 0 and ran.stdout.strip() == b"written", f"gen.lua, {kind}: {ran.status} {ran.stderr!r}")
        outputs[kind] = {name: read(os.path.join(folder, "out", name))
                         for name in ("binary.bin", "text.txt") if os.path.exists(os.path.join(folder, "out", name))}
    check(len(outputs["packed"]) == 2, f"packed run wrote {sorted(outputs['packed'])}")
    check(outputs["packed"].get("binary.bin") == outputs["native"].get("binary.bin"),
          "binary file differs from the native build's")
    check(outputs["packed"].get("text.txt") == crlf(outputs["native"].get("text.txt", b"")),
          "text file is not the native build's with CRLF line ends")
    check(outputs["packed"] == outputs["plain"], "files differ from the plain executable's")


def ansi_arguments(args, lua):
    given = ["two words", "é✓中", "", 'quote"d', "back\\slash\\"]
    caller = fresh_dir(args, "caller-args", [os.path.join(args.data, "caller", "args.lua")])
    ran = run_windows(args, lua, ["args.lua", *given], cwd=caller)
    plain = run_windows(args, args.plain, ["args.lua", *given], cwd=caller, packed=False)
    check(ran.status == 0 and ran.stdout == plain.stdout and b"=e93f3f\r\n" in ran.stdout,
          f"arguments: {ran.status} {ran.stdout!r}, the plain build's {plain.stdout!r}")


def failures(args, lua):
    cases = [
        (["-e", "os.exit(7)"], 7, b""),
        (["-e", "os.exit(false)"], 1, b""),
        (["-e", "os.exit(305419896)"], 305419896, b""),
        (["-e", "error('boom')"], 1, b"boom"),
        (["missing.lua"], 1, b"cannot open missing.lua"),
        (["-e", "syntax error here"], 1, b"syntax error"),
        (["--no-such-option"], 1, b"unrecognized option"),
    ]
    for argv, status, message in cases:
        packed = run_windows(args, lua, argv)
        plain = run_windows(args, args.plain, argv, packed=False)
        check(packed.status == status and message in packed.stderr,
              f"{argv}: packed status {packed.status}, wanted {status}; stderr {packed.stderr!r}")
        check(plain.status == packed.status, f"{argv}: plain status {plain.status}, packed {packed.status}")


def main():
    args = arguments("plain", "app", "native", "data")
    lua = pack(args, args.app, os.path.join(args.work, "lua.exe"), [os.path.join(args.data, "modules")])
    modules_beside(args, lua)
    pipes(args, lua)
    files_in_caller_dir(args, lua)
    ansi_arguments(args, lua)
    failures(args, lua)
    return finish("lua_test")


if __name__ == "__main__":
    sys.exit(main())
