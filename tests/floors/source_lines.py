"""What the line checks of the program's sources share: the lines of its C++
sources that match a pattern, and the command line that reports them.
"""
import sys
from pathlib import Path

FOLDERS = ("src", "libs")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")


def matching_lines(root, pattern, skipped=()):
    """(file name below root, line number, line) for each line of a C++ source
    in FOLDERS where `pattern` matches; the files named in `skipped` are not
    read."""
    found = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES:
                continue
            name = path.relative_to(root).as_posix()
            if name in skipped:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                if pattern.search(line):
                    found.append((name, number, line))
    return found


def report(argv, usage, places):
    """The check's command line: `places(root)` gives one text per place found;
    each is printed, and the exit status is 1 when there is any."""
    if len(argv) != 2:
        print(f"usage: {usage}", file=sys.stderr)
        return 2
    found = places(Path(argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0
