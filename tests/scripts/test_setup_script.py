"""scripts/setup with stand-ins for dpkg-query, apt-cache and apt-get: what
apt-get does is shown on standard error as it goes, the package lists are
refreshed first when they do not know what is missing, and once more when an
install fails on stale lists."""

import os
import pathlib
import subprocess
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "setup"

# Installed is every package but those in MISSING (never installed: dpkg-query
# names it on standard error and fails) and REMOVED (its settings left behind).
# apt-cache knows a package once the lists were refreshed, or from the start
# with LISTS=1. apt-get records its arguments, says what it sets up, and fails
# as many installs as run_setup is told.
STAND_INS = {
    "id": 'echo 0',
    "dpkg-query": '''[[ "$1 $2" == "-W -f=\\${Package} \\${Status}\\n" ]] || exit 2
status=0
for p in "${@:3}"; do
  if [[ " $MISSING " == *" $p "* ]]; then echo "dpkg-query: no packages found matching $p" >&2; status=1
  elif [[ " $REMOVED " == *" $p "* ]]; then printf '%s deinstall ok config-files\\n' "$p"
  else printf '%s install ok installed\\n' "$p"; fi
done
exit $status''',
    "apt-cache": '''shift 2
[[ "$LISTS" == 1 || -f "$WORK/refreshed" ]] || exit 100
for p in "$@"; do printf 'Package: %s\\n\\n' "$p"; done''',
    "apt-get": '''echo "apt-get $*" >>"$WORK/log"
if [[ "$1" == update ]]; then touch "$WORK/refreshed"; echo "Reading package lists..."; exit 0; fi
count=$(cat "$WORK/fail" 2>/dev/null || echo 0)
if ((count > 0)); then echo $((count - 1)) >"$WORK/fail"; echo "E: 404 Not Found"; exit 100; fi
for p in "${@:4}"; do echo "Setting up $p"; done''',
}


def run_setup(missing, lists_known, failed_installs, removed=()):
    """The exit status, standard output, standard error and apt-get's calls
    of scripts/setup (without --tests) with `missing` never installed and
    `removed` removed."""
    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        bin_dir = work / "bin"
        bin_dir.mkdir()
        for name, body in STAND_INS.items():
            (bin_dir / name).write_text(f"#!/bin/bash\n{body}\n")
            (bin_dir / name).chmod(0o755)
        (work / "fail").write_text(str(failed_installs))
        env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "WORK": str(work), "MISSING": " ".join(missing),
               "REMOVED": " ".join(removed),
               "LISTS": "1" if lists_known else "0"}
        done = subprocess.run(["/bin/bash", str(SCRIPT)], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=False)
        log = work / "log"
        calls = log.read_text().splitlines() if log.exists() else []
        return done.returncode, done.stdout, done.stderr, calls


class AptProgress(unittest.TestCase):
    def test_shows_what_apt_does_and_refreshes_the_lists_only_when_they_need_it(self):
        installing = "setup: installing cmake ccache\n"
        set_up = "Setting up cmake\nSetting up ccache\n"
        install = "apt-get install -y -q cmake ccache"
        refresh = "setup: refreshing the package lists (apt-get update)\nReading package lists...\n"
        again = ("E: 404 Not Found\nsetup: the install failed; refreshing the package lists "
                 "and trying once more\nReading package lists...\n")
        cases = [
            ("everything there", [], True, 0, (0, "", "", [])),
            ("lists know the packages", ["cmake", "ccache"], True, 0,
             (0, "", installing + set_up, [install])),
            ("a fresh machine", ["cmake", "ccache"], False, 0,
             (0, "", installing + refresh + set_up, ["apt-get update -q", install])),
            ("stale lists", ["cmake", "ccache"], True, 1,
             (0, "", installing + again + set_up, [install, "apt-get update -q", install])),
            ("an install that fails twice", ["cmake", "ccache"], True, 2,
             (100, "", installing + again + "E: 404 Not Found\n",
              [install, "apt-get update -q", install])),
        ]
        for name, missing, lists_known, failed_installs, expected in cases:
            with self.subTest(name):
                self.assertEqual(run_setup(missing, lists_known, failed_installs), expected)

    def test_a_removed_package_whose_settings_are_left_is_installed_again(self):
        self.assertEqual(run_setup(["ccache"], True, 0, removed=["cmake"]),
                         (0, "", "setup: installing cmake ccache\nSetting up cmake\n"
                          "Setting up ccache\n", ["apt-get install -y -q cmake ccache"]))


if __name__ == "__main__":
    unittest.main()
