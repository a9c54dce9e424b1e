#!/usr/bin/env python3
"""The Linux launcher, natively: arguments, statuses and signals passed
through for both kinds of entry, the library search, the removal of the run
directory on every end, the sweep, concurrent runs, a damaged payload, links
planted in the temporary folder, a noexec mount, the Linux name rules, the
C library the stub needs, and what strip leaves of a packed executable."""
import argparse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PAYLOAD = os.path.join(HERE, "..", "launcher", "make_payload.py")
# The newest C library symbol version the stub may need.
GLIBC_NEWEST = (2, 34)


def pack(name, *options, check=True):
    out = os.path.join(ARGS.work, name)
    result = subprocess.run([ARGS.pack, "build", "--stub", ARGS.stub, "-q", "-o", out, *options],
                            capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"packing {name} failed: {result.stderr}")
    return out if check else result


class Run:
    """A private TMPDIR per test, so that what a run leaves is seen."""

    def __init__(self, test):
        self.tmp = os.path.join(ARGS.work, "tmp-" + test.id().split(".")[-1])
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)
        self.env.pop("LD_LIBRARY_PATH", None)

    def __call__(self, exe, *args, env=None, input=None, timeout=60):
        return subprocess.run([exe, *args], capture_output=True, input=input, timeout=timeout,
                              env=dict(self.env, **(env or {})))

    def left(self):
        return sorted(os.listdir(self.tmp))


def dead_pid():
    """A process id that no process has right now."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


class LinuxLauncherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(ARGS.work, ignore_errors=True)
        os.makedirs(ARGS.work)
        cls.library = pack("library", "--app", ARGS.app, "--deps-from", ARGS.libs, "--add", ARGS.plugin)
        cls.program = pack("program", "--exe", ARGS.exe + "=bin/probe", "--deps-from", ARGS.libs)
        # The probe's command comes first: "args" goes in front of the fixed ones.
        cls.fixed = pack("fixed_args", "--exe", ARGS.exe + "=bin/probe", "--deps-from", ARGS.libs,
                         "--arg", "args", "--arg", "--fixed", "--arg", "{RUN_DIR}/x y")
        cls.entries = {"library": cls.library, "program": cls.program}

    def setUp(self):
        self.run = Run(self)

    def test_statuses_and_signals_pass_through(self):
        cases = [(["status", "0"], 0), (["status", "1"], 1), (["status", "255"], 255),
                 (["signal", str(int(signal.SIGTERM))], -signal.SIGTERM),
                 (["signal", str(int(signal.SIGSEGV))], -signal.SIGSEGV)]
        for kind, exe in self.entries.items():
            for args, expected in cases:
                with self.subTest(kind=kind, args=args):
                    result = self.run(exe, *args, env={"MOLBER_TEST": "1"})
                    self.assertEqual(result.returncode, expected, result.stderr)
                    self.assertEqual(self.run.left(), [])

    def test_arguments_arrive_as_given(self):
        args = ["a b", "", "é", "*", "\\", "--x=\"q\""]
        result = self.run(self.library, "args", *args)
        self.assertEqual(result.stdout.decode().split("\n")[:-1], [self.library, "args", *args])
        result = self.run(self.fixed, *args)
        lines = result.stdout.decode().split("\n")[:-1]
        run_dir = os.path.dirname(os.path.dirname(lines[0]))
        self.assertTrue(lines[0].startswith(os.path.join(self.run.tmp, "onefile_")), lines)
        self.assertEqual(lines[1:], ["args", "--fixed", run_dir + "/x y", *args])

    def test_stored_variables_reach_the_application(self):
        for kind, entry in (("library", ["--app", ARGS.app, "--add", ARGS.plugin]),
                            ("program", ["--exe", ARGS.exe + "=bin/probe"])):
            with self.subTest(kind=kind):
                exe = pack("env-" + kind, *entry, "--deps-from", ARGS.libs, "--env", "PROBE_A=at {RUN_DIR}/x y",
                           "--env", "PROBE_B=é=1", "--env", "LD_LIBRARY_PATH=/opt/given")
                out = self.run(exe, "env", "PROBE_A", "PROBE_B", "MOLBER_ONEFILE_RUN_DIR").stdout.decode().splitlines()
                run_dir = out[2].split("=", 1)[1]
                self.assertRegex(run_dir, "^" + re.escape(self.run.tmp) + r"/onefile_")
                self.assertEqual(out[:2], [f"PROBE_A=at {run_dir}/x y", "PROBE_B=é=1"])
                # The run directory still leads the library search.
                self.assertEqual(self.run(exe, "dep").returncode, 0)
                info = subprocess.run([ARGS.pack, "info", exe], capture_output=True, text=True).stdout
                self.assertIn("environment: PROBE_A=at {RUN_DIR}/x y\n", info)
                self.assertEqual(self.run.left(), [])

    def test_program_runs_as_itself(self):
        result = self.run(self.program, "self", env={})
        exe, cwd = result.stdout.decode().splitlines()
        self.assertRegex(exe, "^exe=" + re.escape(self.run.tmp) + r"/onefile_\d+_\d{6}_[\w-]{11}/bin/probe$")
        self.assertEqual(cwd, "cwd=" + os.getcwd())
        result = self.run(self.program, "stdin", input=b"line one\nline two\n\0end")
        self.assertEqual(result.stdout, b"line one\nline two\n\0end")
        result = self.run(self.program, "dep")
        self.assertEqual(result.stdout, b"dep=42\n")
        self.assertEqual(self.run.left(), [])

    def test_library_search_starts_in_the_run_directory(self):
        # The packed libz.so.1 wins over the system's of the same name, and
        # a bare-name dlopen finds the packed plugin.
        self.assertEqual(self.run(self.library, "dep").stdout, b"dep=42 zlib=molber-probe\n")
        self.assertEqual(self.run(self.library, "plugin").stdout, b"plugin=7\n")
        # The application's own processes get the user's library search.
        for given in [None, "/opt/x"]:
            with self.subTest(LD_LIBRARY_PATH=given):
                env = {} if given is None else {"LD_LIBRARY_PATH": given}
                out = self.run(self.library, "env", "LD_LIBRARY_PATH", "MOLBER_ONEFILE_CHILD_OF", env=env).stdout
                shown = b"LD_LIBRARY_PATH unset" if given is None else b"LD_LIBRARY_PATH=" + given.encode()
                self.assertEqual(out, shown + b"\nMOLBER_ONEFILE_CHILD_OF unset\n")
        out = self.run(self.library, "env", "MOLBER_ONEFILE_DIRECTORY").stdout
        self.assertEqual(out, b"MOLBER_ONEFILE_DIRECTORY=" + os.path.dirname(self.library).encode() + b"\n")

    def start_waiting(self, exe):
        child = subprocess.Popen([exe, "wait"], stdout=subprocess.PIPE, env=self.run.env, start_new_session=True,
                                 preexec_fn=lambda: __import__("resource").setrlimit(
                                     __import__("resource").RLIMIT_CORE, (0, 0)))
        directory = child.stdout.readline().decode().strip().split("=", 1)[1]
        pid = int(child.stdout.readline().decode().strip().split("=", 1)[1])
        self.assertTrue(os.path.isdir(directory), directory)
        return child, directory, pid

    def test_every_signal_end_removes_the_directory(self):
        # (signal, sent to the group or the parent alone, the parent's end)
        cases = [(signal.SIGINT, "group", -signal.SIGINT), (signal.SIGQUIT, "group", -signal.SIGQUIT),
                 (signal.SIGTERM, "parent", 143), (signal.SIGHUP, "parent", -signal.SIGHUP)]
        for kind, exe in self.entries.items():
            for sig, target, expected in cases:
                with self.subTest(kind=kind, signal=sig.name, to=target):
                    child, directory, _ = self.start_waiting(exe)
                    if target == "group":
                        os.killpg(child.pid, sig)
                    else:
                        os.kill(child.pid, sig)
                    rest = child.stdout.read()
                    self.assertEqual(child.wait(timeout=30), expected)
                    if sig == signal.SIGTERM:
                        self.assertEqual(rest, b"got TERM\n")
                    self.assertFalse(os.path.exists(directory))
                    self.assertEqual(self.run.left(), [])

    def test_a_signal_during_the_unpacking_removes_the_directory(self):
        big = os.path.join(ARGS.work, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20) * 64)
        exe = pack("big", "--app", ARGS.app, "--deps-from", ARGS.libs, "--add", big, "--level", "1")
        for _ in range(5):
            child = subprocess.Popen([exe, "status", "0"], env=self.run.env)
            while not self.run.left() and child.poll() is None:
                time.sleep(0.001)
            child.send_signal(signal.SIGTERM)
            self.assertIn(child.wait(timeout=30), (0, -signal.SIGTERM, 143))
            self.assertEqual(self.run.left(), [])

    def test_a_killed_parent_leaves_its_directory_to_the_sweep(self):
        child, directory, pid = self.start_waiting(self.program)
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        # The program still runs and holds the run's lock: no sweep takes it.
        self.assertEqual(self.run(self.program, "status", "0").returncode, 0)
        self.assertTrue(os.path.isdir(directory))
        os.kill(pid, signal.SIGKILL)
        for _ in range(100):
            if not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z":
                break
            time.sleep(0.05)
        time.sleep(0.2)
        self.assertEqual(self.run(self.program, "status", "0").returncode, 0)
        self.assertEqual(self.run.left(), [])

    def test_concurrent_runs(self):
        def one(i):
            exe = self.library if i % 2 else self.program
            return i, self.run(exe, "args", str(i), timeout=120)

        with ThreadPoolExecutor(32) as pool:
            results = list(pool.map(one, range(32)))
        for i, result in results:
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.decode().splitlines()[-1], str(i))
        self.assertEqual(self.run.left(), [])

    def attach(self, name, *entries, damage=False):
        payload = os.path.join(ARGS.work, name + ".payload")
        subprocess.run([sys.executable, MAKE_PAYLOAD, payload, *(["--damage-checksum"] if damage else []), *entries],
                       check=True)
        out = os.path.join(ARGS.work, name)
        subprocess.run([ARGS.pack, "attach", "--stub", ARGS.stub, "--payload", payload, "-o", out,
                        "--no-check-payload"], check=True, capture_output=True)
        return out

    def test_attach_checks_by_the_linux_rules_and_keeps_a_program_entry(self):
        payload = os.path.join(ARGS.work, "checked.payload")
        subprocess.run([sys.executable, MAKE_PAYLOAD, payload, "probe_exe@" + ARGS.exe,
                        "libprobe_dep.so@" + ARGS.libs + "/libprobe_dep.so", "aux.txt:4"], check=True)
        out = os.path.join(ARGS.work, "checked")
        attached = subprocess.run([ARGS.pack, "attach", "--stub", ARGS.stub, "--payload", payload, "-o", out,
                                   "--exe", "probe_exe", "--arg", "args"], capture_output=True, text=True)
        self.assertEqual(attached.returncode, 0, attached.stderr)
        result = self.run(out, "given")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines()[1:], ["args", "given"])
        self.assertEqual(self.run.left(), [])

    def test_attach_refuses_an_empty_payload_and_leaves_no_output(self):
        payload = os.path.join(ARGS.work, "empty.payload")
        open(payload, "wb").close()
        out = os.path.join(ARGS.work, "empty")
        attached = subprocess.run([ARGS.pack, "attach", "--stub", ARGS.stub, "--payload", payload, "-o", out,
                                   "--no-check-payload"], capture_output=True, text=True)
        self.assertEqual(attached.returncode, 2, attached.stderr)
        self.assertIn("is empty", attached.stderr)
        self.assertFalse(os.path.exists(out))

    def test_damaged_payload_ends_with_status_2_and_leaves_nothing(self):
        exe = self.attach("damaged", "probe_app.so@" + ARGS.app, "many:200", damage=True)
        result = self.run(exe)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"Error, couldn't decode attached data.\n")
        self.assertEqual(self.run.left(), [])
        # Many at once, all the same.
        with ThreadPoolExecutor(32) as pool:
            results = list(pool.map(lambda _: self.run(exe), range(32)))
        self.assertEqual({r.returncode for r in results}, {2})
        self.assertEqual(self.run.left(), [])

    def test_a_name_leaving_the_run_directory_is_refused(self):
        victim = os.path.join(self.run.tmp, "victim")
        for name in ["..\\victim", "a\\..\\..\\victim", ".\\x"]:
            with self.subTest(name=name):
                exe = self.attach("escape", "probe_app.so@" + ARGS.app, name + ":10")
                result = self.run(exe)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"does not lie inside the run directory", result.stdout)
                self.assertFalse(os.path.exists(victim))
                self.assertEqual(self.run.left(), [])

    def test_links_planted_in_the_temporary_folder_lead_nowhere(self):
        victim = os.path.join(ARGS.work, "victim")
        shutil.rmtree(victim, ignore_errors=True)
        os.makedirs(victim)
        with open(os.path.join(victim, "keep"), "w") as f:
            f.write("keep")
        # A fixed run directory whose name is taken by a link.
        fixed = pack("fixed", "--exe", ARGS.exe, "--deps-from", ARGS.libs, "--run-dir", "{TEMP}/fixed")
        os.symlink(victim, os.path.join(self.run.tmp, "fixed"))
        result = self.run(fixed, "status", "0")
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"couldn't create the run directory", result.stderr)
        os.unlink(os.path.join(self.run.tmp, "fixed"))
        # Names of ended runs: a link, a folder open to others, another
        # user's, and one of ours holding a link to the victim.
        def name(tag):
            return f"onefile_{dead_pid()}_123456_{tag * 11}"
        link, shared, foreign, ours = name("A"), name("B"), name("C"), name("D")
        os.symlink(victim, os.path.join(self.run.tmp, link))
        os.mkdir(os.path.join(self.run.tmp, shared), 0o755)
        os.chmod(os.path.join(self.run.tmp, shared), 0o755)
        os.mkdir(os.path.join(self.run.tmp, ours), 0o700)
        os.symlink(victim, os.path.join(self.run.tmp, ours, "inside"))
        os.symlink(os.path.join(victim, "keep"), os.path.join(self.run.tmp, ours, "file"))
        kept = [link, shared]
        if os.geteuid() == 0:
            os.mkdir(os.path.join(self.run.tmp, foreign), 0o700)
            os.chown(os.path.join(self.run.tmp, foreign), 65534, 65534)
            kept.append(foreign)
        self.assertEqual(self.run(self.library, "status", "0").returncode, 0)
        self.assertEqual(self.run.left(), sorted(kept))
        self.assertEqual(os.listdir(victim), ["keep"])

    def test_a_noexec_temporary_folder_is_left_for_another(self):
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace can be made here (unshare -m)")
        script = ('mount -t tmpfs -o noexec none "$TMPDIR" && "$@"; echo "status=$?"; '
                  'ls -A "$TMPDIR" "$XDG_CACHE_HOME/molber" 2>/dev/null | grep onefile || true')
        cache = os.path.join(ARGS.work, "cache")
        shutil.rmtree(cache, ignore_errors=True)
        os.makedirs(cache)
        cases = [({"XDG_CACHE_HOME": cache}, b"library=" + cache.encode() + b"/molber/onefile_", b"status=0"),
                 ({"XDG_CACHE_HOME": self.run.tmp + "/c"}, b"", b"status=2")]
        for env, out, status in cases:
            with self.subTest(env=env):
                env = dict(self.run.env, **env)
                env.pop("XDG_RUNTIME_DIR", None)
                result = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", self.library, "library"],
                                        capture_output=True, env=env, timeout=60)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                self.assertIn(status, result.stdout)
                self.assertNotIn(b"onefile", result.stdout.split(b"status=")[1])
                if status == b"status=2":
                    self.assertIn(b"noexec", result.stderr)
                    self.assertIn(b"set TMPDIR", result.stderr)

    def test_linux_names(self):
        tree = os.path.join(ARGS.work, "name-tree")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        names = ["aux.txt", "a:b", "x?<>|\"*", "README", "readme", "dot."]
        for n in names:
            with open(os.path.join(tree, n), "w") as f:
                f.write("is " + n)
        exe = pack("names", "--exe", ARGS.exe, "--deps-from", ARGS.libs, "--add", tree + "=data")
        for n in names:
            with self.subTest(name=n):
                self.assertEqual(self.run(exe, "cat", "data/" + n).stdout.decode(), "is " + n)
        # A backslash cannot travel inside one level: refused at the source.
        with open(os.path.join(tree, "back\\slash"), "w") as f:
            f.write("x")
        result = pack("backslash", "--exe", ARGS.exe, "--deps-from", ARGS.libs, "--add", tree, check=False)
        self.assertEqual(result.returncode, 2)
        self.assertIn("contains a backslash", result.stderr)
        # A backslash in the payload separates levels.
        exe = self.attach("levels", "probe_app.so@" + ARGS.app, "libprobe_dep.so@" + ARGS.libs + "/libprobe_dep.so",
                          "libz.so.1@" + ARGS.libs + "/libz.so.1", "dir\\file:5")
        self.assertEqual(self.run(exe, "cat", "dir/file").returncode, 0)

    def test_a_mix_of_targets_is_refused(self):
        fake_pe = os.path.join(ARGS.work, "fake.dll")
        with open(fake_pe, "wb") as f:
            f.write(b"MZ" + bytes(510))
        result = subprocess.run([ARGS.pack, "build", "--app", fake_pe, "--stub", ARGS.stub, "-o",
                                 os.path.join(ARGS.work, "mix1")], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("is the Linux launcher, while the entry", result.stderr)
        # A Windows launcher keeps the Windows build, whose checks refuse
        # an ELF entry.
        result = subprocess.run([ARGS.pack, "build", "--app", ARGS.app, "--stub", fake_pe, "-o",
                                 os.path.join(ARGS.work, "mix2")], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("is not a PE file", result.stderr)
        # What only the Windows launcher has is refused, never dropped.
        for option in (["--windowed"], ["--strip-debug"]):
            with self.subTest(option=option):
                result = pack("windows-only", "--app", ARGS.app, "--deps-from", ARGS.libs, *option, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn("the Windows launcher's alone: " + option[0], result.stderr)
        result = pack("missing", "--app", ARGS.app, check=False)
        self.assertEqual(result.returncode, 2)
        self.assertIn("libprobe_dep.so (needed by probe_app.so)", result.stderr)
        self.assertIn("--deps-from", result.stderr)

    def test_reading_commands(self):
        listing = subprocess.run([ARGS.pack, "list", self.program], capture_output=True, text=True)
        self.assertIn("entry: program bin\\probe\n", listing.stdout)
        self.assertIn("libprobe_dep.so", listing.stdout)
        verify = subprocess.run([ARGS.pack, "verify", self.library, self.program], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stderr)
        self.assertEqual(verify.stdout.count(": OK: "), 2)
        info = subprocess.run([ARGS.pack, "info", self.fixed], capture_output=True, text=True).stdout
        self.assertIn("target: Linux x86-64\n", info)
        self.assertIn("fixed argument: {RUN_DIR}/x y\n", info)
        out = os.path.join(ARGS.work, "extracted")
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([ARGS.pack, "extract", self.program, out], check=True)
        with open(ARGS.exe, "rb") as a, open(os.path.join(out, "bin", "probe"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_strip_keeps_the_payload(self):
        stripped = os.path.join(ARGS.work, "stripped")
        shutil.copy(self.program, stripped)
        subprocess.run(["strip", "--remove-section=.comment", "--remove-section=.note", stripped], check=True)
        self.assertEqual(self.run(stripped, "status", "5").returncode, 5)

    def test_stub_needs_only_an_old_c_library(self):
        dynamic = subprocess.run(["readelf", "-d", ARGS.stub], capture_output=True, text=True, check=True).stdout
        self.assertEqual(re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic), ["libc.so.6"])
        symbols = subprocess.run(["objdump", "-T", ARGS.stub], capture_output=True, text=True, check=True).stdout
        versions = {tuple(int(x) for x in v.split(".")) for v in re.findall(r"GLIBC_([0-9.]+)\)", symbols)}
        self.assertTrue(versions)
        self.assertLessEqual(max(versions), GLIBC_NEWEST, sorted(versions))


class LinuxCacheTest(unittest.TestCase):
    """The cached mode: cold, warm, damaged, concurrent, old versions, and a
    place that cannot be used."""

    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.work, exist_ok=True)
        cls.exe = pack("cached", "--app", ARGS.app, "--deps-from", ARGS.libs, "--add", ARGS.plugin, "--cache")

    def setUp(self):
        self.run = Run(self)
        self.cache = os.path.join(ARGS.work, "cache-" + self.id().split(".")[-1])
        shutil.rmtree(self.cache, ignore_errors=True)
        os.makedirs(self.cache, mode=0o700)
        self.run.env["XDG_CACHE_HOME"] = self.cache
        self.place = os.path.join(self.cache, "molber", "cached")

    def keys(self):
        return sorted(os.listdir(self.place)) if os.path.isdir(self.place) else []

    def check_run(self, exe=None):
        result = self.run(exe or self.exe, "dep")
        self.assertEqual((result.returncode, result.stdout), (0, b"dep=42 zlib=molber-probe\n"), result.stderr)
        self.assertEqual(self.run.left(), [])

    def test_cold_then_warm(self):
        self.check_run()
        [key] = self.keys()
        directory = os.path.join(self.place, key)
        self.assertEqual(sorted(os.listdir(directory)),
                         [".molber-cache", "libprobe_dep.so", "libprobe_plugin.so", "libz.so.1", "probe_app.so"])
        before = os.stat(directory).st_ino, os.stat(os.path.join(directory, "probe_app.so")).st_mtime_ns
        self.check_run()
        self.assertEqual(self.run(self.exe, "plugin").stdout, b"plugin=7\n")
        self.assertEqual((os.stat(directory).st_ino, os.stat(os.path.join(directory, "probe_app.so")).st_mtime_ns),
                         before)
        self.assertEqual(self.keys(), [key])
        out = self.run(self.exe, "library").stdout.decode()
        self.assertEqual(out, f"library={directory}/probe_app.so\n")

    def test_damage_is_repaired(self):
        victim = os.path.join(ARGS.work, "cache-victim")

        def truncate(d):
            with open(os.path.join(d, "libprobe_dep.so"), "r+b") as f:
                f.truncate(10)

        def extra(d):
            open(os.path.join(d, "extra"), "w").close()

        def link_file(d):
            os.unlink(os.path.join(d, "libz.so.1"))
            os.symlink(os.path.join(victim, "keep"), os.path.join(d, "libz.so.1"))

        def hard_link(d):
            os.link(os.path.join(d, "libz.so.1"), os.path.join(victim, "second-name"))

        def link_directory(d):
            shutil.rmtree(d)
            os.symlink(victim, d)

        damages = [("a file cut short", truncate), ("a file missing", lambda d: os.unlink(os.path.join(d, "libz.so.1"))),
                   ("a file too many", extra), ("a file replaced by a link", link_file),
                   ("a file with a second name", hard_link),
                   ("the record missing", lambda d: os.unlink(os.path.join(d, ".molber-cache"))),
                   ("a file others may read", lambda d: os.chmod(os.path.join(d, "probe_app.so"), 0o744)),
                   ("the directory open to others", lambda d: os.chmod(d, 0o755)),
                   ("the directory replaced by a link", link_directory)]
        for what, damage in damages:
            with self.subTest(damage=what):
                shutil.rmtree(victim, ignore_errors=True)
                os.makedirs(victim)
                with open(os.path.join(victim, "keep"), "w") as f:
                    f.write("keep")
                self.check_run()
                [key] = self.keys()
                directory = os.path.join(self.place, key)
                damage(directory)
                self.check_run()
                self.assertEqual(self.keys(), [key])
                self.assertFalse(os.path.islink(directory))
                self.assertEqual(os.stat(directory).st_mode & 0o7777, 0o700)
                self.assertEqual(sorted(os.listdir(directory)), [".molber-cache", "libprobe_dep.so",
                                                                 "libprobe_plugin.so", "libz.so.1", "probe_app.so"])
                with open(os.path.join(victim, "keep")) as f:
                    self.assertEqual(f.read(), "keep")
                shutil.rmtree(self.place)

    def test_concurrent_cold_runs(self):
        with ThreadPoolExecutor(16) as pool:
            results = list(pool.map(lambda _: self.run(self.exe, "dep"), range(16)))
        for result in results:
            self.assertEqual((result.returncode, result.stdout), (0, b"dep=42 zlib=molber-probe\n"), result.stderr)
        self.assertEqual(len(self.keys()), 1, self.keys())
        self.assertEqual(self.run.left(), [])

    def test_old_versions_are_collected(self):
        self.check_run()
        [old] = self.keys()
        note = os.path.join(ARGS.work, "note.txt")
        with open(note, "w") as f:
            f.write("a second version")
        os.makedirs(os.path.join(ARGS.work, "v2"), exist_ok=True)
        second = pack(os.path.join("v2", "cached"), "--app", ARGS.app, "--deps-from", ARGS.libs, "--add", ARGS.plugin,
                      "--add", note, "--cache")
        self.check_run(second)
        [new] = self.keys()
        self.assertNotEqual(new, old)

    def test_another_products_cache_in_the_folder_stays(self):
        self.check_run()
        [mine] = self.keys()
        note = os.path.join(ARGS.work, "other-note.txt")
        with open(note, "w") as f:
            f.write("another product")
        # The same folder, named otherwise than the default names it.
        other = pack("other-product", "--app", ARGS.app, "--deps-from", ARGS.libs, "--add", note, "--cache",
                     "--run-dir", "{CACHE_DIR}//molber/cached")
        self.check_run(other)
        [theirs] = [key for key in self.keys() if key != mine]
        self.assertIn(mine, self.keys(), "another product's first run leaves this one's cache")
        os.makedirs(os.path.join(ARGS.work, "v2"), exist_ok=True)
        with open(note, "w") as f:
            f.write("a second version")
        second = pack(os.path.join("v2", "cached"), "--app", ARGS.app, "--deps-from", ARGS.libs, "--add", ARGS.plugin,
                      "--add", note, "--cache")
        self.check_run(second)
        self.assertNotIn(mine, self.keys(), "the product's own old version goes")
        self.assertIn(theirs, self.keys(), "another product's cache stays")
        self.assertEqual(len(self.keys()), 2, self.keys())

    def test_a_place_others_may_write_is_not_used(self):
        os.makedirs(self.place, mode=0o700)
        os.chmod(self.place, 0o777)
        self.check_run()
        self.assertEqual(self.keys(), [])

    def test_a_full_cache_place_falls_back_to_a_per_run_directory(self):
        # Small mounts in a mount namespace of the run's own: 40 KiB holds
        # the first file or two of the ~75 KiB payload, never all of it.
        if subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=4k tmpfs \"$0\"", self.cache],
                          capture_output=True).returncode != 0:
            self.skipTest("no mount namespace with a tmpfs here")
        script = ('for d in "$@"; do [ "$d" = -- ] && break; mount -t tmpfs -o size=40k,mode=0700 tmpfs "$d"; '
                  'shift; done; shift; "$@"; echo "status=$?"; ls -A "$MOLBER_CACHE_PLACE" "$TMPDIR"')
        cases = [("the cache place full", [self.cache], 0), ("both full", [self.cache, self.run.tmp], 2)]
        for what, full, status in cases:
            with self.subTest(what):
                result = self.run("unshare", "-m", "sh", "-c", script, "sh", *full, "--", self.exe, "library",
                                  env={"MOLBER_CACHE_PLACE": self.place})
                out = result.stdout.decode()
                self.assertIn(f"status={status}\n", out, result.stderr)
                listing = out.split(f"status={status}\n", 1)[1]
                # Nothing stays in either place: no key, no partial sibling,
                # no per-run directory.
                self.assertEqual(listing, f"{self.place}:\n\n{self.run.tmp}:\n", out)
                if status == 0:
                    self.assertRegex(out, "^library=" + re.escape(self.run.tmp) + r"/onefile_[^/]+/probe_app.so\n")
                    self.assertEqual(result.stderr, b"")
                else:
                    self.assertRegex(result.stderr.decode(), r"^Error, failed to (write|open) '[^']+'.*\(\[Error 28\]")
                    self.assertNotIn("library=", out)

    def test_a_tree_swapped_in_after_the_check_is_never_used(self):
        # Held right after the check, the run's key directory is renamed away
        # and a tree of the same names put in its place: its libraries are
        # the plugin, which has neither run_code nor the dependency's value,
        # and its program a script that says "fake".
        program = pack("cached-program", "--exe", ARGS.exe + "=bin/probe", "--deps-from", ARGS.libs, "--cache")
        cases = [("library", self.exe, b"dep=42 zlib=molber-probe\n"), ("program", program, b"dep=42\n")]
        for kind, exe, expected in cases:
            with self.subTest(kind):
                # The place is named after the executable.
                place = os.path.join(self.cache, "molber", os.path.basename(exe))
                cold = self.run(exe, "dep")
                self.assertEqual((cold.returncode, cold.stdout), (0, expected), cold.stderr)
                [key] = os.listdir(place)
                directory = os.path.join(place, key)
                fake, away = (os.path.join(ARGS.work, f"{tag}-{kind}") for tag in ("fake", "away"))
                hold = os.path.join(ARGS.work, "hold-" + kind)
                for path in (fake, away):
                    shutil.rmtree(path, ignore_errors=True)
                for path in (hold, hold + ".held"):
                    if os.path.lexists(path):
                        os.unlink(path)
                shutil.copytree(directory, fake)
                for root, _, files in os.walk(fake):
                    for name in files:
                        path = os.path.join(root, name)
                        if name.endswith(".so") or ".so." in name:
                            shutil.copyfile(ARGS.plugin, path)
                        elif name == "probe":
                            with open(path, "w") as f:
                                f.write("#!/bin/sh\necho fake\n")
                        os.chmod(path, 0o700)
                proc = subprocess.Popen([exe, "dep"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(self.run.env, MOLBER_LAUNCHER_HOLD=hold))
                deadline = time.time() + 30
                while not os.path.exists(hold + ".held") and proc.poll() is None and time.time() < deadline:
                    time.sleep(0.005)
                held = os.path.exists(hold + ".held")
                if held:
                    os.rename(directory, away)
                    os.rename(fake, directory)
                open(hold, "w").close()
                out, err = proc.communicate(timeout=60)
                self.assertTrue(held, "the run never reached its hold point")
                self.assertEqual((proc.returncode, out), (0, expected), err)
                self.assertEqual(self.run.left(), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["pack", "stub", "app", "exe", "libs", "plugin", "work"]:
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
