"""scripts/package with the suite's build (VORN_BUILD_DIR): the package's
fields, the files it holds (those of the install, the manual page compressed
as Debian's policy has it, a copyright file and a changelog, no test program),
and that it depends on the packages of exactly the libraries the program and
its BlueZ module name themselves and those the program loads on first use.
Installing it on a fresh Debian is scripts/package-trial's (docs/TESTING.md)."""

import gzip
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = CHECKOUT / "scripts" / "package"
BUILD = pathlib.Path(os.environ.get("VORN_BUILD_DIR", CHECKOUT / "build")).resolve()

PACKAGED = {
    "usr/bin/vorn",
    "usr/lib/vorn/libvorn-bluez.so",
    "usr/share/bash-completion/completions/vorn",
    "usr/share/zsh/vendor-completions/_vorn",
    "usr/share/fish/vendor_completions.d/vorn.fish",
    "usr/share/man/man1/vorn.1.gz",
    "usr/share/doc/vorn/copyright",
    "usr/share/doc/vorn/changelog.gz",
}


def run(argv, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False,
                          **kwargs)


def output(argv):
    done = run(argv)
    if done.returncode != 0:
        raise AssertionError(f"{argv} failed: {done.stderr}")
    return done.stdout


def machine_of(path):
    """The machine an ELF file is for (its e_machine)."""
    with open(path, "rb") as elf:
        elf.seek(18)
        return elf.read(2)


def package_names(depends):
    """The package names of a Depends field."""
    return {re.match(r"\s*([a-z0-9][a-z0-9.+-]*)", part).group(1) for part in depends.split(",")}


def owners(paths):
    """The package that holds each library file, by the path dpkg knows it by
    (the loader's, its target's, either with or without the merged /usr)."""
    def forms(path):
        for candidate in (path, os.path.realpath(path)):
            yield from (candidate, re.sub(r"^/usr/lib/", "/lib/", candidate),
                        re.sub(r"^/lib/", "/usr/lib/", candidate))

    known = {}
    everything = [form for path in paths for form in forms(path)]
    for line in run(["dpkg-query", "-S", *everything]).stdout.splitlines():
        if not line.startswith("diversion "):
            holders, _, path = line.partition(": /")
            known["/" + path] = holders.split(",")[0].split(":")[0]
    out = {}
    for path in paths:
        found = [known[form] for form in forms(path) if form in known]
        if not found:
            raise AssertionError(f"no package holds {path}")
        out[path] = found[0]
    return out


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        done = run(["bash", str(SCRIPT)], env=dict(os.environ, VORN_BUILD_DIR=str(BUILD)))
        if done.returncode != 0:
            raise AssertionError(f"scripts/package failed:\n{done.stderr}")
        cls.said = done.stdout
        cls.version = output([str(BUILD / "vorn"), "--version"]).removeprefix("vorn ").strip()
        cls.arch = output(["dpkg", "--print-architecture"]).strip()
        cls.deb = BUILD / f"vorn_{cls.version}_{cls.arch}.deb"
        cls.unpacked = pathlib.Path(tempfile.mkdtemp(prefix="vorn-package-test-"))
        output(["dpkg-deb", "-R", str(cls.deb), str(cls.unpacked)])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.unpacked, ignore_errors=True)

    def field(self, name):
        return output(["dpkg-deb", "-f", str(self.deb), name]).strip()

    def test_fields(self):
        self.assertEqual(self.said, f"{self.deb}\n")
        info = output(["dpkg-deb", "-I", str(self.deb)])
        for name, value in (("Package", "vorn"), ("Version", self.version), ("Architecture", self.arch),
                            ("Recommends", "adb")):
            self.assertIn(f"\n {name}: {value}\n", info)
        self.assertIn("\n Depends: ", info)
        self.assertRegex(self.field("Maintainer"), r"^.+ <.+@.+>$")

    def test_the_files_are_the_install_and_the_docs(self):
        listed = output(["dpkg-deb", "-c", str(self.deb)]).splitlines()
        files = {line.split()[5].removeprefix("./") for line in listed if not line.startswith("d")}
        self.assertEqual(files, PACKAGED)
        # The page made from the tree, compressed with gzip -9n: no name or
        # time in the header (the same page gives the same bytes), the most
        # compression.
        page = (self.unpacked / "usr/share/man/man1/vorn.1.gz").read_bytes()
        self.assertEqual(gzip.decompress(page), (BUILD / "installed/vorn.1").read_bytes())
        flags, mtime, extra = page[3], page[4:8], page[8]
        self.assertEqual((flags & 0x08, mtime, extra), (0, b"\0\0\0\0", 2))
        self.assertEqual((self.unpacked / "usr/share/bash-completion/completions/vorn").read_text(),
                         output([str(BUILD / "vorn"), "completions", "bash"]))
        with gzip.open(self.unpacked / "usr/share/doc/vorn/changelog.gz", "rt") as changelog:
            self.assertEqual(changelog.readline(), f"vorn ({self.version}) unstable; urgency=medium\n")
        self.assertIn("libusb 1.0", (self.unpacked / "usr/share/doc/vorn/copyright").read_text())
        # dpkg checks the files against these when asked (dpkg --verify).
        sums = run(["md5sum", "--check", "--quiet", str(self.unpacked / "DEBIAN/md5sums")],
                   cwd=self.unpacked)
        self.assertEqual(sums.returncode, 0, sums.stdout + sums.stderr)

    def test_it_depends_on_the_libraries_it_names_and_loads(self):
        # The libraries the program and the module name (readelf -d), not what
        # those need in turn, and those the program loads on first use, by the
        # names its sources give the loader.
        names = set()
        for file in ("usr/bin/vorn", "usr/lib/vorn/libvorn-bluez.so"):
            names.update(re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                                    output(["readelf", "-d", str(self.unpacked / file)])))
        loaded = set()
        for source in (CHECKOUT / "src").rglob("*.cpp"):
            loaded.update(re.findall(r'"(lib[a-z0-9_+-]+\.so\.[0-9]+)"', source.read_text()))
        self.assertTrue({"libcurl.so.4", "libcrypto.so.3", "libsecret-1.so.0"} <= loaded, loaded)
        self.assertTrue({"libc.so.6", "libsdbus-c++.so.1"} <= names, names)
        cache = output(["ldconfig", "-p"])
        machine = machine_of(self.unpacked / "usr/bin/vorn")
        libraries = []
        for name in sorted(names | loaded):
            paths = re.findall(rf"^\s+{re.escape(name)} \(.*\) => (\S+)$", cache, re.M)
            fitting = [p for p in paths if machine_of(p) == machine]
            self.assertTrue(fitting, name)
            libraries.append(fitting[0])
        self.assertEqual(package_names(self.field("Depends")), set(owners(libraries).values()))


if __name__ == "__main__":
    unittest.main()
