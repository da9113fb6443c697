#!/usr/bin/env python3
"""Checks that every JSON text the program writes comes from its one writer,
util::json_text (src/util/json.cpp), which escapes what a terminal would obey
or a reader could not see: no other source file renders a JSON value itself.

The BlueZ module is built on its own, without the program's libraries, and
hands its JSON to vorn alone, which reads it.

  check_json_writer.py SOURCE_DIR   exit 0 when no other file renders JSON,
                                    else 1 and one line per place
"""
import re
import sys
from pathlib import Path

WRITER = "src/util/json.cpp"
OWN_BUILD = {"src/ble/bluez_module.cpp"}
RENDERS = re.compile(r"(\.|->)dump\s*\(|detail::serializer\b|nlohmann::to_string\s*\(")


def places(root):
    found = []
    for folder in ("src", "libs"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".cc"):
                continue
            name = path.relative_to(root).as_posix()
            if name == WRITER or name in OWN_BUILD:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                if RENDERS.search(line):
                    found.append(f"{name}:{number}: renders JSON itself; "
                                 f"write it with util::json_text: {line.strip()}")
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: check_json_writer.py SOURCE_DIR", file=sys.stderr)
        return 2
    found = places(Path(argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
