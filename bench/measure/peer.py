"""The peer row: the same real tree as a self-extractor of another kind, run
in a 32-bit capable prefix of its own."""
import os
import shutil
import subprocess
import time

from .common import Timer, WINE, log, quote, ratio, seconds_of, tree_figures, win_path


PYTHON_PACKAGES = ("libpython3.11-minimal", "libpython3.11-stdlib", "libpython3.11-testsuite")


def python_stdlib(work):
    """A real tree: /usr/lib/python3.11 as Debian's packages of the Python
    3.11 library ship it, taken from the packages themselves, not from the
    system. Its few symbolic links point outside it and are left out."""
    out = os.path.join(work, "workloads", "python3.11-lib")
    stamp = out + ".done"
    if not os.path.exists(stamp):
        log("fetching " + ", ".join(PYTHON_PACKAGES))
        debs = os.path.join(work, "debs")
        shutil.rmtree(debs, ignore_errors=True)
        os.makedirs(debs)
        # apt's download user cannot write into a build tree below root's.
        subprocess.run(["apt-get", "download", "-qq", "-o", "APT::Sandbox::User=root", *PYTHON_PACKAGES],
                       cwd=debs, check=True, stdout=subprocess.DEVNULL)
        for deb in sorted(name for name in os.listdir(debs) if name.endswith(".deb")):
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), os.path.join(debs, "x")], check=True)
        shutil.rmtree(out, ignore_errors=True)
        shutil.move(os.path.join(debs, "x", "usr", "lib", "python3.11"), out)
        shutil.rmtree(debs)
        for root, dirs, names in os.walk(out):
            for name in names + dirs:
                if os.path.islink(os.path.join(root, name)):
                    os.remove(os.path.join(root, name))
        open(stamp, "w").close()
    return out


NSIS_SCRIPT = r'''Unicode true
SetCompressor /SOLID lzma
SilentInstall silent
RequestExecutionLevel user
OutFile "{out}"
Section
  InitPluginsDir
  SetOutPath "$PLUGINSDIR\app"
  File /r "{tree}/*"
  File "{program}"
  ExecWait '"$PLUGINSDIR\app\{program_name}"' $0
  SetOutPath "$TEMP"
  RMDir /r "$PLUGINSDIR\app"
  SetErrorLevel $0
SectionEnd
'''


def nsis_build(ctx, tree, out):
    """A 32-bit self-extractor of TREE and the plain no-op exe: it unpacks
    both into its plug-ins folder below TEMP, runs the program, removes the
    folder and exits with the program's status."""
    plain = os.path.join(ctx.args.bin, "bench", "bench_plain.exe")
    script = out + ".nsi"
    with open(script, "w") as f:
        f.write(NSIS_SCRIPT.format(out=out, tree=tree, program=plain, program_name=os.path.basename(plain)))
    subprocess.run(["makensis", "-V2", script], check=True, stdout=subprocess.DEVNULL)
    return out


class PeerPrefix:
    """A prefix of its own for the peer row, made with the 32-bit Wine in
    view, so that it runs 32-bit programs (the benchmark's main prefix may
    be 64-bit only); its wineserver runs while the row is timed."""

    def __init__(self, path):
        self.path = path
        self.env = dict(os.environ, WINEPREFIX=path, WINEARCH="win64", WINEDEBUG="-all")

    def _wine(self, *args):
        subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)

    def __enter__(self):
        ready = os.path.join(self.path, ".molber-ready")
        if not os.path.exists(ready):
            log("creating the peer's Wine prefix " + self.path)
            shutil.rmtree(self.path, ignore_errors=True)
            os.makedirs(self.path)
            self._wine("wineboot.exe", "-i")
            self._wine("reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f")
            subprocess.run(["wineserver", "-w"], env=self.env, check=True)
            if not os.path.isdir(os.path.join(self.path, "drive_c", "windows", "syswow64")):
                raise SystemExit("the peer's prefix has no 32-bit half: is the 32-bit Wine in view?")
            open(ready, "w").close()
        subprocess.Popen(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        self._wine("cmd.exe", "/c", "exit", "0")
        return self

    def __exit__(self, *_):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def bench_peer(ctx, prefix):
    """The same real tree packed with molber-pack and as an NSIS
    self-extractor; whole runs, interleaved, in the peer's prefix."""
    tree = python_stdlib(ctx.work)
    files, size = tree_figures(tree)
    exe, _ = ctx.packer.build("peer-molber", tree)
    peer = nsis_build(ctx, tree, os.path.join(ctx.packer.dir, "peer-nsis.exe"))
    with PeerPrefix(prefix) as p:
        timer = Timer(ctx.args, ctx.work, p.env)
        plan = [("molber", quote(win_path(exe))), ("nsis", quote(win_path(peer)))]
        log("peer: 2 programs x %d rounds" % ctx.rounds)
        result = timer.runs(plan, ctx.rounds)
    ctx.checks.runs(result)
    molber = seconds_of(result["molber"])
    nsis = seconds_of(result["nsis"])
    return {"tree": "/usr/lib/python3.11 of Debian's " + ", ".join(PYTHON_PACKAGES), "files": files, "bytes": size,
            "molber_size": os.path.getsize(exe), "nsis_size": os.path.getsize(peer),
            "molber": molber, "nsis": nsis, "ratio": ratio(molber, nsis)}
