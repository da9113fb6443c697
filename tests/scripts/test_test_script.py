"""scripts/test after the suite: it runs the sanitized tests when the whole
suite passed, and otherwise says on standard error that it skipped them and
why. Run with stand-ins for the set-up, the build, ctest and the sanitized
tests."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


def run_test_script(ctest_status, args):
    """The exit status and standard error of scripts/test, and whether it
    ran the sanitized tests, when ctest ends with `ctest_status`."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "scripts").mkdir()
        shutil.copy(SCRIPTS / "test", root / "scripts" / "test")
        ran = root / "sanitized-ran"
        stand_ins = {
            root / "scripts" / "setup": "",
            root / "scripts" / "build": "",
            root / "scripts" / "test-sanitized": f'touch "{ran}"',
            root / "bin" / "ctest": f"exit {ctest_status}",
        }
        for path, body in stand_ins.items():
            path.parent.mkdir(exist_ok=True)
            path.write_text(f"#!/usr/bin/env bash\n{body}\n")
            path.chmod(0o755)
        (root / "build").mkdir()
        env = dict(os.environ, PATH=f"{root / 'bin'}:{os.environ['PATH']}", VORN_BUILD_DIR=str(root / "build"))
        done = subprocess.run(["bash", str(root / "scripts" / "test"), *args], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        return done.returncode, done.stderr, ran.exists()


class SanitizedStage(unittest.TestCase):
    def test_runs_after_a_whole_suite_that_passed_and_says_why_it_did_not(self):
        failed = ("test: the sanitized tests were skipped: the suite failed (ctest exit 8); "
                  "scripts/test-sanitized runs them\n")
        cases = [
            (0, [], (0, "", True)),
            (8, [], (8, failed, False)),
            (0, ["-R", "Parser"], (0, "test: the sanitized tests were skipped: ctest was given a "
                                      "selection (-R Parser); scripts/test-sanitized runs them\n", False)),
            (8, ["-L", "e2e"], (8, "test: the sanitized tests were skipped: ctest was given a "
                                   "selection (-L e2e); scripts/test-sanitized runs them\n", False)),
        ]
        for ctest_status, args, expected in cases:
            with self.subTest(ctest_status=ctest_status, args=args):
                self.assertEqual(run_test_script(ctest_status, args), expected)


if __name__ == "__main__":
    unittest.main()
