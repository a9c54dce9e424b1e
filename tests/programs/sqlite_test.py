#!/usr/bin/env python3
"""The SQLite shell from Debian's source, packed unchanged, against the same
shell built as a plain Windows executable and natively for Linux: SQL
through stdin from a unix pipe and the results on stdout; a database, a
report and a blob written relative to the caller's directory, byte for byte
the native build's; a script read from there; its own failure statuses; and
TEMP empty after every packed run."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packed import arguments, check, crlf, finish, fresh_dir, pack, read, run_native, run_windows  # noqa: E402

SCHEMA = b"""create table t(id integer primary key, name text, data blob);
insert into t(name, data) values ('plain', x'00010203'), ('\xc3\xa9\xe2\x9c\x93', x'0a0d1aff');
insert into t(name, data) select 'row ' || value, zeroblob(value % 7)
  from generate_series(1, 300);
create index t_name on t(name);
"""
QUERIES = b""".headers on
select id, name, hex(data), length(data) from t where id <= 3;
.mode csv
select name, typeof(data) from t where id in (2, 300);
.mode json
select id, name from t where id = 2;
.mode list
select count(*), sum(length(data)) from t;
"""


def stdin_to_stdout(args, sqlite):
    script = SCHEMA + QUERIES
    packed = run_windows(args, sqlite, [":memory:"], script)
    plain = run_windows(args, args.plain, [":memory:"], script, packed=False)
    native = run_native(args.native, [":memory:"], script)
    check(packed.status == 0 and packed.stdout == plain.stdout,
          f"queries: packed status {packed.status}, output differs from the plain build's: {packed.stdout[:200]!r}")
    # CSV rows end in CRLF on every system; the other lines gain the CR.
    check(native.status == 0 and packed.stdout == crlf(native.stdout).replace(b"\r\r\n", b"\r\n"),
          "queries: output is not the native build's with CRLF line ends")
    # Text mode takes the CR out of a CRLF inside a literal, as it does for
    # the plain executable; the native build keeps it.
    crlf_literal = b"select hex('a\r\nb');\n"
    packed = run_windows(args, sqlite, [], crlf_literal)
    plain = run_windows(args, args.plain, [], crlf_literal, packed=False)
    check(packed.stdout == plain.stdout == b"610A62\r\n", f"CRLF in a literal: {packed.stdout!r} {plain.stdout!r}")


def files_in_caller_dir(args, sqlite):
    script = SCHEMA + b""".output out/report.txt
select id, name, hex(data) from t order by name limit 20;
.output stdout
select writefile('out/blob.bin', (select group_concat(data, x'0d0a') from t where id <= 2));
"""
    written = {}
    for kind in ("packed", "native"):
        folder = fresh_dir(args, "caller-" + kind)
        os.makedirs(os.path.join(folder, "data"))
        os.makedirs(os.path.join(folder, "out"))
        if kind == "native":
            ran = run_native(args.native, ["data/test.db"], script, cwd=folder)
        else:
            ran = run_windows(args, sqlite, ["data/test.db"], script, cwd=folder)
        check(ran.status == 0, f"writing files, {kind}: status {ran.status} {ran.stderr!r}")
        written[kind] = {name: read(os.path.join(folder, name)) if os.path.exists(os.path.join(folder, name)) else None
                         for name in ("data/test.db", "out/report.txt", "out/blob.bin")}
    for name, data in written["packed"].items():
        check(data is not None and data == written["native"][name], f"{name}: differs from the native build's")
    # The packed shell reads back the database the native one wrote, and
    # runs a script named relative to the caller's directory.
    folder = fresh_dir(args, "caller-read")
    with open(os.path.join(folder, "native.db"), "wb") as f:
        f.write(written["native"]["data/test.db"] or b"")
    with open(os.path.join(folder, "count.sql"), "wb") as f:
        f.write(b"select count(*), max(id) from t;\n")
    ran = run_windows(args, sqlite, ["native.db", ".read count.sql"], cwd=folder)
    check(ran.status == 0 and ran.stdout == b"302|302\r\n", f"reading the native database: {ran.status} {ran.stdout!r}")


def failures(args, sqlite):
    cases = [
        ("error with -bail", ["-bail"], b"select 1;\nselect * from missing;\nselect 2;\n", 1, b"no such table: missing"),
        ("error in an argument", [":memory:", "select * from missing"], b"", 1, b"no such table: missing"),
        (".exit 3", [], b".exit 3\n", 3, b""),
        ("unknown option", ["-no-such-option"], b"", 1, b"unknown option: -no-such-option"),
        ("no such folder", ["nowhere/x.db", "create table t(x)"], b"", 1, b"unable to open database"),
    ]
    for name, argv, stdin, status, message in cases:
        packed = run_windows(args, sqlite, argv, stdin, cwd=args.work)
        plain = run_windows(args, args.plain, argv, stdin, cwd=args.work, packed=False)
        check(packed.status == status and message in packed.stderr,
              f"{name}: packed status {packed.status}, wanted {status}; stderr {packed.stderr!r}")
        check(plain.status == packed.status and plain.stdout == packed.stdout,
              f"{name}: plain status {plain.status} {plain.stdout!r}, packed {packed.status} {packed.stdout!r}")


def main():
    args = arguments("plain", "app", "native")
    sqlite = pack(args, args.app, os.path.join(args.work, "sqlite3.exe"))
    stdin_to_stdout(args, sqlite)
    files_in_caller_dir(args, sqlite)
    failures(args, sqlite)
    return finish("sqlite_test")


if __name__ == "__main__":
    sys.exit(main())
