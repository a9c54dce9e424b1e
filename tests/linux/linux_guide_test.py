#!/usr/bin/env python3
"""The README's Linux walkthrough exactly as written, in its <dist> form,
against the installed package: its files, its commands, what it says the
build and the run print."""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from guide_text import DIST, read_doc, section, walkthrough  # noqa: E402

ROOT = DIST_DIR = WORK = None


class LinuxGuideTest(unittest.TestCase):
    def test_walkthrough(self):
        text = section(read_doc(ROOT, "README.md"), "Pack for Linux")
        folder = re.search(r"A folder `([^`]+)`", text).group(1)
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(os.path.join(WORK, folder))
        files, commands, printed = walkthrough(text, DIST)
        self.assertEqual(sorted(files), ["CMakeLists.txt", "hello.c"])
        for name, body in files.items():
            with open(os.path.join(WORK, folder, name), "w") as f:
                f.write(body)
        self.assertEqual(len(commands), 3, commands)
        results = [subprocess.run(["bash", "-c", c.replace("<dist>", DIST_DIR)], cwd=WORK, capture_output=True,
                                  text=True, stdin=subprocess.DEVNULL, timeout=300) for c in commands]
        for command, result in zip(commands[:2], results):
            self.assertEqual(result.returncode, 0, f"{command}: {result.stdout[-1500:]}{result.stderr[-1500:]}")
        self.assertIn(re.search(r"The build ends with `([^`]+)`", text).group(1), results[1].stdout)
        status = int(re.search(r"exits with status (\d+)", text).group(1))
        self.assertEqual((results[2].returncode, results[2].stdout), (status, printed), results[2].stderr)


if __name__ == "__main__":
    ROOT, DIST_DIR, WORK = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
