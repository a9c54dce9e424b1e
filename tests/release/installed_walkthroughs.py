#!/usr/bin/env python3
"""The Debian package installed at its real paths, and the README's two
walkthroughs ("Pack a library", "Pack a program") followed verbatim
against it, as the installed package's commands. Runs as root inside a
mount namespace of its own (release_test.py starts it with unshare -m):
/usr and dpkg's database are overlays whose changes land below WORK and
vanish with the namespace, so the machine stays as it was."""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from guide_text import INSTALLED, read_doc, section, walkthrough  # noqa: E402
from script_checks import check, finish  # noqa: E402


def overlay(target, work, name):
    upper, scratch = os.path.join(work, name + "-upper"), os.path.join(work, name + "-work")
    os.makedirs(upper)
    os.makedirs(scratch)
    done = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                           f"lowerdir={target},upperdir={upper},workdir={scratch}", target],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"installed_walkthroughs: cannot lay an overlay over {target}: {done.stderr}")


def follow(text, place, env, files_from=None):
    """Writes the walkthrough's files below PLACE (its folder, named by "A
    folder `NAME`"), runs its commands in one shell from PLACE, and returns
    (status, stdout, stderr, printed, the text)."""
    folder = os.path.join(place, re.search(r"A folder `([^`]+)`", text).group(1))
    files, commands, printed = walkthrough(text, INSTALLED)
    for name, body in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(body)
    for source in files_from or ():
        shutil.copy(source, folder)
    # Standard error to a file, as on a terminal: under Wine the JavaScript
    # runtime cannot write to a unix pipe.
    with open(os.path.join(place, "stderr.txt"), "w+") as err:
        ran = subprocess.run(["bash", "-c", "\n".join(commands)], cwd=place, env=env, stdout=subprocess.PIPE,
                             stderr=err, text=True, stdin=subprocess.DEVNULL, timeout=600)
        err.seek(0)
        return ran.returncode, ran.stdout.replace("\r\n", "\n"), err.read(), printed, text


def main():
    parser = argparse.ArgumentParser()
    for name in ("root", "deb", "work", "node", "wine-bin"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    overlay("/usr", work, "usr")
    overlay("/var/lib/dpkg", work, "dpkg")
    installed = subprocess.run(["dpkg", "--log=/dev/null", "--no-triggers", "-i", args.deb],
                               capture_output=True, text=True)
    if not check(installed.returncode == 0, f"dpkg -i: {installed.stdout} {installed.stderr}"):
        return finish("installed_walkthroughs")
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([args.wine_bin, "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"])
    readme = read_doc(args.root, "README.md")

    status, out, err, printed, text = follow(section(readme, "Pack a library"), os.path.join(work, "library"), env)
    shown = int(re.search(r"exits with status (\d+)", text).group(1))
    check(status == shown and out.endswith(printed), f"Pack a library: status {status} (shown {shown}), "
          f"printed {out[-600:]!r}, shown {printed!r}; {err[-1500:]}")
    packing = re.search(r"The build ends with `([^`]+)`", text).group(1)
    check(packing in out, f"Pack a library: the build does not say {packing!r}")
    print(f"Pack a library: status {status}, output as shown: {out.endswith(printed)}")

    status, out, err, printed, _ = follow(section(readme, "Pack a program"), os.path.join(work, "program"), env,
                                          [args.node])
    check(status == 0 and out == printed, f"Pack a program: status {status}, printed {out!r}, shown {printed!r}; "
          f"{err[-1500:]}")
    print(f"Pack a program: status {status}, output as shown: {out == printed}")
    return finish("installed_walkthroughs")


if __name__ == "__main__":
    sys.exit(main())
