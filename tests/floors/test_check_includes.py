"""The floor check against a small made-up build: two floors, one above the
other, and objects whose recorded headers stay in place or reach up."""
import os
import tempfile
import unittest
from pathlib import Path

import check_includes


class FloorCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = Path(self.dir.name)
        self.build = root / "build"
        files = {"low": ["src/low/a.hpp", "src/low/a.cpp"],
                 "high": ["src/high/b.hpp", "src/high/b.cpp", "src/high/sub/c.hpp"]}
        for floor_files in files.values():
            for file in floor_files:
                (root / file).parent.mkdir(parents=True, exist_ok=True)
                (root / file).write_text("")
        # A header reached through the floor's folder of links.
        link = self.build / "layers" / "low" / "low" / "a.hpp"
        link.parent.mkdir(parents=True)
        link.symlink_to(root / "src/low/a.hpp")
        self.floors = {"low": ([], [str(root / f) for f in files["low"]]),
                       "high": (["low"], [str(root / f) for f in files["high"]])}

    def tearDown(self):
        self.dir.cleanup()

    def check(self, obj, headers):
        return check_includes.faults(self.floors, {obj: headers}, str(self.build))

    def test_includes_within_or_below_a_floor_pass(self):
        for obj, headers in [
            ("CMakeFiles/high.dir/src/high/b.cpp.o",
             ["layers/low/low/a.hpp", "../src/high/sub/c.hpp", "/usr/include/stdio.h"]),
            ("CMakeFiles/low.dir/src/low/a.cpp.o", ["../src/low/a.hpp"]),
            # Objects of other targets (tests, the programs) see every floor.
            ("CMakeFiles/vorn.dir/src/main.cpp.o", ["../src/high/b.hpp"]),
        ]:
            with self.subTest(obj=obj):
                self.assertEqual(self.check(obj, headers), [])

    def test_an_include_that_reaches_up_is_named(self):
        # What `#include "../high/b.hpp"` in src/low/a.cpp leaves in the record:
        # a real path, past the folders of links.
        found = self.check("CMakeFiles/low.dir/src/low/a.cpp.o",
                           ["../src/low/a.hpp", "../src/low/../high/b.hpp"])
        self.assertEqual(found, [
            "CMakeFiles/low.dir/src/low/a.cpp.o: includes "
            f"{os.path.realpath(self.dir.name)}/src/high/b.hpp, which belongs to high, "
            "above or beside low"])

    def test_deps_listing_is_read_per_object(self):
        text = ("CMakeFiles/low.dir/src/low/a.cpp.o: #deps 2, deps mtime 1 (VALID)\n"
                "    ../src/low/a.cpp\n"
                "    ../src/low/a.hpp\n"
                "\n"
                "CMakeFiles/high.dir/src/high/b.cpp.o: #deps 1, deps mtime 1 (STALE)\n"
                "    ../src/high/b.hpp\n"
                "\n")
        self.assertEqual(check_includes.parse_deps(text), {
            "CMakeFiles/low.dir/src/low/a.cpp.o": ["../src/low/a.cpp", "../src/low/a.hpp"],
            "CMakeFiles/high.dir/src/high/b.cpp.o": ["../src/high/b.hpp"]})


if __name__ == "__main__":
    unittest.main()
