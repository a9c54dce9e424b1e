#!/usr/bin/env python3
"""Prebuilt Linux programs from Debian's packages, packed as they are with
the libraries their packages hold, and npm's JavaScript runtime with a
script from npm: each packed
program's output must be the plain program's, byte for byte, and each run
must leave nothing in its temporary folder."""
import argparse
import os
import shutil
import subprocess
import sys
import unittest

ARGS = None
SQL = b"""create table t(a integer, b text);
insert into t values (1, 'one'), (2, 'two words'), (3, 'caf\xc3\xa9');
select a, b, length(b) from t order by a desc;
select sqlite_version();
.dump
"""


class ProgramsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(ARGS.root, ".molber-ready")):
            raise unittest.SkipTest(f"no prebuilt programs in {ARGS.root} (scripts/build fetches them)")
        shutil.rmtree(ARGS.work, ignore_errors=True)
        os.makedirs(os.path.join(ARGS.work, "tmp"))
        cls.lib_dirs = [os.path.join(ARGS.root, d) for d in ("lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu")]
        cls.plain_env = dict(os.environ, LD_LIBRARY_PATH=":".join(cls.lib_dirs))
        cls.packed_env = dict(os.environ, TMPDIR=os.path.join(ARGS.work, "tmp"))
        cls.packed_env.pop("LD_LIBRARY_PATH", None)
        with open(os.path.join(ARGS.work, "data.txt"), "wb") as f:
            for i in range(40000):
                f.write(b"line %d of the data, %s\n" % (i, b"x" * (i % 37)))

    def pack(self, name, *options):
        out = os.path.join(ARGS.work, name)
        deps = [item for d in self.lib_dirs for item in ("--deps-from", d)]
        result = subprocess.run([ARGS.pack, "build", "--stub", ARGS.stub, "-o", out, *deps, *options],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out, result.stderr

    def compare(self, plain, packed, runs):
        for args, stdin in runs:
            with self.subTest(args=args):
                want = subprocess.run([plain, *args], input=stdin, capture_output=True, env=self.plain_env,
                                      cwd=ARGS.work)
                got = subprocess.run([packed, *args], input=stdin, capture_output=True, env=self.packed_env,
                                     cwd=ARGS.work)
                self.assertEqual(want.returncode, 0, want.stderr)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (want.returncode, want.stdout, want.stderr))
                self.assertEqual(os.listdir(os.path.join(ARGS.work, "tmp")), [])

    def test_zstd(self):
        plain = os.path.join(ARGS.root, "usr/bin/zstd")
        packed, said = self.pack("zstd", "--exe", plain)
        # The libraries come from the package's tree, not the system's.
        self.assertIn("liblzma.so.5' from '" + ARGS.root, said)
        subprocess.run([plain, "-q", "-f", "-19", "data.txt", "-o", "data.txt.zst"], env=self.plain_env,
                       cwd=ARGS.work, check=True)
        self.compare(plain, packed, [(["-19", "-c", "data.txt"], None), (["-d", "-c", "data.txt.zst"], None),
                                     (["-c", "--long=24", "-"], b"from standard input\n" * 1000),
                                     (["-V"], None)])

    def test_sqlite3(self):
        plain = os.path.join(ARGS.root, "usr/bin/sqlite3")
        packed, said = self.pack("sqlite3", "--exe", plain)
        self.assertIn("libsqlite3.so.0", said)
        self.compare(plain, packed, [([":memory:"], SQL), (["-csv", ":memory:", "select 1, 'a,b';"], None)])

    def test_runtime_with_a_script(self):
        plain = os.path.join(ARGS.node, "bin", "node")
        script = os.path.join(ARGS.tool, "bin", "semver.js")
        packed, said = self.pack("node-semver", "--exe", plain, "--add", ARGS.tool + "=semver",
                                 "--arg", "{RUN_DIR}/semver/bin/semver.js")
        runs = [(["1.2.3", "-i", "minor"], None), (["-r", ">=1.2 <2", "1.0.0", "1.3.0", "2.0.0", "1.9.9-beta"], None),
                (["--help"], None)]
        for args, stdin in runs:
            with self.subTest(args=args):
                want = subprocess.run([plain, script, *args], capture_output=True, env=self.plain_env)
                got = subprocess.run([packed, *args], capture_output=True, env=self.packed_env)
                self.assertEqual(want.returncode, 0, want.stderr)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (want.returncode, want.stdout, want.stderr))
                self.assertEqual(os.listdir(os.path.join(ARGS.work, "tmp")), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["pack", "stub", "root", "node", "tool", "work"]:
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
