"""scripts/install with the suite's build (VORN_BUILD_DIR): an install into a
scratch prefix runs with the checkout and the build out of reach, brings its
manual page and completions, makes the entries of `mcp install` name itself,
and its uninstall leaves the prefix as it was; a file the user changed or put
in place of the install's is kept and named by the uninstall and refused by the
install; what is in the way, a record that leaves the prefix, or files of
dpkg's packages at vorn's names are refused."""

import hashlib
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
    "share/man/man1/vorn.1.gz",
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


# What decides where bash-completion looks: each test says what it wants.
COMPLETION_VARIABLES = ("XDG_DATA_DIRS", "XDG_DATA_HOME", "BASH_COMPLETION_USER_DIR")


def install(*args, env=None):
    full = {name: value for name, value in os.environ.items() if name not in COMPLETION_VARIABLES}
    full.update(VORN_BUILD_DIR=str(BUILD), **(env or {}))
    return run(["bash", str(SCRIPT), *args], env=full)


def fake_dpkg(folder, package, paths):
    """A dpkg database in which `package` is installed and holds `paths`, for
    the searches by path alone (`dpkg-query -S`) of the commands run with
    fake_dpkg_env: a stand-in on PATH gives them that database, and every
    other query the system's own, which the set-up asks what is installed
    (given to the whole run, the database would have the set-up install into
    the system what it does not list)."""
    admin = folder / "admin"
    (admin / "info").mkdir(parents=True)
    (admin / "updates").mkdir()
    (admin / "status").write_text(f"Package: {package}\nStatus: install ok installed\nVersion: 1\n"
                                  "Architecture: all\nMaintainer: M <m@example.invalid>\n"
                                  "Description: d\n\n")
    (admin / "info" / f"{package}.list").write_text("".join(f"{p}\n" for p in paths))
    query = shutil.which("dpkg-query")
    (folder / "bin").mkdir()
    (folder / "bin/dpkg-query").write_text(
        f'#!/bin/sh\n[ "$1" = -S ] && exec {query} --admindir={admin} "$@"\nexec {query} "$@"\n')
    (folder / "bin/dpkg-query").chmod(0o755)


def fake_dpkg_env(folder):
    return {"PATH": f"{folder}/bin:{os.environ['PATH']}"}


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


# What a first Tab after `vorn sh` has bash-completion do: load vorn's script
# from where it looks, and complete the word.
COMPLETE_VORN_SH = r'''
source /usr/share/bash-completion/bash_completion
_completion_loader vorn
spec=$(complete -p vorn) || exit 1
function=${spec##*-F }; function=${function%% *}
COMP_WORDS=(vorn sh); COMP_CWORD=1; COMP_LINE="vorn sh"; COMP_POINT=${#COMP_LINE}
"$function" vorn sh vorn
printf '%s\n' "${COMPREPLY[@]}"'''

MANIFEST = "lib/vorn/install-manifest.txt"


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

    def checked_install(self, *args, env=None):
        done = install(*args, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "")
        return done

    def test_installed_vorn_runs_with_the_checkout_and_the_build_out_of_reach(self):
        namespace = namespace_command()
        # bash-completion reads the user's ~/.local: nothing to add but PATH.
        done = self.checked_install(str(self.prefix), env={"HOME": str(self.home)})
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
        page = away("man", "-P", "cat", "-l", str(self.prefix / "share/man/man1/vorn.1.gz"))
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertIn(f"\n   vorn shell\n       {about}\n", page.stdout)
        # `man vorn` as a user types it (man finds the page from PATH): the
        # variables a user sets, and the files.
        manned = away("man", "-P", "cat", "vorn")
        self.assertEqual(manned.returncode, 0, manned.stderr)
        environment, _, files = manned.stdout.partition("\nENVIRONMENT\n")[2].partition("\nFILES\n")
        self.assertIn("\n       VORN_USE_ADB\n              1, y, on, yes or true", environment)
        self.assertTrue(files.startswith("       ~/.config/vorn/config.json\n"), files)

        # bash-completion finds the script where it looks for a user's own
        # (~/.local/share/bash-completion/completions), as a first Tab on a
        # command without completions has it do.
        completed = away("bash", "--norc", "--noprofile", "-c", COMPLETE_VORN_SH)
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
        # folders (one of them empty) and files of others, one installed into
        # twice, and one whose record is an older install's, which kept no
        # digests (its files are removed by name, as then).
        def partly_there(prefix):
            (prefix / "bin").mkdir(parents=True)
            (prefix / "bin/other").write_text("#!/bin/sh\n")
            (prefix / "bin/other").chmod(0o755)
            (prefix / "share/man/man1").mkdir(parents=True)
            (prefix / "share/man/man1/other.1").write_text(".TH OTHER 1\n")
            (prefix / "share/zsh/site-functions").mkdir(parents=True)

        def without_digests(prefix):
            manifest = prefix / MANIFEST
            manifest.write_text(re.sub(r"^sha256 [0-9a-f]{64} ", "file ", manifest.read_text(), flags=re.M))

        older = (f"install: {{prefix}}/{MANIFEST} is an older install's, which kept no digests: "
                 "its files are removed by name\n")
        cases = [("no prefix", lambda prefix: None, 1, lambda prefix: None, ""),
                 ("a prefix in use", partly_there, 1, lambda prefix: None, ""),
                 ("installed twice", partly_there, 2, lambda prefix: None, ""),
                 ("an older install's record", partly_there, 1, without_digests, older)]
        for name, prepare, installs, after, said in cases:
            with self.subTest(name):
                prefix = self.scratch / name
                prepare(prefix)
                before = snapshot(prefix)
                for _ in range(installs):
                    self.checked_install(str(prefix))
                self.assertEqual(files_below(prefix) - set(before or {}), INSTALLED)
                # The record: every file the install put there, by the digest
                # of what it wrote.
                recorded = {line.split(" ", 2)[2]: line.split(" ", 2)[1]
                            for line in (prefix / MANIFEST).read_text().splitlines()
                            if line.startswith("sha256 ")}
                self.assertEqual(recorded, {path: hashlib.sha256((prefix / path).read_bytes()).hexdigest()
                                            for path in INSTALLED - {MANIFEST}})
                after(prefix)
                done = install("--uninstall", str(prefix))
                self.assertEqual((done.returncode, done.stderr),
                                 (0, said.format(prefix=prefix) + f"install: removed vorn from {prefix}\n"))
                self.assertEqual(snapshot(prefix), before)

    def test_a_file_not_as_installed_is_kept_and_named(self):
        # A file the user put at one of vorn's names after the install, and
        # one changed where it is: the install's record no longer matches.
        def own_script(path):
            path.unlink()
            path.write_text("#!/bin/sh\nexec /opt/vorn/bin/vorn \"$@\"\n")
            path.chmod(0o755)

        def edited(path):
            with path.open("a") as file:
                file.write("complete -F _my_vorn vorn\n")

        cases = [("a script of the user's as bin/vorn", "bin/vorn", own_script),
                 ("an edited completion script", "share/bash-completion/completions/vorn", edited)]
        for name, path, change in cases:
            with self.subTest(name):
                prefix = self.scratch / name
                target = prefix / path
                self.checked_install(str(prefix))
                change(target)
                theirs = target.read_bytes()
                changed = (1, "", f"install: these changed since this script installed them; remove them first: {target}")
                refused = (1, "", f"install: no install of this script put these there; remove them first: {target}")

                # A second install leaves the prefix as it is, record and all.
                kept = snapshot(prefix)
                done = install(str(prefix))
                self.assertEqual((done.returncode, done.stdout, last_line(done.stderr)), changed)
                self.assertEqual(snapshot(prefix), kept)

                # The uninstall removes the rest and keeps the file, with the
                # folders it is in.
                done = install("--uninstall", str(prefix))
                self.assertEqual((done.returncode, done.stderr),
                                 (0, f"install: left {target}, which is not the file the install put there\n"
                                     f"install: removed vorn from {prefix}\n"))
                self.assertEqual(set(snapshot(prefix)),
                                 {str(p) for p in pathlib.PurePath(path).parents if str(p) != "."} | {path})
                self.assertEqual(target.read_bytes(), theirs)

                # Without a record the file is no install's at all.
                done = install(str(prefix))
                self.assertEqual((done.returncode, done.stdout, last_line(done.stderr)), refused)
                self.assertEqual(target.read_bytes(), theirs)

    def test_a_reinstall_removes_the_earlier_files_it_does_not_make(self):
        # An earlier install's page, uncompressed then and recorded without a
        # digest as the older script did, and a file of its that the user
        # changed since: the first goes, the second stays, named.
        prefix = self.scratch / "prefix"
        self.checked_install(str(prefix))
        page, changed = prefix / "share/man/man1/vorn.1", prefix / "share/vorn/notes"
        changed.parent.mkdir()
        for path in (page, changed):
            path.write_text(".TH VORN 1\n")
        with (prefix / MANIFEST).open("a") as manifest:
            manifest.write("file share/man/man1/vorn.1\n")
            manifest.write(f"sha256 {hashlib.sha256(changed.read_bytes()).hexdigest()} share/vorn/notes\n")
        changed.write_text("mine\n")
        done = self.checked_install(str(prefix))
        self.assertIn(f"\ninstall: left {changed}, which is not the file the install put there\n", done.stderr)
        self.assertEqual(files_below(prefix), INSTALLED | {"share/vorn/notes"})
        self.assertEqual(install("--uninstall", str(prefix)).returncode, 0)
        self.assertEqual(files_below(prefix), {"share/vorn/notes"})

    def test_an_upgrade_stopped_after_the_files_went_in_is_still_the_installs(self):
        # An earlier install of another vorn (its program changed, and
        # recorded so), then an upgrade stopped as soon as `cmake --install`
        # has put the new files in place, before the script ends: the next
        # install, and the uninstall, know the new files for the install's.
        real_cmake = shutil.which("cmake")
        wrappers = self.scratch / "wrappers"
        wrappers.mkdir()
        (wrappers / "cmake").write_text(
            "#!/bin/sh\n"
            f"'{real_cmake}' \"$@\"\n"
            "status=$?\n"
            "if [ -z \"${DESTDIR:-}\" ] && [ \"$1\" = --install ]; then kill -KILL $PPID; fi\n"
            "exit $status\n")
        (wrappers / "cmake").chmod(0o755)
        stopped = {"PATH": f"{wrappers}:{os.environ['PATH']}", "TMPDIR": str(self.scratch)}

        def upgrade_stopped(prefix):
            self.checked_install(str(prefix))
            program, manifest = prefix / "bin/vorn", prefix / MANIFEST
            old = manifest.read_text()
            with program.open("ab") as file:
                file.write(b"an older vorn\n")
            digest = hashlib.sha256(program.read_bytes()).hexdigest()
            manifest.write_text(re.sub(r"^sha256 [0-9a-f]{64} bin/vorn$", f"sha256 {digest} bin/vorn", old,
                                       flags=re.M))
            self.assertNotEqual(manifest.read_text(), old)
            done = install(str(prefix), env=stopped)
            self.assertEqual(done.returncode, -9, done.stderr)
            self.assertNotIn(b"an older vorn", program.read_bytes())

        for name, reinstall in [("installed again", True), ("uninstalled at once", False)]:
            with self.subTest(name):
                prefix = self.scratch / name
                upgrade_stopped(prefix)
                if reinstall:
                    self.checked_install(str(prefix))
                    self.assertEqual(files_below(prefix), INSTALLED)
                done = install("--uninstall", str(prefix))
                self.assertEqual((done.returncode, done.stderr), (0, f"install: removed vorn from {prefix}\n"))
                self.assertFalse(prefix.exists())

    def test_an_install_where_bash_completion_does_not_look_says_what_to_set(self):
        # bash-completion looks in the user's ~/.local/share and in the
        # folders of XDG_DATA_DIRS (/usr/local/share and /usr/share when it is
        # unset); the advice keeps those in use, and following it completes.
        def advice(prefix, dirs):
            return (f"install: bash-completion does not look in {prefix}/share: add it to XDG_DATA_DIRS "
                    f"for bash to complete vorn's commands (XDG_DATA_DIRS={prefix}/share:{dirs})")

        opt, named, other = (self.scratch / name for name in ("opt", "named", "other"))
        # (~/.local gets no such line: the first test's last line is PATH's.)
        cases = [("a prefix of its own", opt, {}, advice(opt, "/usr/local/share:/usr/share")),
                 ("a prefix XDG_DATA_DIRS names", named, {"XDG_DATA_DIRS": f"/usr/share:{named}/share/"}, None),
                 ("XDG_DATA_DIRS without it", other, {"XDG_DATA_DIRS": "/usr/share"},
                  advice(other, "/usr/share"))]
        for name, prefix, env, said in cases:
            with self.subTest(name):
                env = dict(env, HOME=str(self.home))
                done = self.checked_install(str(prefix), env=env)
                told = [line for line in done.stderr.splitlines() if line.startswith("install: bash-completion")]
                self.assertEqual(told, [said] if said else [])
                if said:
                    env["XDG_DATA_DIRS"] = said.rpartition("XDG_DATA_DIRS=")[2].rstrip(")")
                completed = run(["bash", "--norc", "--noprofile", "-c", COMPLETE_VORN_SH],
                                env=dict(self.env(), PATH=f"{prefix}/bin:/usr/bin:/bin", **env),
                                cwd=self.scratch)
                self.assertEqual((completed.returncode, completed.stdout), (0, "shell\n"), completed.stderr)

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
        manifest = prefix / MANIFEST
        outside = self.scratch / "outside"
        dpkg_folder = self.scratch / "dpkg"
        dpkg = fake_dpkg_env(dpkg_folder)

        def own_vorn():
            (prefix / "bin").mkdir(parents=True)
            (prefix / "bin/vorn").write_text("#!/bin/sh\necho mine\n")

        def record(line):
            def write():
                manifest.parent.mkdir(parents=True)
                manifest.write_text(line + "\n")
                outside.write_text("keep\n")
            return write

        # The record's program changed since, and a page no install put there.
        def changed_and_theirs():
            record("sha256 " + "0" * 64 + " bin/vorn")()
            own_vorn()
            (prefix / "share/man/man1").mkdir(parents=True)
            (prefix / "share/man/man1/vorn.1.gz").write_bytes(b"theirs")

        # A package of dpkg's holds two of the files at vorn's names (as after
        # `sudo scripts/install /usr` and the .deb), and its own beside them.
        def packaged(*prepared):
            def prepare():
                for step in prepared:
                    step()
                fake_dpkg(dpkg_folder, "vorn", [str(prefix / "bin/vorn"), str(prefix / "bin/other"),
                                          str(prefix / "share/man/man1/vorn.1.gz")])
            return prepare

        held = (f"install: dpkg's packages hold files at vorn's names in {prefix} (vorn: {prefix}/bin/vorn; "
                f"vorn: {prefix}/share/man/man1/vorn.1.gz): ")
        cases = [
            ("a file of someone else's in the way", own_vorn, [str(prefix)], {}, 1,
             f"install: no install of this script put these there; remove them first: {prefix}/bin/vorn"),
            ("a file changed since the install, and one of someone else's",
             changed_and_theirs, [str(prefix)], {}, 1,
             f"install: these changed since this script installed them; remove them first: {prefix}/bin/vorn; "
             f"no install of this script put these there; remove them first: {prefix}/share/man/man1/vorn.1.gz"),
            ("nothing installed", lambda: prefix.mkdir(), ["--uninstall", str(prefix)], {}, 1,
             f"install: nothing of vorn's to remove in {prefix}: {manifest} is missing"),
            ("a record that leaves the prefix", record("file ../outside"), ["--uninstall", str(prefix)], {}, 1,
             f"install: {manifest}: not a line of an install by this script: file ../outside"),
            ("a record of an absolute path", record(f"file {outside}"), ["--uninstall", str(prefix)], {}, 1,
             f"install: {manifest}: not a line of an install by this script: file {outside}"),
            ("a line of another kind", record("link bin/vorn"), ["--uninstall", str(prefix)], {}, 1,
             f"install: {manifest}: not a line of an install by this script: link bin/vorn"),
            ("a digest that is none", record("sha256 d41d8cd9 bin/vorn"), ["--uninstall", str(prefix)], {}, 1,
             f"install: {manifest}: not a line of an install by this script: sha256 d41d8cd9 bin/vorn"),
            ("an install over dpkg's files", packaged(own_vorn), [str(prefix)], dpkg, 1,
             held + "remove the package with apt-get first, or install into another prefix"),
            ("an uninstall of dpkg's files", packaged(own_vorn, record("sha256 " + "0" * 64 + " bin/vorn\n"
                                                                       "file share/man/man1/vorn.1.gz")),
             ["--uninstall", str(prefix)], dpkg, 1, held + "remove the package with apt-get, not with this script"),
            ("--uninstall without a prefix", lambda: None, ["--uninstall"], {}, 2,
             "usage: scripts/install [PREFIX] | scripts/install --uninstall PREFIX"),
            ("two prefixes", lambda: None, [str(prefix), str(outside)], {}, 2,
             "usage: scripts/install [PREFIX] | scripts/install --uninstall PREFIX"),
        ]
        for name, prepare, args, env, status, said in cases:
            with self.subTest(name):
                for folder in (prefix, dpkg_folder):
                    shutil.rmtree(folder, ignore_errors=True)
                outside.unlink(missing_ok=True)
                prepare()
                before, kept = snapshot(prefix), snapshot(self.scratch)
                done = install(*args, env=env)
                self.assertEqual((done.returncode, done.stdout, last_line(done.stderr)), (status, "", said))
                self.assertEqual(snapshot(prefix), before)
                self.assertEqual(snapshot(self.scratch), kept)


if __name__ == "__main__":
    unittest.main()
