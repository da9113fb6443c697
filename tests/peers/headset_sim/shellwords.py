"""Splitting device command lines into shell words and operators.

Two command lines meet the same rule when their words and operators are
equal: quoting is gone after splitting, so getprop 'x' and getprop x match.
"""

import fnmatch
from collections import namedtuple

Token = namedtuple("Token", "kind text quoted")  # kind: "word" or "op"

OPERATORS = sorted(["&&", "||", ";;", ">>", ">&", "<&", ">|", "<<", "<>",
                    ";", "&", "|", "<", ">", "(", ")"], key=len, reverse=True)


class ShellSyntaxError(Exception):
    pass


def tokenize(line):
    tokens = []
    word = None
    quoted = False
    i, n = 0, len(line)

    def flush():
        nonlocal word, quoted
        if word is not None:
            tokens.append(Token("word", "".join(word), quoted))
        word, quoted = None, False

    while i < n:
        c = line[i]
        if c in " \t\r":
            flush()
            i += 1
        elif c == "\n":
            flush()
            tokens.append(Token("op", ";", False))
            i += 1
        elif c == "#" and word is None:
            end = line.find("\n", i)
            i = n if end < 0 else end
        elif c == "'":
            end = line.find("'", i + 1)
            if end < 0:
                raise ShellSyntaxError("unmatched '")
            word = (word or []) + [line[i + 1:end]]
            quoted = True
            i = end + 1
        elif c == '"':
            word = word or []
            quoted = True
            i += 1
            while True:
                if i >= n:
                    raise ShellSyntaxError('unmatched "')
                d = line[i]
                if d == '"':
                    i += 1
                    break
                if d == "\\" and i + 1 < n and line[i + 1] in '\\"$`\n':
                    word.append(line[i + 1])
                    i += 2
                else:
                    word.append(d)
                    i += 1
        elif c == "\\":
            word = word or []
            quoted = True
            if i + 1 < n and line[i + 1] != "\n":
                word.append(line[i + 1])
            i += 2
        elif c in "&|;<>()":
            op = next(o for o in OPERATORS if line.startswith(o, i))
            i += len(op)
            if op[0] in "<>" and word is not None and not quoted and "".join(word).isdigit():
                op = "".join(word) + op
                word = None
            else:
                flush()
            tokens.append(Token("op", op, False))
        else:
            word = word or []
            word.append(c)
            i += 1
    flush()
    return tokens


def same(a, b):
    return len(a) == len(b) and all(x.kind == y.kind and x.text == y.text for x, y in zip(a, b))


def pattern_match(pattern, tokens):
    """Shell-pattern words (fnmatch per word); the word ** takes any run of tokens."""
    memo = {}

    def go(p, t):
        key = (p, t)
        if key in memo:
            return memo[key]
        if p == len(pattern):
            ok = t == len(tokens)
        elif pattern[p].kind == "word" and pattern[p].text == "**":
            ok = any(go(p + 1, k) for k in range(t, len(tokens) + 1))
        elif t == len(tokens):
            ok = False
        else:
            want, have = pattern[p], tokens[t]
            if want.kind == "op":
                ok = have.kind == "op" and have.text == want.text and go(p + 1, t + 1)
            else:
                ok = (have.kind == "word" and fnmatch.fnmatchcase(have.text, want.text)
                      and go(p + 1, t + 1))
        memo[key] = ok
        return ok

    return go(0, 0)


def join_plain(tokens):
    return " ".join(t.text for t in tokens)
