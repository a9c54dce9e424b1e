#!/usr/bin/env python3
"""A packed executable's identity under Wine, read back the way Windows
programs read it (identity_probe.exe): the application library's own icon
and version record taken by default; an icon, a version record, a manifest
and a run-directory template given as options; each packed executable runs
its application to its exit status; the run directory follows the template
in parent and child and is new on every run; signing after the identity
changed verifies; the Windows packer takes the same options."""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_checks import check, finish, run  # noqa: E402

APP_STATUS = 7


def pack(args, out, *options):
    result = run([args.pack, "build", "--app", args.app, "--stub", args.stub, "--quiet", *options, "-o", out])
    check(result.returncode == 0, f"pack {os.path.basename(out)}: {result.stderr!r}")
    return result


def probe(args, exe):
    """The probe's lines as a dictionary."""
    result = run(["wine", args.probe, exe])
    check(result.returncode == 0, f"probe {exe}: {result.returncode} {result.stdout!r}")
    fields = {}
    for line in result.stdout.splitlines():
        key, _, value = line.partition(": ")
        fields[key] = value
    return fields


def expect_fields(label, fields, wanted):
    for key, value in wanted.items():
        check(fields.get(key) == value, f"{label}: {key} is {fields.get(key)!r}, not {value!r}")


def runs_to_status(label, exe):
    ran = run(["wine", exe])
    check(ran.returncode == APP_STATUS, f"{label}: exit {ran.returncode}, output {ran.stdout[-300:]!r}")
    return ran.stdout


def default_from_library(args, work):
    out = os.path.join(work, "widget.exe")
    pack(args, out)
    fields = probe(args, out)
    expect_fields("default", fields, {
        "icon": "20,40,64p",
        "version": "3.1.4.1 product 3.1.0.0",
        "CompanyName": "Example Widgets",
        "FileDescription": "Widget tool",
        "ProductName": "Widgets",
        "ProductVersion": "3.1",
        "OriginalFilename": "widget.exe",
    })
    check("Molber" not in repr(fields), f"default: the stub's identity shows: {fields!r}")
    check('level="asInvoker"' in fields.get("manifest", ""), f"default: manifest {fields.get('manifest')!r}")
    runs_to_status("default", out)


def given_identity(args, work):
    icon = os.path.join(work, "given.ico")
    subprocess.run([sys.executable, args.make_icon, icon, "16", "32", "48", "256p"], check=True)
    version_file = os.path.join(work, "version.txt")
    with open(version_file, "w", encoding="utf-8") as f:
        f.write("# the record\nproduct-name = Caf\u00e9 Suite\ncompany = Example Ltd\nfile-version = 2.5.0.17\n")
    out = os.path.join(work, "given.exe")
    pack(args, out, "--icon", icon, "--version-info", version_file, "--file-description", "The given tool",
         "--copyright", "(c) 2026 Example Ltd", "--product-version", "2.5", "--original-filename", "Given.exe",
         "--internal-name", "given", "--uac", "requireAdministrator", "--dpi-aware")
    fields = probe(args, out)
    expect_fields("given", fields, {
        "icon": "16,32,48,256p",
        "version": "2.5.0.17 product 2.5.0.0",
        "CompanyName": "Example Ltd",
        "FileDescription": "The given tool",
        "FileVersion": "2.5.0.17",
        "InternalName": "given",
        "LegalCopyright": "(c) 2026 Example Ltd",
        "OriginalFilename": "Given.exe",
        "ProductName": "Caf\u00e9 Suite",
        "ProductVersion": "2.5",
    })
    manifest = fields.get("manifest", "")
    check('level="requireAdministrator"' in manifest and "PerMonitorV2" in manifest and "longPathAware" in manifest,
          f"given: manifest {manifest!r}")
    # Wine starts a requireAdministrator executable without asking.
    runs_to_status("given", out)

    replaced = os.path.join(work, "replaced.manifest")
    with open(replaced, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                '<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">\n'
                '  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>\n'
                '    <requestedExecutionLevel level="highestAvailable" uiAccess="false"/>\n'
                '  </requestedPrivileges></security></trustInfo>\n</assembly>\n')
    out2 = os.path.join(work, "replaced.exe")
    pack(args, out2, "--manifest", replaced)
    fields = probe(args, out2)
    manifest = fields.get("manifest", "")
    check('level="highestAvailable"' in manifest and "longPathAware" not in manifest,
          f"replaced: manifest {manifest!r}")
    runs_to_status("replaced manifest", out2)
    return out


def run_directory(args, work):
    out = os.path.join(work, "rundir.exe")
    pack(args, out, "--run-dir", "{TEMP}\\myapp_{PID}_{RANDOM}")
    seen = []
    for attempt in range(2):
        text = runs_to_status(f"run dir {attempt}", out)
        found = re.search(r"library_path=(.*)\r?\ntemp=(.*)\r?\n", text)
        check(found is not None, f"run dir {attempt}: output {text!r}")
        if found is None:
            continue
        library, temp = found.group(1).strip(), found.group(2).strip().rstrip("\\")
        folder, _, name = library.rpartition("\\")
        check(name.lower() == os.path.basename(args.app).lower(), f"run dir {attempt}: library {library!r}")
        parent, _, last = folder.rpartition("\\")
        # The child loaded the library from the directory that the parent
        # filled: both expanded the template to the same path.
        check(parent.lower() == temp.lower(), f"run dir {attempt}: {folder!r} is not right below {temp!r}")
        check(re.fullmatch(r"myapp_\d+_[A-Za-z0-9_-]{11}", last) is not None,
              f"run dir {attempt}: last level {last!r}")
        gone = run(["wine", args.probe, "--exists", folder])
        check(gone.stdout.strip() == "exists: no", f"run dir {attempt}: {folder!r} left behind: {gone.stdout!r}")
        seen.append(folder)
    check(len(seen) == 2 and seen[0] != seen[1], f"run dir: both runs used {seen!r}")

    # A stored template that lost its terminator is a damaged image.
    with open(out, "rb") as f:
        data = f.read()
    stored = "{TEMP}\\myapp_{PID}_{RANDOM}".encode("utf-16-le") + b"\0\0"
    check(data.count(stored) == 1, "run dir: the stored template is not in the image once")
    damaged = os.path.join(work, "rundir-damaged.exe")
    with open(damaged, "wb") as f:
        f.write(data.replace(stored, stored[:-2] + b"x\0"))
    ran = run(["wine", damaged])
    check(ran.returncode == 2 and ran.stdout.strip() == "Error, couldn't read the run directory's template.",
          f"run dir: damaged template: {ran.returncode} {ran.stdout[-300:]!r}")

    refused = os.path.join(work, "refused.exe")
    result = run([args.pack, "build", "--app", args.app, "--stub", args.stub, "--run-dir",
                  "{TEMP}\\myapp_{PIDS}", "-o", refused])
    check(result.returncode == 2 and "{PIDS} at character 14 is not a template variable" in result.stderr
          and not os.path.exists(refused), f"run dir: bad template: {result.returncode} {result.stderr!r}")


def windows_packer(args, work):
    """molber-pack.exe takes the same options; the host packer reads what it wrote."""
    out = os.path.join(work, "by-windows-packer.exe")
    result = run(["wine", args.winpack, "build", "--app", args.app, "--stub", args.stub, "--quiet",
                  "--product-name", "Windows Built", "--run-dir", "{TEMP}\\win_{PID}_{RANDOM}", "-o", out])
    check(result.returncode == 0, f"windows packer: {result.returncode} {result.stderr[-300:]!r}")
    info = run([args.pack, "info", out])
    check("ProductName: Windows Built" in info.stdout and "OriginalFilename: by-windows-packer.exe" in info.stdout
          and "run directory: {TEMP}\\win_{PID}_{RANDOM}\n" in info.stdout,
          f"windows packer: info {info.stdout!r} {info.stderr!r}")
    runs_to_status("windows packer", out)


def signed_after_identity(args, work, exe):
    key = os.path.join(work, "key.pem")
    cert = os.path.join(work, "cert.pem")
    signed = os.path.join(work, "given-signed.exe")
    made = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-days", "2", "-subj", "/CN=Molber test signer", "-addext", "extendedKeyUsage=codeSigning"])
    check(made.returncode == 0, f"sign: openssl: {made.stderr[-300:]}")
    signing = run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", exe, "-out", signed])
    check(signing.returncode == 0, f"sign: {signing.stdout[-300:]} {signing.stderr[-300:]}")
    verified = run(["osslsigncode", "verify", "-in", signed, "-CAfile", cert])
    check(verified.returncode == 0 and "Signature verification: ok" in verified.stdout,
          f"sign: verify: {verified.stdout[-400:]} {verified.stderr[-300:]}")
    info = run([args.pack, "info", signed])
    check(info.returncode == 0 and "icon: 16x16, 32x32, 48x48, 256x256 (PNG)" in info.stdout,
          f"sign: info on the signed file: {info.stdout!r} {info.stderr!r}")
    runs_to_status("signed", signed)


def main():
    parser = argparse.ArgumentParser()
    for name in ("pack", "winpack", "stub", "app", "probe", "make-icon", "work"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    default_from_library(args, args.work)
    given = given_identity(args, args.work)
    run_directory(args, args.work)
    windows_packer(args, args.work)
    signed_after_identity(args, args.work, given)
    return finish("identity_wine_test")


if __name__ == "__main__":
    sys.exit(main())
