"""scripts/sim-headset on a machine without the test packages: it names what
is missing and how to get it, instead of failing inside the simulator."""

import os
import pathlib
import subprocess
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "sim-headset"
NO_PYTHON = "sim-headset: no python3 on PATH\n"
NO_ADB = "sim-headset: no adb at {adb}\n"


def install(packages):
    return ("sim-headset: the simulator needs only python3 and Debian's adb: "
            f"sudo apt-get install {packages}\n")


def run_sim_headset(with_python, with_adb):
    """The exit status, standard output and standard error of the script on a
    PATH that has python3 or not, with an adb or not."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        bin_dir = root / "bin"
        bin_dir.mkdir()
        os.symlink("/usr/bin/dirname", bin_dir / "dirname")
        if with_python:
            # Stands in for the simulator: says what it was asked to run.
            (bin_dir / "python3").write_text('#!/bin/sh\necho "python3 $*"\n')
            (bin_dir / "python3").chmod(0o755)
        adb = root / "adb"
        if with_adb:
            adb.write_text("#!/bin/sh\n")
            adb.chmod(0o755)
        env = {"PATH": str(bin_dir), "VORN_TEST_ADB": str(adb)}
        done = subprocess.run(["/bin/bash", str(SCRIPT), "--count", "2"], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              check=False)
        return done.returncode, done.stdout, done.stderr.replace(str(adb), "{adb}")


class MissingTestPackages(unittest.TestCase):
    def test_names_what_is_missing_and_how_to_get_it(self):
        cases = [
            (False, False, (1, "", NO_PYTHON + NO_ADB + install("python3 adb"))),
            (False, True, (1, "", NO_PYTHON + install("python3"))),
            (True, False, (1, "", NO_ADB + install("adb"))),
            (True, True, (0, "python3 -m headset_sim.session --count 2\n", "")),
        ]
        for with_python, with_adb, expected in cases:
            with self.subTest(with_python=with_python, with_adb=with_adb):
                self.assertEqual(run_sim_headset(with_python, with_adb), expected)


if __name__ == "__main__":
    unittest.main()
