"""scripts/fuzz without a list of targets: it runs every target the build
defines, and only those (the folder of the targets also holds the replay's
main, which is none). Run with stand-ins for the set-up, cmake and the
built targets."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def targets_of(cmake_lists):
    return [line[len("vorn_fuzz_target("):].split()[0]
            for line in cmake_lists.read_text().splitlines() if line.startswith("vorn_fuzz_target(")]


class FuzzScript(unittest.TestCase):
    def test_runs_each_target_the_build_defines(self):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            (root / "scripts").mkdir()
            shutil.copy(SOURCE / "scripts" / "fuzz", root / "scripts" / "fuzz")
            shutil.copytree(SOURCE / "fuzz", root / "fuzz")
            targets = targets_of(root / "fuzz" / "CMakeLists.txt")
            self.assertIn("adb_sync_shell", targets)
            build = root / "build-fuzz"
            build.mkdir()
            (build / "build.ninja").write_text("")
            stand_ins = {root / "scripts" / "setup": "", root / "bin" / "cmake": ""}
            for target in targets:
                stand_ins[build / "fuzz" / target] = (
                    'echo "#2 INITED cov: 7 ft: 9 corp: 1/1b"; '
                    'echo "stat::number_of_executed_units: 5" >&2')
            for path, body in stand_ins.items():
                path.parent.mkdir(exist_ok=True)
                path.write_text(f"#!/usr/bin/env bash\n{body}\n")
                path.chmod(0o755)
            env = dict(os.environ, PATH=f"{root / 'bin'}:{os.environ['PATH']}")
            done = subprocess.run(["bash", str(root / "scripts" / "fuzz"), "1"], env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  check=False)
            self.assertEqual((done.returncode, done.stdout),
                             (0, "".join(f"{t}: 5 runs, 7 edges, ok\n" for t in targets)),
                             done.stderr)


if __name__ == "__main__":
    unittest.main()
