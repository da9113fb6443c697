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

from source_lines import matching_lines, report

WRITER = "src/util/json.cpp"
OWN_BUILD = {"src/ble/bluez_module.cpp"}
RENDERS = re.compile(r"(\.|->)dump\s*\(|detail::serializer\b|nlohmann::to_string\s*\(")


def places(root):
    return [f"{name}:{number}: renders JSON itself; write it with util::json_text: {line.strip()}"
            for name, number, line in matching_lines(root, RENDERS, {WRITER} | OWN_BUILD)]


if __name__ == "__main__":
    sys.exit(report(sys.argv, "check_json_writer.py SOURCE_DIR", places))
