"""The headset's capture tools: the Vexa Cam capture service (screenshots and
recordings), perfetto in the foreground and in the background, kill, which,
the GPU profiler switch, and the listing script that finds the newest
screenshot.

Scenario rules reach the service through "action" (see scenarios/default.json);
a scenario without those rules, or with a rule that answers first, has a
service that writes nothing.
"""

import posixpath
import re
import shlex
import struct
import threading
import time

from .shell import SH, Buffer, Io, action, builtin, script, BUILTINS
from .vfs import FsError

SCREENSHOT_DIR = "/sdcard/Brevak/Screenshots"
VIDEO_DIR = "/sdcard/Brevak/VideoShots"
FIRST_PERFETTO_PID = 21000


def jpeg():
    """An 8x8 mid-grey baseline JPEG: one block, DC difference 0, then end of block."""
    def segment(marker, payload):
        return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload

    one_code = bytes([1] + [0] * 15) + b"\x00"  # one Huffman code of length 1, symbol 0
    return (b"\xff\xd8"
            + segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + segment(0xDB, b"\x00" + bytes([1] * 64))
            + segment(0xC0, b"\x08\x00\x08\x00\x08\x01\x01\x11\x00")
            + segment(0xC4, b"\x00" + one_code)
            + segment(0xC4, b"\x10" + one_code)
            + segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
            + b"\x3f"
            + b"\xff\xd9")


class CaptureState:
    """What the capture tools remember on one headset."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sequence = 0
        self.recording = None       # the recording parameters while one runs
        self.params = {}
        self.next_pid = FIRST_PERFETTO_PID
        self.sessions = {}          # background perfetto: pid -> (output path, config)


def _capture(state):
    with state.lock:
        if not hasattr(state, "capture"):
            state.capture = CaptureState()
        return state.capture


def _new_file(sh, directory, prefix, ext, data):
    """A new file named after the time, newer than everything in the folder,
    so that `ls -t` lists it first even within the same second."""
    vfs = sh.state.vfs
    cap = _capture(sh.state)
    with cap.lock:
        cap.sequence += 1
        seq = cap.sequence
    vfs.mkdir(directory, parents=True)
    newest = max((vfs.get(posixpath.join(directory, n)).mtime for n in vfs.listdir(directory)),
                 default=0)
    stamp = time.strftime("%Y%m%d_%H%M%S", time.gmtime())
    path = f"{directory}/{prefix}_{stamp}_{seq}.{ext}"
    vfs.write(path, data, mtime=max(int(time.time()), newest + 1))
    return path


def _extras(text):
    """--ei NAME VALUE pairs of an am command line."""
    words = shlex.split(text or "")
    return {words[i + 1]: words[i + 2] for i in range(len(words) - 2) if words[i] == "--ei"}


# -- the capture service

@action("vexacam.screenshot")
def _screenshot(sh, m, io):
    _new_file(sh, SCREENSHOT_DIR, "vexacam", "jpg", jpeg())


@action("vexacam.recording_params")
def _recording_params(sh, m, io):
    cap = _capture(sh.state)
    line = m.group(1) if isinstance(m, re.Match) else ""
    with cap.lock:
        cap.params = _extras(line)


@action("vexacam.start_recording")
def _start_recording(sh, m, io):
    cap = _capture(sh.state)
    with cap.lock:
        cap.recording = dict(cap.params)


@action("vexacam.stop_recording")
def _stop_recording(sh, m, io):
    cap = _capture(sh.state)
    with cap.lock:
        params, cap.recording = cap.recording, None
    if params is None:
        return
    header = b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom"
    body = " ".join(f"{k}={v}" for k, v in sorted(params.items())).encode()
    _new_file(sh, VIDEO_DIR, "VID", "mp4", header + body)


# -- the screenshot listing script

@script(r'LATEST="\$\(ls -t (?P<glob>\S+) 2>/dev/null \| head -1\)"; '
        r'if \[ -n "\$LATEST" \]; then stat -c \'(?P<format>[^\']*)\' "\$LATEST"; fi')
def _newest_file_script(sh, m, io):
    out = Buffer()
    sh.run(f"ls -t {m['glob']} 2>/dev/null | head -1", Io(io.stdin, out, Buffer()))
    latest = out.value().decode("utf-8", "surrogateescape").strip()
    if not latest:
        return 0
    return sh.run(f"stat -c {shlex.quote(m['format'])} {shlex.quote(latest)}", io)


# -- tools

@builtin("which")
def _which(sh, argv, io):
    status = 0
    for name in argv[1:]:
        if name in BUILTINS:
            io.out(f"/system/bin/{name}\n")
        else:
            status = 1
    return status


@builtin("xqrgpuprofiler")
def _xqrgpuprofiler(sh, argv, io):
    if argv[1:] == ["-e"]:
        io.out("GPU profiling enabled\n")
        return 0
    io.err("usage: xqrgpuprofiler -e|-d\n")
    return 1


def _trace_bytes(config):
    return b"SIMULATED-PERFETTO-TRACE\n" + config


@builtin("perfetto")
def _perfetto(sh, argv, io):
    args, config_src, out, background = argv[1:], None, None, False
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-c", "--config", "-o", "--out") and i + 1 < len(args):
            if a in ("-c", "--config"):
                config_src = args[i + 1]
            else:
                out = args[i + 1]
            i += 2
            continue
        if a in ("-d", "--background"):
            background = True
        elif a != "--txt":
            io.err(f"perfetto: unknown option {a}\n")
            return 1
        i += 1
    if config_src is None or out is None:
        io.err("perfetto: a config (-c) and an output file (-o) are required\n")
        return 1
    if config_src == "-":
        config = io.stdin.read_all()
    else:
        try:
            config = bytes(sh.state.vfs.read(sh.path(config_src)))
        except FsError as e:
            io.err(f"Could not open {config_src}: {e}\n")
            return 1
    if b"buffers {" not in config:
        io.err("Failed to parse trace config\n")
        return 1
    out = sh.path(out)
    try:
        sh.state.vfs.write(out, b"")
    except FsError as e:
        io.err(f"Failed to open {out}: {e}\n")
        return 1
    if background:
        cap = _capture(sh.state)
        with cap.lock:
            pid = cap.next_pid
            cap.next_pid += 1
            cap.sessions[pid] = (out, config)
        io.out(f"{pid}\n")
        return 0
    duration = re.search(rb"^duration_ms: (\d+)$", config, re.MULTILINE)
    # Without a duration perfetto records until it is stopped: here, until
    # the stream goes away (sleep raises Cancelled then).
    sh.sleep(int(duration.group(1)) / 1000 if duration else 10 ** 9)
    sh.state.vfs.write(out, _trace_bytes(config))
    return 0


@builtin("kill")
def _kill(sh, argv, io):
    args = argv[1:]
    if args[:1] == ["-s"]:
        args = args[2:]
    elif args and args[0].startswith("-"):
        args = args[1:]
    if not args:
        io.err("kill: usage: kill [-s SIGNAL | -SIGNAL] PID...\n")
        return 1
    status = 0
    cap = _capture(sh.state)
    for word in args:
        with cap.lock:
            session = cap.sessions.pop(int(word), None) if word.isdigit() else None
        if session is None:
            io.err(f"{SH}: kill: {word}: No such process\n")
            status = 1
            continue
        out, config = session
        sh.state.vfs.write(out, _trace_bytes(config))
    return status
