"""scripts/test after the suite: it runs the sanitized tests when the whole
suite passed, and otherwise says on standard error that it skipped them and
why; the sanitized build runs beside a whole suite and is ended when the
suite fails. Run with stand-ins for the set-up, the build, ctest and the
sanitized tests."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


def living_in_session(session):
    """The processes of a session that have not ended (an ended one stays a
    zombie until whoever adopted it reaps it)."""
    living = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            living.append(int(stat.parent.name))
    return living


def run_test_script(ctest_status, args):
    """The exit status and standard error of scripts/test, and whether it
    ran the sanitized tests, when ctest ends with `ctest_status`; the
    sanitized build beside the suite takes a minute unless the suite passes,
    and must be gone when scripts/test ends."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "scripts").mkdir()
        shutil.copy(SCRIPTS / "test", root / "scripts" / "test")
        ran = root / "sanitized-ran"
        build_pid = root / "sanitized-build-pid"
        seconds = 0 if ctest_status == 0 else 60
        stand_ins = {
            root / "scripts" / "setup": "",
            root / "scripts" / "build": "",
            # Its compiler in a process group of its own, as ninja starts each.
            root / "scripts" / "test-sanitized": f'''if [[ "$1" == --build-only ]]; then
  set -m
  sleep {seconds} &
  echo $$ >"{build_pid}.new" && mv "{build_pid}.new" "{build_pid}"
  echo "sanitized build"
  wait
  exit
fi
touch "{ran}"''',
            # A suite that lasts until the build beside it has started.
            root / "bin" / "ctest": f'''for _ in $(seq 100); do
  [[ -f "{build_pid}" || $# -gt 3 ]] && break
  sleep 0.1
done
exit {ctest_status}''',
        }
        for path, body in stand_ins.items():
            path.parent.mkdir(exist_ok=True)
            path.write_text(f"#!/usr/bin/env bash\n{body}\n")
            path.chmod(0o755)
        (root / "build").mkdir()
        env = dict(os.environ, PATH=f"{root / 'bin'}:{os.environ['PATH']}", VORN_BUILD_DIR=str(root / "build"))
        started = time.monotonic()
        done = subprocess.run(["bash", str(root / "scripts" / "test"), *args], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
        if build_pid.exists():
            left = living_in_session(int(build_pid.read_text()))
            for pid in left:
                os.kill(pid, 9)
            assert not left, "the sanitized build outlived scripts/test"
        assert time.monotonic() - started < 30, "scripts/test waited for the sanitized build"
        return done.returncode, done.stderr, ran.exists()


class SanitizedStage(unittest.TestCase):
    def test_runs_after_a_whole_suite_that_passed_and_says_why_it_did_not(self):
        failed = ("test: the sanitized tests were skipped: the suite failed (ctest exit 8); "
                  "scripts/test-sanitized runs them\n")
        cases = [
            (0, [], (0, "sanitized build\n", True)),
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
