#!/usr/bin/env python3
"""Checks that nothing in the program is made once through std::call_once or
pthread_once: the callable runs under the C library's pthread_once, and an
exception cannot unwind through that frame in the program as released (a
static C++ runtime and unwinder): the process aborts, whoever would have
caught it. What is made once is made through util::BuiltOnce
(src/util/built_once.hpp), which also lets the next use try again.

  check_built_once.py SOURCE_DIR   exit 0 when no source file uses them,
                                   else 1 and one line per place
"""
import re
import sys

from source_lines import matching_lines, report

USES = re.compile(r"\b(call_once|once_flag|pthread_once)\b")
EXPLAINS = {"src/util/built_once.hpp"}


def places(root):
    return [f"{name}:{number}: made once through the C library's pthread_once; "
            f"use util::BuiltOnce: {line.strip()}"
            for name, number, line in matching_lines(root, USES, EXPLAINS)]


if __name__ == "__main__":
    sys.exit(report(sys.argv, "check_built_once.py SOURCE_DIR", places))
