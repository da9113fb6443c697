#!/usr/bin/env python3
"""Checks that the manual page's ENVIRONMENT section names every environment
variable the program reads, and nothing it does not: each name the sources
hand a reader of the environment is an option's own variable in the command
tree (`with_env`, whose help the page shows), an entry of the table in
src/cli/tree/manual.cpp, or one of NOT_THE_USERS below; each name of the
table is read (or, for a VORN_ENDPOINT_ variable, names an endpoint of
src/api/endpoints.hpp), and none is an option's too.

The readers it knows: a call of getenv, env_text, env_override, env_path, env_milliseconds,
process_env, env or with_env with the name written in it; a kName...Variable
constant; the names of a list a loop walks and hands a reader
(`for (const char* name : {...}) ... env_text(name)`);
a format "PREFIX_{}" with a name after the prefix.

  check_environment.py SOURCE_DIR   exit 0 when they agree, else 1 and one
                                    line per name
"""
import re
import sys
from pathlib import Path

from source_lines import FOLDERS, SUFFIXES, report

TABLE = "src/cli/tree/manual.cpp"
ENDPOINTS = "src/api/endpoints.hpp"

# Read, but no user's to set, so not in the manual.
NOT_THE_USERS = {
    "DEVTELEMETRY_SPAWN_DETECT": "vorn sets it for the uploader it starts",
    "VORN_NODE_PACKAGE": "the package runners set these: vorn tells by them how it was started",
    "npm_execpath": "set by npm",
    "NPX_CLI_JS": "set by npx",
    "BUN_INSTALL": "set by bun",
    "PATH": "the system's search path, where adb and other programs are looked for",
    "USER": "the account's name, the comment of the ADB key vorn makes",
    "LOCALAPPDATA": "Windows'",
    "PROGRAMFILES": "Windows'",
    "PROGRAMFILES(X86)": "Windows'",
    "USERPROFILE": "Windows'",
}

NAME = r'"([A-Za-z_][A-Za-z0-9_]*(?:\([A-Z0-9]+\))?)"'
READER = r"\b(?:getenv|env_text|env_override|env_path|env_milliseconds|process_env|env|with_env)\s*\(\s*"
CALL = re.compile(READER + NAME)
OPTION = re.compile(r"\bwith_env\s*\(\s*" + NAME)
CONSTANT = re.compile(r"\bk\w*Variable\s*=\s*" + NAME)
LOOP = re.compile(r"for\s*\(\s*const char\s*\*\s*(\w+)\s*:\s*\{([^}]*)\}\s*\)", re.S)
PREFIX = re.compile(r'"([A-Z][A-Z0-9_]*_)\{\}"')
LITERAL = re.compile(NAME)


def sources(root):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in SUFFIXES:
                yield path.relative_to(root).as_posix(), path.read_text(errors="replace")


def table_names(text):
    """The names of the table's ENVIRONMENT entries (an entry may name a
    variable's other spellings after a comma)."""
    block = text[text.index("kEnvironment"):text.index("kFiles")]
    names = set()
    for entry in re.findall(r'\{\s*"([^"]+)",', block):
        names.update(part.strip() for part in entry.split(","))
    return names


def places(root):
    read, options, prefixes, literals = {}, set(), set(), set()
    for name, text in sources(root):
        if name == TABLE:
            continue
        for pattern in (CALL, CONSTANT):
            for found in pattern.finditer(text):
                read.setdefault(found.group(1), f"{name}:{text.count(chr(10), 0, found.start()) + 1}")
        for loop in LOOP.finditer(text):
            # Names of the environment only when the loop's first lines read it by them.
            if not re.search(READER + loop.group(1) + r"\s*\)", text[loop.end():loop.end() + 300]):
                continue
            for found in LITERAL.finditer(loop.group(2)):
                read.setdefault(found.group(1), f"{name}:{text.count(chr(10), 0, loop.start()) + 1}")
        options.update(found.group(1) for found in OPTION.finditer(text))
        prefixes.update(found.group(1) for found in PREFIX.finditer(text))
        literals.update(found.group(1) for found in LITERAL.finditer(text))
    table = table_names((root / TABLE).read_text())
    endpoints = set(re.findall(r'inline constexpr std::string_view \w+ = "(\w+)";',
                               (root / ENDPOINTS).read_text()))

    found = []
    for variable, where in sorted(read.items()):
        if variable not in table and variable not in options and variable not in NOT_THE_USERS:
            found.append(f"{where}: reads {variable}, which the manual does not name: add it to {TABLE}"
                         " (or to NOT_THE_USERS in this check, with the reason)")
    for variable in sorted(table):
        prefix = next((p for p in prefixes if variable.startswith(p)), None)
        if variable in options:
            found.append(f"{TABLE}: {variable} is an option's variable, which the page takes from the tree")
        elif prefix == "VORN_ENDPOINT_" and variable[len(prefix):] not in endpoints:
            found.append(f"{TABLE}: {variable} names no endpoint of {ENDPOINTS}")
        elif prefix is None and variable not in read and variable not in literals:
            found.append(f"{TABLE}: {variable} is read nowhere")
    for endpoint in sorted(endpoints):
        if "VORN_ENDPOINT_" + endpoint not in table:
            found.append(f"{ENDPOINTS}: VORN_ENDPOINT_{endpoint}, which the manual does not name")
    return found


if __name__ == "__main__":
    sys.exit(report(sys.argv, "check_environment.py SOURCE_DIR", places))
