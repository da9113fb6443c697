#!/usr/bin/env python3
"""Checks that no floor of the program includes a header of a floor above it
or beside it.

The include paths only offer each floor the headers of the floors it links,
but a quoted include is looked up beside the including file first, so
`#include "../mcp/protocol.hpp"` reaches any source file. What counts is what
the compiler actually read: ninja keeps every object's headers (`ninja -t
deps`), and each floor wrote down its own files and the floors it links
(`layers/<floor>.floor`, by cmake/layers.cmake).

  check_includes.py BUILD_DIR     exit 0 when every include stays in its floor
                                  or below it, else 1 and one line per fault
"""
import os
import re
import subprocess
import sys
from pathlib import Path


def read_floors(layers_dir):
    """{floor: (linked floors, files)} from the .floor files."""
    floors = {}
    for path in sorted(Path(layers_dir).glob("*.floor")):
        lines = path.read_text().splitlines()
        links = lines[0].split() if lines else []
        files = [line for line in lines[1:] if line]
        floors[path.stem] = (links, files)
    return floors


def visible_floors(floors):
    """Each floor with every floor it reaches through its links, itself included."""
    seen = {}

    def reach(name, trail=()):
        if name in seen:
            return seen[name]
        if name in trail:
            raise SystemExit(f"floors link in a circle: {' -> '.join(trail + (name,))}")
        found = {name}
        for link in floors.get(name, ((), ()))[0]:
            if link in floors:
                found |= reach(link, trail + (name,))
        seen[name] = found
        return found

    return {name: reach(name) for name in floors}


def parse_deps(text):
    """{object: [header paths]} from the output of `ninja -t deps`."""
    deps = {}
    current = None
    for line in text.splitlines():
        if not line.strip():
            current = None
            continue
        if not line[0].isspace():
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current is not None:
            deps[current].append(line.strip())
    return deps


OBJECT = re.compile(r"^CMakeFiles/(?P<floor>[^/]+)\.dir/")


def faults(floors, deps, build_dir):
    owner = {}
    for name, (_, files) in floors.items():
        for file in files:
            owner[os.path.realpath(file)] = name
    sees = visible_floors(floors)
    found = []
    for obj, headers in sorted(deps.items()):
        match = OBJECT.match(obj)
        if not match or match["floor"] not in floors:
            continue
        floor = match["floor"]
        for header in headers:
            real = os.path.realpath(os.path.join(build_dir, header))
            used = owner.get(real)
            if used is not None and used not in sees[floor]:
                found.append(f"{obj}: includes {real}, which belongs to {used}, "
                             f"above or beside {floor}")
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: check_includes.py BUILD_DIR", file=sys.stderr)
        return 2
    build_dir = os.path.realpath(argv[1])
    floors = read_floors(os.path.join(build_dir, "layers"))
    if not floors:
        print(f"no floors recorded in {build_dir}/layers: configure the build first",
              file=sys.stderr)
        return 2
    run = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"],
                         capture_output=True, text=True, check=False)
    if run.returncode != 0:
        print(f"ninja -t deps failed: {run.stderr.strip()}", file=sys.stderr)
        return 2
    deps = parse_deps(run.stdout)
    if not any(OBJECT.match(obj) for obj in deps):
        print("the build has recorded no objects yet: build first", file=sys.stderr)
        return 2
    found = faults(floors, deps, build_dir)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
