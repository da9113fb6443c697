#!/usr/bin/env python3
"""Checks that only the platform floor changes the file system by name.

Every file vorn writes, makes, renames or removes is reached through a folder
it holds open (src/platform/folder.hpp), which keeps the rule for links in
shared folders at every link and does the work relative to the open folder.
A call of the system's own open-for-writing, rename, mkdir or unlink anywhere
else would walk a path string again, outside that rule: this check finds
them, so that the rule is held by the build rather than by a reviewer.

Besides those it finds the calls that change a file's mode, owner or times by
name, make a FIFO or device node, bind a socket to a path (a file that uses
Unix sockets), open an SQLite database with the system's own file layer, and
an open whose flags it cannot read (held in a variable: taken for writing).
What it cannot see is said in src/platform/README.md (The build check): a
library's own opens behind an interface that takes a path.

A child program that writes a file (adb pull, strandel get) resolves the path
it is given itself, outside that rule, so it is given only a path that a
platform::ChildOutput made (for_child()): one into a folder no other user can
change. The words of such a run, as the source writes them ({"pull", remote,
local}), must take the path from there, and no path into a descriptor
("/proc/<pid>/fd/<n>/...") is built outside src/platform.

  check_file_calls.py SOURCE_DIR   exit 0 when no such call stands outside
                                   src/platform, else 1 and one line per call
"""
import re
import sys
from pathlib import Path

SCANNED = ("src", "libs", "devtool")
EXEMPT = ("src/platform/",)
SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".cc"}

# A call of the C library's function: `::name(` at global scope, or a plain
# `name(` that is no member (`.name(`, `->name(`, `Type::name(`); found by
# free_calls().
C_CALLS = ("rename", "renameat", "renameat2", "mkdir", "mkdirat", "mkdtemp", "mkstemp", "unlink",
           "unlinkat", "rmdir", "link", "linkat", "symlink", "symlinkat", "creat", "truncate",
           "chmod", "fchmodat", "chown", "lchown", "fchownat", "utime", "utimes", "lutimes",
           "futimesat", "utimensat", "mkfifo", "mkfifoat", "mknod", "mknodat")
C_CALL = re.compile(r"(" + "|".join(C_CALLS) + r")\s*\(")
OPEN_CALL = re.compile(r"(open|open64|openat|openat2)\s*\(")
FOPEN_CALL = re.compile(r"(?<![\w.>])(?:std::|::)?(fopen|freopen)\s*\(")
WRITE_FLAGS = re.compile(r"\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND|TMPFILE)\b")
# The access an open asks for, when its flags say it.
ACCESS_FLAGS = re.compile(r"\bO_(RDONLY|WRONLY|RDWR|PATH)\b")
# A socket bound in a file that speaks of Unix sockets may make a file there.
BIND_CALL = re.compile(r"(bind)\s*\(")
UNIX_SOCKETS = re.compile(r"\b(sockaddr_un|AF_UNIX|AF_LOCAL)\b")
# SQLite opens (and makes) its files by name, following links, unless a file
# layer of vorn's own is named (sqlite3_open_v2's fourth argument).
SQLITE_OPEN = re.compile(r"(?<![\w.>])(?:::)?(sqlite3_open|sqlite3_open16|sqlite3_open_v2)\s*\(")
STREAMS = re.compile(r"\b(?:std::)?(ofstream|fstream|basic_ofstream|basic_fstream)\b")
# std::filesystem's own forms of the same.
FS_CALL = re.compile(
    r"\b(?:std::filesystem|fs)::(create_directory|create_directories|rename|remove|remove_all|"
    r"copy|copy_file|create_symlink|create_directory_symlink|create_hard_link|resize_file)\s*\(")
STD_CALL = re.compile(r"\bstd::(remove|rename)\s*\(")  # <cstdio>'s, not <algorithm>'s
# The first words of a child's run that writes a local file named among the
# words after them, each with the words that follow it at least (a source
# and where it goes).
CHILD_WRITES = ((("pull",), 2), (("strandel", "get"), 2))
CHILD_PATH = re.compile(r"\bfor_child\s*\(")
# A path into another process's descriptor ("/proc/self/fd" is the reader's
# own, which no child can use).
DESCRIPTOR_PATH = re.compile(r"/proc/(?!self/)[^\s\"]*/fd")
CHILD_FAULT = "a child that writes is told where by platform::ChildOutput, not by a path of its own"
FILE_FAULT = "files are changed through src/platform (an open folder), not by name"


def without_comments_and_texts(source):
    """The source with comments and string and character literals blanked,
    each character where it was, so that words in them are not taken for
    calls."""
    out = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            end = source.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in source[i:end]))
            i = end
        elif c == "R" and source.startswith('R"', i) and (i == 0 or not (source[i - 1].isalnum() or source[i - 1] == "_")):
            open_paren = source.find("(", i + 2)
            delimiter = source[i + 2:open_paren]
            end = source.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + "".join("\n" if ch == "\n" else " " for ch in source[i + 2:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def free_calls(pattern, text):
    """The matches of `pattern` (a name, group 1, and its parenthesis) that
    are calls of the C library's function: the name follows no word, member
    access or scope, or follows a `::` that follows no word. (One pattern
    that says so whole makes Python try it at every position of the text,
    seconds a tree.)"""
    def word(ch):
        return ch.isalnum() or ch == "_"

    for match in pattern.finditer(text):
        at = match.start(1)
        before = text[at - 1] if at else " "
        if not (word(before) or before in ":.>") or (
                text[at - 2:at] == "::" and not (at >= 3 and word(text[at - 3]))):
            yield match


def arguments(text, open_paren):
    """The text between the parenthesis at `open_paren` and its match."""
    depth = 0
    for j in range(open_paren, len(text)):
        if text[j] == "(":
            depth += 1
        elif text[j] == ")":
            depth -= 1
            if depth == 0:
                return text[open_paren + 1:j]
    return text[open_paren + 1:]


def top_level_commas(args):
    depth, commas = 0, 0
    for c in args:
        depth += c in "([{"
        depth -= c in ")]}"
        commas += c == "," and depth == 0
    return commas


def top_level_arguments(args):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(args):
        depth += c in "([{"
        depth -= c in ")]}"
        if c == "," and depth == 0:
            parts.append(args[start:i].strip())
            start = i + 1
    parts.append(args[start:].strip())
    return parts


FLAG_NAMES = re.compile(r"^[A-Za-z_]\w*(?:\s*\|\s*[A-Za-z_]\w*)*$")


def unreadable_flags(call, args):
    """Whether the flags of an open are names the check cannot read (a
    variable, a constant of the caller's), with no access flag beside them.
    Other calls named `open` (members, other kinds of arguments) are not
    its business."""
    parts = top_level_arguments(args)
    at = 2 if call == "openat" else 1
    if call == "openat2" or len(parts) <= at or len(parts) > at + 2:
        return False
    flags = parts[at]
    return bool(FLAG_NAMES.match(flags)) and not ACCESS_FLAGS.search(flags)


def literals(text, original):
    """(start, value) of every string literal: `text` is `original` with the
    literals blanked between their quotes, which tells them from quotes in
    comments and character literals."""
    found, at = [], text.find('"')
    while at >= 0:
        end = text.find('"', at + 1)
        if end < 0:
            break
        found.append((at, original[at + 1:end]))
        at = text.find('"', end + 1)
    return found


def braced_lists(text):
    """(start, end) of the text inside every pair of braces."""
    spans, opened = [], []
    for i, c in enumerate(text):
        if c == "{":
            opened.append(i)
        elif c == "}" and opened:
            spans.append((opened.pop() + 1, i))
    return spans


def top_level_items(text, start, end):
    """(start, end) of the items of text[start:end], split at the commas
    outside brackets."""
    items, depth, item = [], 0, start
    for i in range(start, end):
        c = text[i]
        depth += c in "([{"
        depth -= c in ")]}"
        if c == "," and depth == 0:
            items.append((item, i))
            item = i + 1
    items.append((item, end))
    return items


def child_writes(text, original):
    """(line, what) for every braced list of a child's words that makes it
    write a local file, when the path it writes does not come from a
    ChildOutput; `text` is `original` with comments and literals blanked."""
    values = dict(literals(text, original))
    found = []
    for start, end in braced_lists(text):
        items = top_level_items(text, start, end)
        words = []
        for item_start, item_end in items:
            item = text[item_start:item_end]
            quote = item.find('"')
            whole = item.strip()
            literal = len(whole) >= 2 and whole[0] == '"' and whole[-1] == '"'
            words.append(values.get(item_start + quote) if literal else None)
        for at in range(len(words)):
            for first, after in CHILD_WRITES:
                if tuple(words[at:at + len(first)]) != first or len(words) < at + len(first) + after:
                    continue
                if not CHILD_PATH.search(text[start:end]):
                    found.append((text.count("\n", 0, start) + 1,
                                  f"{' '.join(first)} with a path not from for_child()"))
    return found


def calls(original):
    """(line, what) for every call that changes the file system by name."""
    text = without_comments_and_texts(original)
    found = []

    def line_of(at):
        return text.count("\n", 0, at) + 1

    for match in free_calls(C_CALL, text):
        found.append((line_of(match.start(1)), match.group(1)))
    for match in free_calls(OPEN_CALL, text):
        args = arguments(text, match.end() - 1)
        if WRITE_FLAGS.search(args):
            found.append((line_of(match.start(1)), match.group(1) + " for writing"))
        elif unreadable_flags(match.group(1), args):
            found.append((line_of(match.start(1)), match.group(1) + " with flags it cannot read"))
    if UNIX_SOCKETS.search(text):
        for match in free_calls(BIND_CALL, text):
            found.append((line_of(match.start(1)), "bind of a socket to a path"))
    for match in SQLITE_OPEN.finditer(text):
        args = arguments(text, match.end() - 1)
        vfs = args.split(",")[3].strip() if top_level_commas(args) >= 3 else ""
        if match.group(1) != "sqlite3_open_v2" or vfs in ("", "nullptr", "NULL", "0"):
            found.append((line_of(match.start(1)), match.group(1) + " with the system's file layer"))
    for match in FOPEN_CALL.finditer(text):
        # The mode is a literal, blanked above: read it from the original.
        args = arguments(original, match.end() - 1)
        mode = re.search(r'"([^"]*)"\s*$', args)
        if not mode or re.search(r"[wa+]", mode.group(1)):
            found.append((line_of(match.start(1)), match.group(1) + " for writing"))
    for match in STREAMS.finditer(text):
        found.append((line_of(match.start(1)), "std::" + match.group(1)))
    for match in FS_CALL.finditer(text):
        found.append((line_of(match.start(1)), "std::filesystem::" + match.group(1)))
    for match in STD_CALL.finditer(text):
        # <algorithm>'s std::remove takes a range and a value.
        if match.group(1) == "remove" and top_level_commas(arguments(text, match.end() - 1)):
            continue
        found.append((line_of(match.start(1)), "std::" + match.group(1)))
    found.extend(child_writes(text, original))
    for at, value in literals(text, original):
        if DESCRIPTOR_PATH.search(value):
            found.append((line_of(at), "a path into a descriptor"))
    return sorted(set(found))


def check(source_dir):
    root = Path(source_dir)
    faults = []
    for top in SCANNED:
        for path in sorted((root / top).rglob("*")):
            relative = path.relative_to(root).as_posix()
            if path.suffix not in SUFFIXES or relative.startswith(EXEMPT) or not path.is_file():
                continue
            for line, what in calls(path.read_text(errors="replace")):
                child = "for_child()" in what or what == "a path into a descriptor"
                faults.append(f"{relative}:{line}: {what}: {CHILD_FAULT if child else FILE_FAULT}")
    return faults


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
