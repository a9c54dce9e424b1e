"""Reads the walkthroughs of the README and of docs/ as a user reads them: a
section by its title, its fenced blocks, the files it has the user write,
the commands it runs and the output it says they print. A command is shown
as the installed package runs it; a comment line `#   <dist>: COMMAND`
right below it gives the form for an unpacked archive or this tree's dist/,
and a test picks one of the two forms."""
import os
import re

INSTALLED = "installed"
DIST = "dist"


def read_doc(root, name):
    """The text of README.md or docs/NAME.md below root."""
    path = os.path.join(root, name if name == "README.md" else os.path.join("docs", name + ".md"))
    with open(path, encoding="utf-8") as f:
        return f.read()


def section(text, title):
    """From the heading TITLE (of any level) to the next heading of the same
    level or above."""
    start, level, offset, fenced = None, 0, 0, False
    for line in text.splitlines(keepends=True):
        if line.startswith("```"):
            fenced = not fenced
        heading = None if fenced else re.match(r"(#+) (.*?)\s*$", line)
        if heading and start is not None and len(heading.group(1)) <= level:
            return text[start:offset]
        if heading and start is None and heading.group(2) == title:
            start, level = offset, len(heading.group(1))
        offset += len(line)
    if start is None:
        raise KeyError(f"no section {title!r}")
    return text[start:]


def blocks(text):
    """(language, body, the text before the block) for each fenced block."""
    return [(m.group(1), m.group(2), text[:m.start()])
            for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S)]


def commands(body, form):
    """The command lines of a shell block in FORM: comments and blank lines
    left out, each command replaced by its <dist> form where one is given
    and FORM is DIST."""
    found = []
    for line in body.splitlines():
        alternative = re.match(r"\s*#\s+<dist>:\s+(.*)$", line)
        if alternative:
            if form == DIST:
                found[-1] = alternative.group(1)
        elif line.strip() and not line.lstrip().startswith("#"):
            found.append(line)
    return found


def walkthrough(text, form):
    """(files, commands, printed) of a walkthrough: the files it labels
    (`NAME`: right before a block), its commands in FORM, in order, and the
    last text block, which shows what the last command prints."""
    files, found, printed = {}, [], None
    for language, body, before in blocks(text):
        label = re.search(r"`([^`]+)`:\s*$", before)
        if language == "sh":
            found.extend(commands(body, form))
        elif language == "text":
            printed = body
        elif label:
            files[label.group(1)] = body
    return files, found, printed


def fill_dist(command, dist):
    return command.replace("<dist>", dist)
