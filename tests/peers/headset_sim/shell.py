"""A small device shell: lists, pipes, redirections, scenario rules and the
headset's own tools that the simulator knows (file system, properties,
settings, package manager, logcat, screencap).
"""

import json
import posixpath
import re
import time
import unicodedata

from . import activities, image, shellwords
from .shellwords import Token
from .vfs import FsError, normalize

SH = "/system/bin/sh"


class ShellExit(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


class Cancelled(Exception):
    """The stream the command runs on went away."""


class CutShort(Exception):
    """A rule ends the exchange without an exit status: its stream closes
    ("stream") or the whole connection drops ("connection"), and the
    headset then stays away for `gone_for` seconds."""

    def __init__(self, where, gone_for=0.0):
        super().__init__(where)
        self.where = where
        self.gone_for = gone_for


# ---------------------------------------------------------------- input/output

class BytesInput:
    def __init__(self, data=b""):
        self.data = data

    def chunks(self):
        if self.data:
            yield self.data

    def read_all(self):
        return self.data


class Buffer:
    def __init__(self):
        self.parts = []

    def write(self, data):
        if data:
            self.parts.append(bytes(data))

    def value(self):
        return b"".join(self.parts)


class Null:
    def write(self, data):
        pass


class FileOutput(Buffer):
    """Collects a redirection's output; written to the file system at the end."""

    def __init__(self, path, append):
        super().__init__()
        self.path = path
        self.append = append


class Io:
    def __init__(self, stdin, stdout, stderr):
        self.stdin = stdin
        self.stdout = stdout
        self.stderr = stderr

    def out(self, text):
        self.stdout.write(text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text)

    def err(self, text):
        self.stderr.write(text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text)


def _text(data):
    return data.decode("utf-8", "surrogateescape")


# ---------------------------------------------------------------- parsing

class Simple:
    def __init__(self):
        self.words = []
        self.redirs = []  # (operator, target word)


def parse(tokens):
    """[(connector, [Simple, ...])]: pipelines joined by ; && || &."""
    items = []
    connector = ";"
    pipeline = [Simple()]
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t.kind == "op" and t.text in (";", "&", "&&", "||"):
            if pipeline[-1].words or pipeline[-1].redirs or len(pipeline) > 1:
                items.append((connector, pipeline))
            connector = t.text if t.text in ("&&", "||") else ";"
            pipeline = [Simple()]
        elif t.kind == "op" and t.text == "|":
            pipeline.append(Simple())
        elif t.kind == "op" and t.text.lstrip("0123456789") in (">", ">>", ">|", "<", ">&", "<&"):
            if i + 1 >= len(tokens) or tokens[i + 1].kind != "word":
                raise shellwords.ShellSyntaxError(f"'{t.text}' unexpected")
            pipeline[-1].redirs.append((t.text, tokens[i + 1].text))
            i += 1
        elif t.kind == "op":
            raise shellwords.ShellSyntaxError(f"'{t.text}' unexpected")
        else:
            pipeline[-1].words.append(t)
        i += 1
    if pipeline[-1].words or pipeline[-1].redirs or len(pipeline) > 1:
        items.append((connector, pipeline))
    return items


# ---------------------------------------------------------------- the shell

class Shell:
    """Runs command lines against a DeviceState. One per shell stream."""

    def __init__(self, state, cancelled):
        self.state = state
        self.cancelled = cancelled
        self.cwd = "/"
        self.disconnect = False  # a rule or adbd restart asked to drop the connection
        self.as_root = state.is_root
        self.status = 0  # $?: the status of the last pipeline
        self.variables = {}  # NAME=value assignments of this shell
        # How the line's exchange ends (the scenario's `shell_end`): None
        # (the exit packet after all the output), "no_exit" or "exit_first".
        self.end = state.shell_end
        # A shell that reads its commands line by line: `exit` ends it, not
        # only the line (ShellExit reaches the caller).
        self.interactive = False

    # -- entry point
    def run(self, line, io):
        # A command inside an answer's end (`( eval 'COMMAND' )`, the command
        # one quoted word, then `; s=$?; printf '…' "$s"; exit "$s"`) runs as
        # the command alone, in a subshell whose `exit` ends only it, then the
        # end line with its status, as a device shell runs it: rules and
        # scripts meet the command as it would be sent alone.
        end = _ANSWER_END.fullmatch(line)
        if end:
            try:
                self.status = self.run(end.group(1).replace("'\\''", "'"), io)
            except ShellExit as e:
                self.status = e.code & 0xFF
            return self.run(end.group(2), io)
        try:
            tokens = shellwords.tokenize(line)
        except shellwords.ShellSyntaxError as e:
            io.err(f"{SH}: syntax error: {e}\n")
            return 1
        try:
            rule, m = self.state.find_rule(tokens)
            if rule is not None:
                return self.run_rule(rule, m, io)
            script, m = find_script(line)
            if script is not None:
                return script(self, m, io)
            try:
                items = parse(tokens)
            except shellwords.ShellSyntaxError as e:
                io.err(f"{SH}: syntax error: {e}\n")
                return 1
            return self.run_list(items, io)
        except ShellExit as e:
            if self.interactive:
                raise
            return e.code & 0xFF

    def run_list(self, items, io):
        status = 0
        for connector, pipeline in items:
            if (connector == "&&" and status != 0) or (connector == "||" and status == 0):
                continue
            status = self.run_pipeline(pipeline, io)
            self.status = status
        return status

    def run_pipeline(self, pipeline, io):
        stdin = io.stdin
        status = 0
        for n, cmd in enumerate(pipeline):
            last = n == len(pipeline) - 1
            out = io.stdout if last else Buffer()
            try:
                status = self.run_simple(cmd, Io(stdin, out, io.stderr))
            except ShellExit:
                if last and len(pipeline) == 1:
                    raise
                status = 0
            if not last:
                stdin = BytesInput(out.value())
        return status

    def run_simple(self, cmd, io):
        io = Io(io.stdin, io.stdout, io.stderr)
        files = []
        for op, target in cmd.redirs:
            fd = int(op[0]) if op[0].isdigit() else (0 if op.lstrip("0123456789")[0] == "<" else 1)
            kind = op.lstrip("0123456789")
            if kind in (">&", "<&"):
                if target not in ("0", "1", "2"):
                    io.err(f"{SH}: {target}: bad file descriptor\n")
                    return 1
                source = {"0": io.stdin, "1": io.stdout, "2": io.stderr}[target]
                if fd == 1:
                    io.stdout = source
                elif fd == 2:
                    io.stderr = source
                continue
            if kind == "<" and target == "/dev/null":
                io.stdin = BytesInput()
                continue
            if kind == "<":
                try:
                    io.stdin = BytesInput(bytes(self.state.vfs.read(normalize(target, self.cwd))))
                except FsError as e:
                    io.err(f"{SH}: can't open '{target}': {e}\n")
                    return 1
                continue
            if target == "/dev/null":
                sink = Null()
            else:
                path = normalize(target, self.cwd)
                node = self.state.vfs.get(posixpath.dirname(path))
                if node is None or not node.is_dir or (self.state.vfs.get(path) or _NOT_DIR).is_dir:
                    reason = "Is a directory" if node is not None and node.is_dir else \
                        "No such file or directory"
                    io.err(f"{SH}: can't create {target}: {reason}\n")
                    return 1
                sink = FileOutput(path, kind == ">>")
                files.append(sink)
            if fd == 2:
                io.stderr = sink
            else:
                io.stdout = sink
        try:
            if cmd.words:
                status = self.run_words(self.expand(cmd.words), io)
            else:
                status = 0
        finally:
            for f in files:
                try:
                    self.state.vfs.write(f.path, f.value(), append=f.append)
                except FsError as e:
                    io.err(f"{SH}: can't create {f.path}: {e}\n")
        return status

    def expand(self, words):
        """$? and the shell's own variables ($NAME, ${NAME}; a name never
        assigned stays as it is written), then globs in unquoted words,
        against the device's file system."""
        out = []
        for w in words:
            if "$" in w.text:
                w = Token(w.kind, _VARIABLE.sub(self.variable, w.text), w.quoted)
            if not w.quoted and any(c in w.text for c in "*?["):
                found = self.state.vfs.glob(w.text, self.cwd)
                if found:
                    out.extend(Token("word", p, True) for p in found)
                    continue
            out.append(w)
        return out

    def variable(self, m):
        name = m.group(1) or m.group(2)
        if name == "?":
            return str(self.status)
        return self.variables.get(name, m.group(0))

    def run_words(self, words, io):
        rule, m = self.state.find_rule(words)
        if rule is not None:
            return self.run_rule(rule, m, io)
        argv = [w.text for w in words]
        assignment = _ASSIGNMENT.fullmatch(argv[0])
        if assignment and len(argv) == 1:
            self.variables[assignment.group(1)] = assignment.group(2)
            return 0
        builtin = BUILTINS.get(argv[0])
        if builtin is None:
            io.err(f"{SH}: {argv[0]}: inaccessible or not found\n")
            return 127
        return builtin(self, argv, io)

    def run_rule(self, rule, m, io):
        self.sleep(rule.delay)
        if rule.repeat:
            from .device import StreamClosed  # device imports this module first
            # A reply without end: the same output until the host goes away.
            data = rule.output("stdout", m, self.state)
            try:
                while data and not self.cancelled.is_set():
                    io.out(data)
            except StreamClosed:
                pass
            raise Cancelled()
        io.out(rule.output("stdout", m, self.state))
        io.err(rule.output("stderr", m, self.state))
        if rule.cut:
            raise CutShort(rule.cut, rule.gone_for)
        if self.state.apply_effects(rule.effects, m):
            self.disconnect = True
        if rule.action:
            ACTIONS[rule.action](self, m, io)
        return rule.exit

    def sleep(self, seconds):
        if seconds > 0 and self.cancelled.wait(seconds):
            raise Cancelled()
        if self.cancelled.is_set():
            raise Cancelled()

    def path(self, p):
        return normalize(p, self.cwd)


_NOT_DIR = type("NotDir", (), {"is_dir": False})()
_ANSWER_END = re.compile(r"\( eval '((?:[^']|'\\'')*)' \); "
                         r"(s=\$\?; printf '[^']*' \"\$s\"; exit \"\$s\")", re.S)
_VARIABLE = re.compile(r"\$(?:\{([A-Za-z_][A-Za-z0-9_]*)\}|(\?|[A-Za-z_][A-Za-z0-9_]*))")
_ASSIGNMENT = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)=(.*)", re.S)

# ---------------------------------------------------------------- scripts and actions

# Whole command lines in a shell form the simulator does not parse (command
# substitution, if/then/fi): (compiled regex, handler(shell, match, io)).
SCRIPTS = []
# Device behaviour a scenario rule can trigger with "action": name -> handler(shell, match, io).
ACTIONS = {}


def script(regex):
    def register(fn):
        SCRIPTS.append((re.compile(regex), fn))
        return fn
    return register


def action(name):
    def register(fn):
        ACTIONS[name] = fn
        return fn
    return register


def find_script(line):
    for regex, fn in SCRIPTS:
        m = regex.fullmatch(line)
        if m:
            return fn, m
    return None, None

# ---------------------------------------------------------------- built-in tools

BUILTINS = {}


def builtin(*names):
    def register(fn):
        for n in names:
            BUILTINS[n] = fn
        return fn
    return register


def _split_flags(args, with_value=()):
    """Short options (clustered) before operands; returns (flags dict, operands)."""
    flags, rest = {}, []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--":
            rest.extend(args[i + 1:])
            break
        if a.startswith("-") and len(a) > 1 and not rest:
            j = 1
            while j < len(a):
                c = a[j]
                if c in with_value:
                    value = a[j + 1:] or (args[i + 1] if i + 1 < len(args) else "")
                    if not a[j + 1:]:
                        i += 1
                    flags[c] = value
                    break
                flags[c] = True
                j += 1
        else:
            rest.append(a)
        i += 1
    return flags, rest


@builtin("true", ":")
def _true(sh, argv, io):
    return 0


@builtin("false")
def _false(sh, argv, io):
    return 1


@builtin("exit")
def _exit(sh, argv, io):
    try:
        code = int(argv[1]) if len(argv) > 1 else 0
    except ValueError:
        io.err(f"{SH}: exit: {argv[1]}: bad number\n")
        code = 2
    raise ShellExit(code)


@builtin("export", "unset")
def _export(sh, argv, io):
    return 0


@builtin("exec")
def _exec(sh, argv, io):
    if len(argv) == 1:
        return 0
    raise ShellExit(sh.run_words([Token("word", a, True) for a in argv[1:]], io))


@builtin("cd")
def _cd(sh, argv, io):
    target = sh.path(argv[1] if len(argv) > 1 else "/")
    node = sh.state.vfs.get(target)
    if node is None or not node.is_dir:
        io.err(f"{SH}: cd: {target}: No such file or directory\n")
        return 2
    sh.cwd = target
    return 0


@builtin("test", "[")
def _test(sh, argv, io):
    """A path's test: -e, -f, -d (links followed) and their negation with !."""
    args = argv[1:]
    if argv[0] == "[":
        if not args or args[-1] != "]":
            io.err(f"{SH}: [: missing ]\n")
            return 2
        args = args[:-1]
    negate = bool(args) and args[0] == "!"
    if negate:
        args = args[1:]
    if len(args) != 2 or args[0] not in ("-e", "-f", "-d"):
        io.err(f"{SH}: test: {' '.join(args)}: unknown operand\n")
        return 2
    node = sh.state.vfs.get(sh.path(args[1]))
    ok = node is not None and (args[0] == "-e" or node.is_dir == (args[0] == "-d"))
    return 0 if ok != negate else 1


@builtin("sleep")
def _sleep(sh, argv, io):
    try:
        sh.sleep(float(argv[1]) if len(argv) > 1 else 0)
    except ValueError:
        io.err(f"sleep: invalid number '{argv[1]}'\n")
        return 1
    return 0


@builtin("echo")
def _echo(sh, argv, io):
    args = argv[1:]
    newline = True
    while args and args[0] in ("-n", "-e", "-E", "-ne", "-en"):
        if "n" in args[0]:
            newline = False
        args = args[1:]
    io.out(" ".join(args) + ("\n" if newline else ""))
    return 0


_PRINTF_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", "a": "\a", "e": "\x1b", "0": "\0"}


@builtin("printf")
def _printf(sh, argv, io):
    """The format's escapes (\\n, \\t, …) and its %s, %d and %%, the format
    used again while arguments are left, as toybox's printf does."""
    if len(argv) < 2:
        io.err("printf: Need 1 argument\n")
        return 1
    fmt, args = argv[1], argv[2:]
    out = []
    while True:
        i, used = 0, 0
        while i < len(fmt):
            c = fmt[i]
            if c == "\\" and i + 1 < len(fmt):
                out.append(_PRINTF_ESCAPES.get(fmt[i + 1], "\\" + fmt[i + 1]))
                i += 2
            elif c == "%" and i + 1 < len(fmt):
                kind = fmt[i + 1]
                if kind == "%":
                    out.append("%")
                else:
                    value = args[used] if used < len(args) else ""
                    used += 1
                    if kind == "d":
                        value = str(int(value or "0"))
                    out.append(value)
                i += 2
            else:
                out.append(c)
                i += 1
        args = args[used:]
        if not args or used == 0:
            break
    io.out("".join(out))
    return 0


@builtin("id")
def _id(sh, argv, io):
    if sh.as_root:
        io.out("uid=0(root) gid=0(root) groups=0(root) context=u:r:su:s0\n")
    else:
        io.out("uid=2000(shell) gid=2000(shell) groups=2000(shell),1004(input),1007(log),"
               "1011(adb),1015(sdcard_rw),1028(sdcard_r),3001(net_bt_admin),3002(net_bt),"
               "3003(inet),3006(net_bw_stats),3009(readproc),3011(uhid) "
               "context=u:r:shell:s0\n")
    return 0


@builtin("whoami")
def _whoami(sh, argv, io):
    io.out("root\n" if sh.as_root else "shell\n")
    return 0


@builtin("su")
def _su(sh, argv, io):
    if not sh.state.scenario.get("root", {}).get("su", False):
        io.err(f"{SH}: su: inaccessible or not found\n")
        return 127
    args = argv[1:]
    if args and args[0] == "-c" and len(args) > 1:
        line = args[1]
    else:
        while args and (args[0].isdigit() or args[0] in ("root", "shell")):
            args = args[1:]
        line = " ".join(args)
    was_root, sh.as_root = sh.as_root, True
    try:
        return sh.run(line, io) if line else 0
    finally:
        sh.as_root = was_root


@builtin("start", "stop")
def _start_stop(sh, argv, io):
    if not sh.as_root:
        io.err(f"{argv[0]}: must be root\n")
        return 1
    if "adbd" in argv[1:]:
        with sh.state.lock:
            sh.state.is_root = sh.state.properties.get("service.adb.root") == "1"
        sh.disconnect = True
    return 0


# -- text tools

def _inputs(sh, files, io, name):
    """Contents of the named files, or standard input; reports missing files."""
    if not files:
        yield io.stdin.read_all()
        return
    for f in files:
        try:
            yield bytes(sh.state.vfs.read(sh.path(f)))
        except FsError as e:
            io.err(f"{name}: {f}: {e}\n")


@builtin("cat")
def _cat(sh, argv, io):
    files = [a for a in argv[1:] if a != "-"]
    if not files:
        for chunk in io.stdin.chunks():
            io.out(chunk)
        return 0
    status = 0
    for f in files:
        try:
            io.out(bytes(sh.state.vfs.read(sh.path(f))))
        except FsError as e:
            io.err(f"cat: {f}: {e}\n")
            status = 1
    return status


def _bre_to_python(pattern):
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern) and pattern[i + 1] in "|+?(){}":
            out.append(pattern[i + 1])
            i += 2
            continue
        if c == "\\" and i + 1 < len(pattern):
            out.append(pattern[i:i + 2])
            i += 2
            continue
        out.append("\\" + c if c in "|+?(){}" else c)
        i += 1
    return "".join(out)


@builtin("grep")
def _grep(sh, argv, io):
    flags, rest = _split_flags(argv[1:], with_value="e")
    if "e" in flags:
        pattern = flags["e"]
    elif rest:
        pattern, rest = rest[0], rest[1:]
    else:
        io.err("usage: grep [-EFivcq] PATTERN [FILE...]\n")
        return 2
    if flags.get("F"):
        regex = re.escape(pattern)
    elif flags.get("E"):
        regex = pattern
    else:
        regex = _bre_to_python(pattern)
    try:
        compiled = re.compile(regex, re.IGNORECASE if flags.get("i") else 0)
    except re.error as e:
        io.err(f"grep: bad regex '{pattern}': {e}\n")
        return 2
    count = 0
    for data in _inputs(sh, rest, io, "grep"):
        for line in _text(data).splitlines(keepends=True):
            hit = compiled.search(line.rstrip("\n")) is not None
            if hit != bool(flags.get("v")):
                count += 1
                if not flags.get("c") and not flags.get("q"):
                    io.out(line if line.endswith("\n") else line + "\n")
    if flags.get("c"):
        io.out(f"{count}\n")
    return 0 if count else 1


def _count_option(argv, name):
    """-n N, -N or -n +N for head and tail; returns (count, from_start, files)."""
    count, from_start, files = 10, False, []
    args = argv[1:]
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-n" and i + 1 < len(args):
            a = "-n" + args[i + 1]
            i += 1
        if a.startswith("-n"):
            a = a[2:]
            from_start = a.startswith("+")
            count = int(a.lstrip("+"))
        elif re.fullmatch(r"-\d+", a):
            count = int(a[1:])
        else:
            files.append(a)
        i += 1
    return count, from_start, files


@builtin("head")
def _head(sh, argv, io):
    count, _, files = _count_option(argv, "head")
    for data in _inputs(sh, files, io, "head"):
        io.out("".join(_text(data).splitlines(keepends=True)[:count]))
    return 0


@builtin("tail")
def _tail(sh, argv, io):
    count, from_start, files = _count_option(argv, "tail")
    for data in _inputs(sh, files, io, "tail"):
        lines = _text(data).splitlines(keepends=True)
        io.out("".join(lines[count - 1:] if from_start else lines[-count:] if count else []))
    return 0


@builtin("wc")
def _wc(sh, argv, io):
    flags, files = _split_flags(argv[1:])
    data = b"".join(_inputs(sh, files, io, "wc"))
    lines = data.count(b"\n")
    if flags.get("l"):
        io.out(f"{lines}\n")
    elif flags.get("c"):
        io.out(f"{len(data)}\n")
    else:
        io.out(f"{lines} {len(data.split())} {len(data)}\n")
    return 0


# -- file system

def _perm_text(node):
    if node.target is not None:
        return "lrwxrwxrwx"
    bits = "rwxrwxrwx"
    perm = "".join(b if node.perm & (1 << (8 - i)) else "-" for i, b in enumerate(bits))
    return ("d" if node.is_dir else "-") + perm


def _date(ts, seconds=False):
    return time.strftime("%Y-%m-%d %H:%M:%S" if seconds else "%Y-%m-%d %H:%M", time.localtime(ts))


_LS_ESCAPES = {"\\": "\\\\", " ": "\\ ", "\a": "\\a", "\b": "\\b", "\x1b": "\\e",
               "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\v": "\\v"}


def _ls_escaped(name):
    """A name as toybox `ls -b` writes it: a blank and a backslash behind a
    backslash, the controls with a letter as C writes them, every other
    control character and every byte that is no UTF-8 as three octal digits a
    byte. What else a name holds is written as it is."""
    out = []
    for ch in name:
        if ch in _LS_ESCAPES:
            out.append(_LS_ESCAPES[ch])
        elif "\udc80" <= ch <= "\udcff":
            out.append(f"\\{ord(ch) - 0xdc00:03o}")
        elif unicodedata.category(ch) == "Cc":
            out.append("".join(f"\\{b:03o}" for b in ch.encode()))
        else:
            out.append(ch)
    return "".join(out)


def _long_line(node, name, escape=lambda name: name):
    owner = "root" if node.is_dir or node.target is not None else "u0_a100"
    target = "" if node.target is None else " -> " + escape(node.target)
    return (f"{_perm_text(node)} {2 if node.is_dir else 1} {owner} {owner} "
            f"{node.size:>8} {_date(node.mtime)} {escape(name)}{target}\n")


@builtin("ls")
def _ls(sh, argv, io):
    flags, paths = _split_flags(argv[1:])
    vfs = sh.state.vfs
    status = 0
    listed_dirs = []
    files = []
    for p in paths or ["."]:
        node = vfs.get(sh.path(p))
        if node is None:
            io.err(f"ls: {p}: No such file or directory\n")
            status = 1
        elif node.is_dir and not flags.get("d"):
            listed_dirs.append(p)
        else:
            files.append((p, node))

    def order(entries):
        if flags.get("t"):
            return sorted(entries, key=lambda e: (-e[1].mtime, e[0]))
        return sorted(entries, key=lambda e: e[0])

    escape = _ls_escaped if flags.get("b") else (lambda name: name)

    def show(entries):
        for name, node in order(entries):
            io.out(_long_line(node, name, escape) if flags.get("l") else escape(name) + "\n")

    show(files)
    for n, d in enumerate(listed_dirs):
        if len(paths) > 1:
            io.out(("\n" if n or files else "") + f"{escape(d)}:\n")
        base = sh.path(d)
        names = vfs.listdir(base)
        if not flags.get("a"):
            names = [x for x in names if not x.startswith(".")]
        # A link inside is listed as the link, as lstat sees it.
        entries = [(x, vfs.get(posixpath.join(base, x), follow=False)) for x in names]
        if flags.get("a"):
            # toybox lists the directory itself and its parent with -a.
            entries = [(".", vfs.get(base)), ("..", vfs.get(posixpath.dirname(base)))] + entries
        if flags.get("l"):
            io.out(f"total {sum((e[1].size + 1023) // 1024 for e in entries)}\n")
        show(entries)
    return status


_STAT_TYPES = {True: "directory", False: "regular file"}


def _stat_format(fmt, node, name):
    def field(c):
        return {
            "a": f"{node.perm:o}",
            "A": _perm_text(node),
            "s": str(node.size),
            "Y": str(node.mtime), "X": str(node.mtime), "Z": str(node.mtime),
            "y": _date(node.mtime, True), "x": _date(node.mtime, True), "z": _date(node.mtime, True),
            "n": name, "N": f"'{name}'",
            "F": "regular empty file" if not node.is_dir and not node.size else _STAT_TYPES[node.is_dir],
            "f": f"{node.mode:x}",
            "u": "0" if node.is_dir else "10100", "g": "0" if node.is_dir else "10100",
            "U": "root" if node.is_dir else "u0_a100", "G": "root" if node.is_dir else "u0_a100",
            "b": str((node.size + 511) // 512), "B": "512", "h": "2" if node.is_dir else "1",
            "%": "%",
        }.get(c, "?")
    return re.sub(r"%(.)", lambda m: field(m.group(1)), fmt)


@builtin("stat")
def _stat(sh, argv, io):
    flags, paths = _split_flags(argv[1:], with_value="c")
    if not paths:
        io.err("stat: Needs 1 argument\n")
        return 1
    status = 0
    for p in paths:
        node = sh.state.vfs.get(sh.path(p))
        if node is None:
            io.err(f"stat: '{p}': No such file or directory\n")
            status = 1
            continue
        if "c" in flags:
            io.out(_stat_format(flags["c"], node, p) + "\n")
        else:
            io.out(_stat_format(
                "  File: `%n'\n  Size: %s\t Blocks: %b\t IO Blocks: 512\t%F\n"
                "Access: (%a/%A)\tUid: (%u/%U)\tGid: (%g/%G)\n"
                "Access: %x\nModify: %y\nChange: %z\n", node, p))
    return status


def _each_path(paths, io, message, action):
    """Runs action on every path; a file system error is reported and makes the status 1."""
    status = 0
    for p in paths:
        try:
            action(p)
        except FsError as e:
            io.err(message.format(path=p, reason=e))
            status = 1
    return status


@builtin("rm")
def _rm(sh, argv, io):
    flags, paths = _split_flags(argv[1:])
    recursive = flags.get("r") or flags.get("R")

    def remove(p):
        if not (flags.get("f") and sh.state.vfs.get(sh.path(p)) is None):
            sh.state.vfs.remove(sh.path(p), recursive=recursive)
    return _each_path(paths, io, "rm: {path}: {reason}\n", remove)


@builtin("mkdir")
def _mkdir(sh, argv, io):
    flags, paths = _split_flags(argv[1:], with_value="m")
    perm = int(flags["m"], 8) if "m" in flags else None
    return _each_path(paths, io, "mkdir: '{path}': {reason}\n", lambda p: sh.state.vfs.mkdir(
        sh.path(p), parents=bool(flags.get("p")), perm=perm))


@builtin("touch")
def _touch(sh, argv, io):
    def touch(p):
        node = sh.state.vfs.get(sh.path(p))
        if node is None:
            sh.state.vfs.write(sh.path(p), b"")
        else:
            node.mtime = int(time.time())
    return _each_path(argv[1:], io, "touch: '{path}': {reason}\n", touch)


@builtin("screencap")
def _screencap(sh, argv, io):
    flags, rest = _split_flags(argv[1:], with_value="d")
    as_png = bool(flags.get("p")) or (rest and rest[0].endswith(".png"))
    data = image.png() if as_png else image.screencap_raw()
    if not rest:
        io.out(data)
        return 0
    try:
        sh.state.vfs.write(sh.path(rest[0]), data)
    except FsError as e:
        io.err(f"Error opening file: {rest[0]} ({e})\n")
        return 1
    return 0


# -- properties and settings

@builtin("getprop")
def _getprop(sh, argv, io):
    props = sh.state.properties
    with sh.state.lock:
        if len(argv) == 1:
            io.out("".join(f"[{k}]: [{v}]\n" for k, v in sorted(props.items())))
        else:
            io.out(props.get(argv[1], argv[2] if len(argv) > 2 else "") + "\n")
    return 0


@builtin("pidof")
def _pidof(sh, argv, io):
    """The process ids of the named running apps on one line; exit 1 when none runs."""
    running = activities.manager(sh.state).running
    pids = [str(running[name]) for name in argv[1:] if name in running]
    if pids:
        io.out(" ".join(pids) + "\n")
    return 0 if pids else 1


@builtin("setprop")
def _setprop(sh, argv, io):
    if len(argv) != 3:
        io.err("usage: setprop NAME VALUE\n\nSets an Android system property.\n")
        return 1
    name, value = argv[1], argv[2]
    with sh.state.lock:
        if name.startswith("ro.") and name in sh.state.properties:
            io.err(f"setprop: failed to set property '{name}' to '{value}'\n")
            return 1
        sh.state.properties[name] = value
    return 0


@builtin("settings")
def _settings(sh, argv, io):
    args = argv[1:]
    if len(args) >= 2 and args[0] == "--user":
        args = args[2:]
    if not args:
        io.err("usage:  settings [--user <USER_ID> | current] get namespace key\n")
        return 1
    verb, rest = args[0], args[1:]
    if not rest or rest[0] not in ("global", "system", "secure"):
        io.err(f"Invalid namespace '{rest[0] if rest else ''}'\n" if verb in
               ("get", "put", "delete", "list") else f"Invalid command: {verb}\n")
        return 1
    with sh.state.lock:
        table = sh.state.settings.setdefault(rest[0], {})
        if verb == "get" and len(rest) == 2:
            io.out(table.get(rest[1], "null") + "\n")
        elif verb == "put" and len(rest) >= 3:
            table[rest[1]] = rest[2]
        elif verb == "delete" and len(rest) == 2:
            io.out(f"Deleted {1 if table.pop(rest[1], None) is not None else 0} rows\n")
        elif verb == "list" and len(rest) == 1:
            io.out("".join(f"{k}={v}\n" for k, v in sorted(table.items())))
        else:
            io.err(f"Invalid arguments for settings {verb}\n")
            return 1
    return 0


# -- packages

def _apk_path(pkg):
    return pkg.get("path") or (f"/system/app/{pkg['name']}/{pkg['name']}.apk" if pkg.get("system")
                               else f"/data/app/{pkg['name']}-1/base.apk")


@builtin("pm")
def _pm(sh, argv, io):
    args = argv[1:]
    state = sh.state
    if args[:2] == ["list", "packages"]:
        flags, rest = _split_flags(args[2:], with_value="")
        with state.lock:
            pkgs = list(state.packages.values())
        for p in pkgs:
            if flags.get("3") and p.get("system") or flags.get("s") and not p.get("system"):
                continue
            if rest and rest[0] not in p["name"]:
                continue
            io.out(f"package:{_apk_path(p)}={p['name']}\n" if flags.get("f")
                   else f"package:{p['name']}\n")
        return 0
    if args[:1] == ["path"] and len(args) == 2:
        pkg = state.packages.get(args[1])
        if pkg is None:
            return 1
        base = posixpath.dirname(_apk_path(pkg))
        io.out(f"package:{_apk_path(pkg)}\n" +
               "".join(f"package:{base}/{split}.apk\n" for split in pkg.get("splits", [])))
        return 0
    if args[:1] == ["install"]:
        files = [a for a in args[1:] if not a.startswith("-")]
        if not files:
            io.err("Error: must either specify a package size or an APK file\n")
            return 1
        path = sh.path(files[-1])
        node = state.vfs.get(path)
        if node is None or node.is_dir:
            io.err(f"Error: Unable to open file: {files[-1]}\n"
                   "Consider using a file under /data/local/tmp/\n")
            return 1
        name = posixpath.basename(path)
        package = {"name": name[:-4] if name.endswith(".apk") else name,
                   "version_name": "1.0", "version_code": 1}
        package.update(_apk_manifest(bytes(node.data)))
        flags = {a for a in args[1:] if a.startswith("-")}
        with state.lock:
            old = state.packages.get(package["name"])
            failure = _install_failure(package, old, flags)
            if failure:
                io.out(f"Failure [{failure}]\n")
                return 1
            if old is not None:
                activities.manager(state).stop(package["name"])
            package.update({"system": False, "installed_at": int(time.time())})
            state.packages[package["name"]] = package
        io.out("Success\n")
        return 0
    if args[:1] == ["uninstall"]:
        names = [a for a in args[1:] if not a.startswith("-")]
        with state.lock:
            removed = bool(names) and state.packages.pop(names[-1], None) is not None
            if removed:
                activities.manager(state).stop(names[-1])
        io.out("Success\n" if removed else "Failure [DELETE_FAILED_INTERNAL_ERROR]\n")
        return 0 if removed else 1
    if args[:1] == ["clear"] and len(args) == 2:
        # Clearing an app's data stops it first.
        with state.lock:
            known = args[1] in state.packages
            if known:
                activities.manager(state).stop(args[1])
        if known:
            io.out("Success\n")
            return 0
        io.err("Failed\n")
        return 1
    io.err("usage: pm path [--user USER_ID] PACKAGE\n"
           "       pm install [-lrtsfdg] [-i PACKAGE] [--user USER_ID] [PATH]\n"
           "       pm uninstall [-k] [--user USER_ID] PACKAGE\n"
           "       pm clear [--user USER_ID] PACKAGE\n"
           "       pm list packages [-f] [-d] [-e] [-s] [-3] [-i] [-u] [FILTER]\n")
    return 1


def _apk_manifest(data):
    """What the simulator reads from an APK: a JSON object standing in for its
    manifest ("package", "version_code", "version_name", "test_only",
    "activities", "launch_ms", "crash"); any other content is an app named
    after its file."""
    try:
        manifest = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return {}
    if not isinstance(manifest, dict):
        return {}
    out = {k: v for k, v in manifest.items() if k != "package"}
    if isinstance(manifest.get("package"), str):
        out["name"] = manifest["package"]
    return out


def _install_failure(package, old, flags):
    """The package manager's refusal of an install, as its status text."""
    if package.get("test_only") and "-t" not in flags:
        return "INSTALL_FAILED_TEST_ONLY: installPackageLI"
    if old is not None and "-d" not in flags and \
            int(package.get("version_code", 1)) < int(old.get("version_code", 1)):
        return (f"INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code "
                f"{package.get('version_code', 1)} is older than current {old.get('version_code', 1)}")
    return None


@builtin("cmd")
def _cmd(sh, argv, io):
    """Service commands; `pm` is a front for `cmd package`, so they answer alike."""
    if len(argv) < 2:
        io.err("cmd: No service specified; use -l to list all running services. "
               "Use -w to start and wait for a service.\n")
        return 20
    if argv[1] == "package":
        return _pm(sh, ["pm"] + argv[2:], io)
    io.err(f"cmd: Can't find service: {argv[1]}\n")
    return 20


def _dumpsys_package(pkg):
    installed = _date(pkg.get("installed_at", 1700000000), True)
    flags = "[ SYSTEM HAS_CODE ALLOW_CLEAR_USER_DATA ]" if pkg.get("system") else \
        "[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]"
    name = pkg["name"]
    return (
        "Packages:\n"
        f"  Package [{name}] (4f6a2c1):\n"
        f"    userId={pkg.get('uid', 10100)}\n"
        f"    pkg=Package{{9d1e0b3 {name}}}\n"
        f"    codePath={posixpath.dirname(_apk_path(pkg))}\n"
        f"    resourcePath={posixpath.dirname(_apk_path(pkg))}\n"
        f"    versionCode={pkg.get('version_code', 1)} minSdk=29 targetSdk=32\n"
        f"    versionName={pkg.get('version_name', '1.0')}\n"
        f"    dataDir=/data/user/0/{name}\n"
        f"    pkgFlags={flags}\n"
        f"    firstInstallTime={installed}\n"
        f"    lastUpdateTime={installed}\n")


builtin("am")(activities.am_command)
builtin("monkey")(activities.monkey_command)


@builtin("dumpsys")
def _dumpsys(sh, argv, io):
    dump = activities.dumpsys(sh.state, argv[1]) if len(argv) >= 2 else None
    if dump is not None:
        io.out(dump)
        return 0
    if len(argv) >= 3 and argv[1] == "package":
        pkg = sh.state.packages.get(argv[2])
        if pkg is None:
            io.out(f"Unable to find package: {argv[2]}\n")
        else:
            io.out(_dumpsys_package(pkg))
        return 0
    if len(argv) >= 2:
        io.err(f"Can't find service: {argv[1]}\n")
        return 0
    return 0


# -- logcat

_LOG_LINE = re.compile(
    r"^(?P<time>\S+\s+\S+)\s+(?P<pid>\d+)\s+(?P<tid>\d+)\s+(?P<prio>[VDIWEFS])\s+"
    r"(?P<tag>.*?)\s*:\s?(?P<msg>.*)$")
_PRIORITIES = "VDIWEFS"
# Line layouts of logcat's -v formats, as the device's liblog prints them.
_FORMATS = {
    "brief": "{prio}/{tag:<8}({pid:>5}): {msg}",
    "process": "{prio}({pid:>5}) {msg}  ({tag})",
    "tag": "{prio}/{tag:<8}: {msg}",
    "thread": "{prio}({pid:>5}:{tid:>5}) {msg}",
    "raw": "{msg}",
    "time": "{time} {prio}/{tag:<8}({pid:>5}): {msg}",
    "threadtime": "{time} {pid:>5} {tid:>5} {prio} {tag:<8}: {msg}",
    "long": "[ {time} {pid:>5}:{tid:>5} {prio}/{tag:<8} ]\n{msg}\n",
}


def _log_filter(specs):
    rules = {}
    for spec in specs:
        tag, _, prio = spec.partition(":")
        rules[tag] = (prio or "V").upper()[0]

    def keep(line):
        m = _LOG_LINE.match(line)
        if not m:
            return not rules or rules.get("*", "V") != "S"
        level = rules.get(m["tag"], rules.get("*", "V"))
        return level != "S" and _PRIORITIES.index(m["prio"]) >= _PRIORITIES.index(level)
    return keep


def _log_format(line, fmt):
    m = _LOG_LINE.match(line)
    if not m or fmt not in _FORMATS:
        return line
    fields = m.groupdict()
    fields["pid"], fields["tid"] = int(fields["pid"]), int(fields["tid"])
    return _FORMATS[fmt].format(**fields)


@builtin("logcat")
def _logcat(sh, argv, io):
    flags, specs = {}, []
    args = argv[1:]
    valued = {"-t", "-T", "-v", "-b", "--pid", "-e", "--regex", "-g", "-m", "-f"}
    i = 0
    while i < len(args):
        a = args[i]
        if a in valued and i + 1 < len(args):
            flags.setdefault(a, []).append(args[i + 1])
            i += 2
            continue
        if a.startswith("--pid="):
            flags.setdefault("--pid", []).append(a[6:])
        elif a.startswith("-"):
            flags[a] = True
        else:
            specs.append(a)
        i += 1
    state = sh.state
    activities.manager(state)  # what apps logged meanwhile
    if flags.get("-c"):
        with state.lock:
            state.logcat.clear()
        return 0
    keep = _log_filter(specs)
    formats = [v for v in flags.get("-v", []) if v in _FORMATS]
    fmt = formats[-1] if formats else "threadtime"
    patterns = [re.compile(flags[k][-1]) for k in ("-e", "--regex") if k in flags]
    pid = flags["--pid"][-1] if "--pid" in flags else None

    def shown(lines):
        out = []
        for ln in lines:
            m = _LOG_LINE.match(ln)
            if not keep(ln) or (pid is not None and (m["pid"] if m else None) != pid):
                continue
            if any(not p.search(ln) for p in patterns):
                continue
            out.append(ln)
        return out

    with state.lock:
        lines = shown(state.logcat)
        seen = len(state.logcat)
    # -t N: the last N lines, then the end; -T N: the last N, then new ones.
    for last in ("-t", "-T"):
        if last in flags:
            n = int(flags[last][-1]) if flags[last][-1].isdigit() else 0
            lines = lines[-n:] if n else lines
    io.out("".join(_log_format(ln, fmt) + "\n" for ln in lines))
    if flags.get("-d") or "-t" in flags:
        return 0
    # Without -d logcat follows the log, showing lines as they are written,
    # until the reader goes away.
    while not sh.cancelled.wait(0.1):
        with state.lock:
            if len(state.logcat) < seen:  # cleared meanwhile
                seen = 0
            fresh = shown(state.logcat[seen:])
            seen = len(state.logcat)
        if fresh:
            io.out("".join(_log_format(ln, fmt) + "\n" for ln in fresh))
    raise Cancelled()


@builtin("log")
def _log(sh, argv, io):
    """Android's log tool: writes one message to the main log."""
    flags, words = _split_flags(argv[1:], with_value="pt")
    prio = str(flags.get("p", "i"))[:1].upper()
    if prio not in _PRIORITIES:
        io.err(f"log: invalid priority '{flags['p']}'\n")
        return 1
    now = time.time()
    stamp = time.strftime("%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now % 1 * 1000):03d}"
    tag = flags.get("t", "log") or "log"
    with sh.state.lock:
        sh.state.logcat.append(f"{stamp}  6000  6000 {prio} {tag:<8}: {' '.join(words)}")
    return 0


# The capture service, perfetto and the other capture tools register themselves.
from . import capture  # noqa: E402,F401
