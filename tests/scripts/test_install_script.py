"""scripts/install with the suite's build (VORN_BUILD_DIR): an install into a
scratch prefix runs with the checkout and the build out of reach, brings its
manual page and completions, makes the entries of `mcp install` name itself,
and its uninstall leaves the prefix as it was; what is in the way, or a record
that leaves the prefix, is refused."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = CHECKOUT / "scripts" / "install"
BUILD = pathlib.Path(os.environ.get("VORN_BUILD_DIR", CHECKOUT / "build")).resolve()

INSTALLED = {
    "bin/vorn",
    "lib/vorn/libvorn-bluez.so",
    "lib/vorn/install-manifest.txt",
    "share/bash-completion/completions/vorn",
    "share/zsh/site-functions/_vorn",
    "share/fish/vendor_completions.d/vorn.fish",
    "share/man/man1/vorn.1",
}


def inside(path, folder):
    return path == folder or folder in path.parents


def scratch_folder():
    """A private folder outside the checkout and the build, which the checks
    below put out of reach."""
    base = pathlib.Path(tempfile.gettempdir()).resolve()
    if inside(base, CHECKOUT) or inside(base, BUILD):
        base = pathlib.Path("/tmp")
    return pathlib.Path(tempfile.mkdtemp(prefix="vorn-install-test-", dir=base))


def snapshot(folder):
    """Every entry below `folder` with its kind, mode and contents."""
    if not folder.exists():
        return None
    out = {}
    for path in sorted(folder.rglob("*")):
        info = path.lstat()
        content = path.read_bytes() if path.is_file() and not path.is_symlink() else None
        out[str(path.relative_to(folder))] = (info.st_mode, content)
    return out


def files_below(folder):
    return {str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file() or p.is_symlink()}


def run(argv, env=None, cwd=None):
    return subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, check=False)


def install(*args, env=None):
    full = dict(os.environ, VORN_BUILD_DIR=str(BUILD))
    full.update(env or {})
    return run(["bash", str(SCRIPT), *args], env=full)


def last_line(text):
    lines = text.splitlines()
    return lines[-1] if lines else ""


def namespace_command():
    """How to run a command in a mount namespace of its own, or None where
    this machine allows none."""
    for command in (["unshare", "--mount", "--propagation", "private"],
                    ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]):
        if run(command + ["true"]).returncode == 0:
            return command
    return None


# Mounts an empty file system over each folder before `--`, then runs the rest.
HIDE = ('while [ "$1" != -- ]; do mount -t tmpfs -o size=1m vorn-hidden "$1" || exit 97; shift; done; '
        'shift; exec "$@"')


class Install(unittest.TestCase):
    def setUp(self):
        self.scratch = scratch_folder()
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.home = self.scratch / "home"
        self.home.mkdir()
        self.prefix = self.home / ".local"

    def env(self):
        """The environment of a user of the installed vorn."""
        return {
            "HOME": str(self.home),
            "PATH": f"{self.prefix}/bin:/usr/bin:/bin",
            "TMPDIR": str(self.scratch),
            "VORN_CONFIG_DIR": str(self.home / "vorn-config"),
            "VORN_DISABLE_TELEMETRY": "1",
            "LANG": "C.UTF-8",
            "MANWIDTH": "80",
        }

    def checked_install(self, *args):
        done = install(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "")
        return done

    def test_installed_vorn_runs_with_the_checkout_and_the_build_out_of_reach(self):
        namespace = namespace_command()
        done = self.checked_install(str(self.prefix))
        self.assertEqual(last_line(done.stderr),
                         f"install: {self.prefix}/bin is not on your PATH: add it to run vorn by its name")
        self.assertEqual(files_below(self.prefix), INSTALLED)
        for shell, name in (("bash", "share/bash-completion/completions/vorn"),
                            ("zsh", "share/zsh/site-functions/_vorn"),
                            ("fish", "share/fish/vendor_completions.d/vorn.fish")):
            printed = run([str(BUILD / "vorn"), "completions", shell]).stdout
            self.assertEqual((self.prefix / name).read_text(), printed, shell)

        hidden = [str(CHECKOUT)] + ([] if inside(BUILD, CHECKOUT) else [str(BUILD)])

        # Where no namespace can be made, the checks run all the same, with
        # the checkout in reach, and the test says so by skipping at the end.
        def away(*argv):
            if namespace is None:
                return run(list(argv), env=self.env(), cwd=self.scratch)
            return run(namespace + ["sh", "-c", HIDE, "sh", *hidden, "--", *argv], env=self.env(),
                       cwd=self.scratch)

        # The premise: nothing of the checkout or the build is there.
        if namespace is not None:
            seen = away("sh", "-c", 'for f; do [ -e "$f" ] && echo "$f"; done; true', "sh",
                        str(CHECKOUT / "CMakeLists.txt"), str(BUILD / "CMakeCache.txt"),
                        str(BUILD / "vorn"))
            self.assertEqual((seen.returncode, seen.stdout), (0, ""), seen.stderr)

        version = run([str(BUILD / "vorn"), "--version"]).stdout
        self.assertEqual(away(str(self.prefix / "bin/vorn"), "--version").stdout, version)
        self.assertTrue(version.startswith("vorn "), version)
        help_text = away("vorn", "--help")
        self.assertEqual(help_text.returncode, 0, help_text.stderr)
        self.assertIn("\nUsage: vorn [OPTIONS] [COMMAND]\n", help_text.stdout)

        # The page's section of `shell`: its heading, then its description as
        # the command tree has it.
        markdown = run([str(BUILD / "vorn"), "--markdown-help"]).stdout
        about = re.search(r"^## shell\n\n(.*)\n", markdown, re.M).group(1)
        page = away("man", "-P", "cat", "-l", str(self.prefix / "share/man/man1/vorn.1"))
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertIn(f"\n   vorn shell\n       {about}\n", page.stdout)

        # bash-completion finds the script where it looks for a user's own
        # (~/.local/share/bash-completion/completions), as a first Tab on a
        # command without completions has it do.
        completed = away("bash", "--norc", "--noprofile", "-c", r'''
source /usr/share/bash-completion/bash_completion
_completion_loader vorn
spec=$(complete -p vorn) || exit 1
function=${spec##*-F }; function=${function%% *}
COMP_WORDS=(vorn sh); COMP_CWORD=1; COMP_LINE="vorn sh"; COMP_POINT=${#COMP_LINE}
"$function" vorn sh vorn
printf '%s\n' "${COMPREPLY[@]}"''')
        self.assertEqual((completed.returncode, completed.stdout), (0, "shell\n"), completed.stderr)

        # The BlueZ module loads from lib/vorn: the scan then fails on the
        # missing bus, not on the module.
        scan = away("sh", "-c", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent vorn device setup scan -t 0")
        self.assertEqual(scan.stderr.splitlines()[0],
                         "Error: BLE scan failed: failed to enumerate adapters: "
                         "Failed to open bus (No such file or directory)")

        done = install("--uninstall", str(self.prefix))
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, "", f"install: removed vorn from {self.prefix}\n"))
        self.assertFalse(self.prefix.exists())
        if namespace is None:
            self.skipTest("no mount namespace can be made here (unshare is refused): "
                          "the installed vorn ran with the checkout in reach")

    def test_uninstall_leaves_the_prefix_as_it_was(self):
        # A prefix that the install makes whole, one that has some of the
        # folders (one of them empty) and files of others, and one installed
        # into twice.
        def partly_there(prefix):
            (prefix / "bin").mkdir(parents=True)
            (prefix / "bin/other").write_text("#!/bin/sh\n")
            (prefix / "bin/other").chmod(0o755)
            (prefix / "share/man/man1").mkdir(parents=True)
            (prefix / "share/man/man1/other.1").write_text(".TH OTHER 1\n")
            (prefix / "share/zsh/site-functions").mkdir(parents=True)

        cases = [("no prefix", lambda prefix: None, 1),
                 ("a prefix in use", partly_there, 1),
                 ("installed twice", partly_there, 2)]
        for name, prepare, installs in cases:
            with self.subTest(name):
                prefix = self.scratch / name
                prepare(prefix)
                before = snapshot(prefix)
                for _ in range(installs):
                    self.checked_install(str(prefix))
                self.assertEqual(files_below(prefix) - set(before or {}), INSTALLED)
                done = install("--uninstall", str(prefix))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(snapshot(prefix), before)

    def test_entries_of_mcp_install_name_the_installed_vorn(self):
        # An entry written by a build in a checkout, moved as the README says.
        self.checked_install(str(self.prefix))
        settings = self.home / ".cursor/mcp.json"
        settings.parent.mkdir()
        settings.write_text(json.dumps({"mcpServers": {"vorn": {
            "command": "/home/ann/vorn/build/vorn", "args": ["mcp", "server", "--update"]}}}))
        moved = run(["vorn", "mcp", "install", "cursor", "--force", "-y"], env=self.env(),
                    cwd=self.scratch)
        self.assertEqual(moved.returncode, 0, moved.stderr)
        self.assertEqual(json.loads(settings.read_text())["mcpServers"]["vorn"],
                         {"command": str(self.prefix / "bin/vorn"), "args": ["mcp", "server"]})

    def test_refusals(self):
        prefix = self.scratch / "prefix"
        manifest = prefix / "lib/vorn/install-manifest.txt"
        outside = self.scratch / "outside"

        def own_vorn():
            (prefix / "bin").mkdir(parents=True)
            (prefix / "bin/vorn").write_text("#!/bin/sh\necho mine\n")

        def record(line):
            def write():
                manifest.parent.mkdir(parents=True)
                manifest.write_text(line + "\n")
                outside.write_text("keep\n")
            return write

        cases = [
            ("a file of someone else's in the way", own_vorn, [str(prefix)], 1,
             f"install: no install of this script put these there; remove them first: {prefix}/bin/vorn"),
            ("nothing installed", lambda: prefix.mkdir(), ["--uninstall", str(prefix)], 1,
             f"install: nothing of vorn's to remove in {prefix}: {manifest} is missing"),
            ("a record that leaves the prefix", record("file ../outside"), ["--uninstall", str(prefix)], 1,
             f"install: {manifest}: not a line of an install by this script: file ../outside"),
            ("a record of an absolute path", record(f"file {outside}"), ["--uninstall", str(prefix)], 1,
             f"install: {manifest}: not a line of an install by this script: file {outside}"),
            ("a line of another kind", record("link bin/vorn"), ["--uninstall", str(prefix)], 1,
             f"install: {manifest}: not a line of an install by this script: link bin/vorn"),
            ("--uninstall without a prefix", lambda: None, ["--uninstall"], 2,
             "usage: scripts/install [PREFIX] | scripts/install --uninstall PREFIX"),
            ("two prefixes", lambda: None, [str(prefix), str(outside)], 2,
             "usage: scripts/install [PREFIX] | scripts/install --uninstall PREFIX"),
        ]
        for name, prepare, args, status, said in cases:
            with self.subTest(name):
                shutil.rmtree(prefix, ignore_errors=True)
                outside.unlink(missing_ok=True)
                prepare()
                before, kept = snapshot(prefix), snapshot(self.scratch)
                done = install(*args)
                self.assertEqual((done.returncode, done.stdout, last_line(done.stderr)), (status, "", said))
                self.assertEqual(snapshot(prefix), before)
                self.assertEqual(snapshot(self.scratch), kept)


if __name__ == "__main__":
    unittest.main()
