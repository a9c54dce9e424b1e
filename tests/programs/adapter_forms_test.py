#!/usr/bin/env python3
"""Every form of main the adapter takes, under Wine: main(), (int, char**),
(int, const char**), (int, char**, char**), wmain(), (int, wchar_t**),
(int, wchar_t**, wchar_t**), each in C and C++, keeping the name main and
renamed with ENTRY, built by molber_add_app_library from adapter_forms.c
and packed. Each run gets the arguments, the environment and the status
that its form promises; a main that ends without return gives 0."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packed import arguments, check, finish, pack, run_windows  # noqa: E402

ARGS = ["one", "two words"]
PROBE = "probe value=1"


def expected(form):
    """The lines and the status a run with ARGS gives."""
    takes_args = form not in ("void", "wvoid")
    lines = ["form=" + ("argv" if form == "implicit" else form)]
    if takes_args:
        lines += ["arg=" + a for a in ARGS]
    if form in ("envp", "wenvp"):
        lines += ["env=" + PROBE, "env_drive_entries=0"]
    status = 0 if form == "implicit" else 40 + (len(ARGS) + 1 if takes_args else 0)
    return "".join(line + "\r\n" for line in lines).encode(), status


def main():
    args = arguments("libraries")
    libraries = [path for path in args.libraries.split(";") if path]
    seen = set()
    for library in libraries:
        label = os.path.splitext(os.path.basename(library))[0]
        form, language, renamed = re.fullmatch(r"adapter_forms_(\w+?)_(c|cxx)(_renamed)?", label).groups()
        seen.add((form, language, bool(renamed)))
        exe = pack(args, library, os.path.join(args.work, label + ".exe"))
        ran = run_windows(args, exe, ARGS, env=["MOLBER_FORM_PROBE=" + PROBE])
        stdout, status = expected(form)
        check(ran.status == status and ran.stdout == stdout,
              f"{label}: status {ran.status} (wanted {status}), output {ran.stdout!r} (wanted {stdout!r}), "
              f"errors {ran.stderr[-300:]!r}")
    forms = ["void", "argv", "const_argv", "envp", "wvoid", "wargv", "wenvp"]
    missing = [(f, lang, r) for f in forms for lang in ("c", "cxx") for r in (False, True)
               if (f, lang, r) not in seen]
    check(not missing, f"forms not built: {missing}")
    return finish("adapter_forms_test")


if __name__ == "__main__":
    sys.exit(main())
