#!/usr/bin/env python3
"""The Linux example as molber_add_onefile packed it in a native build: it
runs, finds its data and ends with the status it was asked for."""
import subprocess
import sys
import unittest

EXE = None


class OnefileTest(unittest.TestCase):
    def test_packed_example_runs(self):
        result = subprocess.run([EXE, "first", "two words", "--exit", "3"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "Hello from a packed Linux application.", f"argv[0] = [{EXE}]", "argv[1] = [first]",
            "argv[2] = [two words]", "argv[3] = [--exit]", "argv[4] = [3]",
            "data/readme.txt: This file travels inside the packed executable."])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
