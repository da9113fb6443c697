"""The services a headset offers on a stream: shell, exec, sync, framebuffer,
reboot, root, tcpip, usb and reverse.
"""

import fcntl
import os
import posixpath
import signal
import struct
import subprocess
import termios
import threading
import time

from . import image, terminal
from .shell import Cancelled, CutShort, Io, Shell, ShellExit
from .vfs import FsError, Zeros, normalize

# Shell protocol v2 packet ids.
ID_STDIN, ID_STDOUT, ID_STDERR, ID_EXIT, ID_CLOSE_STDIN, ID_WINDOW_SIZE = range(6)
SYNC_DATA_MAX = 64 * 1024
SYNC_PATH_MAX = 1024


def find(service):
    """The handler for a service string, or None when the headset has no such service."""
    for prefix, handler in (
            ("shell:", shell_service), ("shell,", shell_service), ("exec:", exec_service),
            ("sync:", sync_service), ("framebuffer:", framebuffer_service),
            ("reboot:", reboot_service), ("root:", root_service), ("unroot:", root_service),
            ("tcpip:", tcpip_service), ("usb:", usb_service), ("reverse:", reverse_service)):
        if service.startswith(prefix):
            return handler
    return None


def _restart_adbd(conn, stream, downtime=0.0):
    """adbd restarts: once the host has the reply, every connection drops."""
    stream.flush()
    conn.log("restart", downtime=downtime)
    conn.sim.drop_all(downtime)


# ---------------------------------------------------------------- shell and exec

class StdinPipe:
    """Standard input of a running command, fed from the stream."""

    def __init__(self):
        self.cond = threading.Condition()
        self.queue = []
        self.eof = False

    def feed(self, data):
        with self.cond:
            self.queue.append(bytes(data))
            self.cond.notify_all()

    def close(self):
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def next_chunk(self):
        with self.cond:
            while not self.queue and not self.eof:
                self.cond.wait()
            return self.queue.pop(0) if self.queue else b""

    def chunks_iter(self):
        while True:
            chunk = self.next_chunk()
            if not chunk:
                return
            yield chunk

    # The Input interface of shell.Io.
    def chunks(self):
        return self.chunks_iter()

    def read_all(self):
        return b"".join(self.chunks_iter())


class StreamOutput:
    def __init__(self, stream, packet_id, v2, pty, lock):
        self.stream = stream
        self.packet_id = packet_id
        self.v2 = v2
        self.pty = pty
        self.lock = lock
        # A slow link: each byte in a write of its own, this many seconds apart.
        self.trickle = stream.conn.state.shell_trickle

    def write(self, data):
        if not data:
            return
        if self.pty:
            data = bytes(data).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        if self.trickle:
            for i in range(len(data)):
                time.sleep(self.trickle)
                self._send(data[i:i + 1])
            return
        self._send(data)

    def _send(self, data):
        with self.lock:
            if not self.v2:
                self.stream.write(data)
                return
            step = self.stream.conn.max_payload - 5
            for off in range(0, len(data), step):
                part = data[off:off + step]
                self.stream.write(struct.pack("<BI", self.packet_id, len(part)) + bytes(part))


class LateTail:
    """A command's output whose last `count` bytes come `seconds` late, as a
    transport that holds a reply's last packet back: every byte goes on as
    soon as more come after it, and the last ones only once the command has
    ended and the time has passed."""

    def __init__(self, output, count, seconds):
        self.output = output
        self.count = count
        self.seconds = seconds
        self.held = b""
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.held += bytes(data)
            if len(self.held) > self.count:
                cut = len(self.held) - self.count
                self.output.write(self.held[:cut])
                self.held = self.held[cut:]

    def finish(self):
        with self.lock:
            held, self.held = self.held, b""
        if held:
            time.sleep(self.seconds)
            self.output.write(held)


class HeldBack:
    """Output whose latest piece is held back while `holding()` says so, to be
    written only by release(): an exit packet can then go before the line's
    last output packet."""

    def __init__(self, output, holding):
        self.output = output
        self.holding = holding
        self.held = b""

    def write(self, data):
        if not self.holding():
            self.output.write(data)
            return
        if self.held:
            self.output.write(self.held)
        self.held = bytes(data)

    def release(self):
        held, self.held = self.held, b""
        if held:
            self.output.write(held)


def _late(conn, output):
    late = conn.state.late_tail
    if not late:
        return output
    return LateTail(output, int(late.get("bytes", 0)), float(late.get("seconds", 0)))


def _finish(output):
    if isinstance(output, HeldBack):
        output = output.output
    if isinstance(output, LateTail):
        output.finish()


def _pump_stdin(stream, pipe, v2, cancelled, on_window=None):
    """Reads the host's side of the stream into the command's standard input;
    a window-size packet goes to `on_window` ("ROWSxCOLS,XPIXxYPIX")."""
    buf = b""
    while True:
        chunk = stream.read()
        if not chunk:
            pipe.close()
            cancelled.set()
            return
        if not v2:
            pipe.feed(chunk)
            continue
        buf += bytes(chunk)
        while len(buf) >= 5:
            packet_id, length = struct.unpack_from("<BI", buf, 0)
            if len(buf) < 5 + length:
                break
            payload, buf = buf[5:5 + length], buf[5 + length:]
            if packet_id == ID_STDIN:
                stream.conn.log("stdin", stream=stream.local_id,
                                data=payload.decode("utf-8", "surrogateescape"))
                pipe.feed(payload)
            elif packet_id == ID_CLOSE_STDIN:
                stream.conn.log("close_stdin", stream=stream.local_id)
                pipe.close()
            elif packet_id == ID_WINDOW_SIZE:
                text = payload.rstrip(b"\0").decode("ascii", "replace")
                stream.conn.log("window_size", stream=stream.local_id, size=text)
                if on_window is not None:
                    on_window(text)


# The process groups of the real shells still running, ended with the simulator.
_real_shells = set()
_real_shells_lock = threading.Lock()


def end_real_shells():
    with _real_shells_lock:
        groups = list(_real_shells)
    for group in groups:
        _kill_group(group)


def _kill_group(group):
    try:
        os.killpg(group, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class Window:
    """The window size of a command's terminal, as the host's window-size
    packets give it: applied to the pty once there is one, and to every
    later packet."""

    def __init__(self):
        self.lock = threading.Lock()
        self.size = None
        self.fd = None

    def set(self, text):
        try:
            rows_cols, _, pixels = text.partition(",")
            rows, cols = (int(v) for v in rows_cols.split("x"))
            xpix, ypix = (int(v) for v in pixels.split("x")) if pixels else (0, 0)
        except ValueError:
            return
        with self.lock:
            self.size = (rows, cols, xpix, ypix)
            if self.fd is not None:
                self._apply()

    def attach(self, fd):
        with self.lock:
            self.fd = fd
            if self.size is not None:
                self._apply()

    def detach(self):
        with self.lock:
            self.fd = None

    def _apply(self):
        try:
            fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", *self.size))
        except OSError:
            pass


def _take_terminal():
    # In the child, after its new session began: the pty is its terminal,
    # so that the line discipline's Ctrl-C reaches its foreground job.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def _run_real_shell(conn, stream, command, v2, pty, pipe, cancelled, stdout, stderr,
                    window=None, term=None):
    """The line run by a real shell (`real_shell`) behind pipes, as adbd runs
    it: its output goes on as the shell writes it, and the exchange ends, with
    the exit status, only when every writer of the pipes has gone (a job the
    line left running holds them). The stream closed by the host ends the
    shell and every job of it. Without a command the shell reads its
    commands from the stream. With a pty the shell runs on a pseudo-terminal
    of its own, whose size the host's window-size packets set, and both its
    outputs come as one."""
    argv = [conn.state.real_shell] + (["-c", command] if command else [])
    env = dict(os.environ)
    if term:
        env["TERM"] = term
    master = None
    if pty:
        master, slave = os.openpty()
        if not command:
            argv.append("-i")
        proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                cwd=conn.state.real_shell_dir(), start_new_session=True,
                                preexec_fn=_take_terminal, env=env)
        os.close(slave)
        window.attach(master)
        shared = True
    else:
        shared = stderr is stdout
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT if shared else subprocess.PIPE,
                                cwd=conn.state.real_shell_dir(), start_new_session=True, env=env)
    with _real_shells_lock:
        _real_shells.add(proc.pid)
    ended = threading.Event()

    def feed():
        try:
            for chunk in pipe.chunks():
                if master is not None:
                    os.write(master, chunk)
                else:
                    proc.stdin.write(chunk)
                    proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass
        finally:
            if master is None:
                try:
                    proc.stdin.close()
                except BrokenPipeError:
                    pass

    def hang_up():
        cancelled.wait()
        if not ended.is_set():
            conn.log("hangup", stream=stream.local_id)
        _kill_group(proc.pid)

    def drain(source, output):
        try:
            while True:
                try:
                    data = os.read(source, 64 * 1024)
                except OSError:  # a pty whose every writer has gone
                    return
                if not data:
                    return
                output.write(data)
        except Exception:  # the stream went away: the shell is ended
            cancelled.set()

    threading.Thread(target=feed, daemon=True).start()
    threading.Thread(target=hang_up, daemon=True).start()
    if master is not None:
        readers = [threading.Thread(target=drain, args=(master, stdout), daemon=True)]
    else:
        readers = [threading.Thread(target=drain, args=(proc.stdout.fileno(), stdout),
                                    daemon=True)]
        if not shared:
            readers.append(threading.Thread(target=drain, args=(proc.stderr.fileno(), stderr),
                                            daemon=True))
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    status = proc.wait()
    ended.set()
    if master is not None:
        window.detach()
        os.close(master)
    with _real_shells_lock:
        _real_shells.discard(proc.pid)
    if cancelled.is_set():
        return
    _finish(stdout)
    status = 128 - status if status < 0 else status
    if v2:
        stream.write(struct.pack("<BIB", ID_EXIT, 1, status & 0xFF))
    conn.log("exit", stream=stream.local_id, status=status)


def _run_command(conn, stream, command, v2, pty, via, args):
    conn.log("shell", stream=stream.local_id, via=via, protocol="v2" if v2 else "v1",
             args=args, command=command)
    pipe = StdinPipe()
    cancelled = threading.Event()
    window = Window()
    threading.Thread(target=_pump_stdin, args=(stream, pipe, v2, cancelled, window.set),
                     daemon=True).start()
    lock = threading.Lock()
    real = conn.state.real_shell
    term = next((a[len("TERM="):] for a in args if a.startswith("TERM=")), None)
    # Without the v2 protocol stderr shares the stream with stdout; so does a
    # pty. A real pty turns line ends into CRLF itself.
    stdout = _late(conn, StreamOutput(stream, ID_STDOUT, v2, pty and not real, lock))
    stderr = stdout if (pty or not v2) else StreamOutput(stream, ID_STDERR, v2, pty, lock)
    if real:
        _run_real_shell(conn, stream, command, v2, pty, pipe, cancelled, stdout, stderr,
                        window, term)
        return
    if pty:
        # An interactive shell, or a command, on a terminal of its own: the
        # pty writes the line ends as it turns them, echoes the keys and
        # turns Ctrl-C into an interrupt.
        status = terminal.run(conn, stream, pipe, cancelled,
                              StreamOutput(stream, ID_STDOUT, v2, False, lock), window,
                              command or None)
        if status is None:
            conn.log("hangup", stream=stream.local_id)
            return
        if v2:
            stream.write(struct.pack("<BIB", ID_EXIT, 1, status & 0xFF))
        conn.log("exit", stream=stream.local_id, status=status)
        return
    sh = Shell(conn.state, cancelled)
    if v2 and stdout is not stderr:
        stdout = HeldBack(stdout, lambda: sh.end == "exit_first")
    status = 0
    try:
        if command:
            status = sh.run(command, Io(pipe, stdout, stderr))
        else:
            # An interactive shell without a terminal: one command per line
            # of input, until its end or `exit`.
            sh.interactive = True
            pending = b""
            try:
                for chunk in pipe.chunks():
                    pending += chunk
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        text = line.decode("utf-8", "surrogateescape")
                        conn.log("shell_line", stream=stream.local_id, command=text)
                        status = sh.run(text, Io(pipe, stdout, stderr))
            except ShellExit as e:
                status = e.code & 0xFF
    except Cancelled:
        # The host went away while the command ran: it ends without an exit status.
        conn.log("hangup", stream=stream.local_id)
        return
    except CutShort as cut:
        # The headset's side ends the exchange after the output, without an
        # exit status: the stream closes, or the connection drops.
        _finish(stdout)
        stream.flush()
        conn.log("cut", stream=stream.local_id, where=cut.where)
        if cut.where == "connection" and cut.gone_for:
            # Away for a while, as a headset that restarts: the host's
            # attempts to reconnect are refused until then.
            conn.sim.drop_all(cut.gone_for)
        elif cut.where == "connection":
            conn.drop()
        return
    if sh.end == "no_exit":
        # The whole answer, and then the stream closes without its status.
        _finish(stdout)
        stream.flush()
        conn.log("cut", stream=stream.local_id, where="no_exit")
        return
    if sh.end != "exit_first":
        _finish(stdout)
    if v2:
        stream.write(struct.pack("<BIB", ID_EXIT, 1, status & 0xFF))
    conn.log("exit", stream=stream.local_id, status=status)
    if sh.end == "exit_first":
        stdout.release()
        stream.flush()
    if sh.disconnect:
        _restart_adbd(conn, stream)


def shell_service(conn, stream):
    head, _, command = stream.service.partition(":")
    args = head.split(",")[1:]
    v2 = "v2" in args
    pty = "pty" in args or ("raw" not in args and not command)
    _run_command(conn, stream, command, v2, pty, "shell", args)


def exec_service(conn, stream):
    _run_command(conn, stream, stream.service[len("exec:"):], False, False, "exec", [])


# ---------------------------------------------------------------- sync

class SyncReader:
    """Reads exact byte counts from a stream's chunks without per-byte work."""

    def __init__(self, stream):
        self.stream = stream
        self.buf = b""
        self.pos = 0

    def read(self, n):
        avail = len(self.buf) - self.pos
        if avail >= n:
            out = self.buf[self.pos:self.pos + n]
            self.pos += n
            return out
        parts = [self.buf[self.pos:]]
        while avail < n:
            chunk = self.stream.read()
            if not chunk:
                raise EOFError()
            parts.append(chunk)
            avail += len(chunk)
        self.buf = b"".join(parts)
        self.pos = n
        return self.buf[:n]


def _fail(stream, message):
    data = message.encode()
    stream.write(b"FAIL" + struct.pack("<I", len(data)) + data)


def _stat_v2(node):
    if node is None:
        return struct.pack("<IQQIIIIQqqq", 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    uid = 0 if node.is_dir else 10100
    return struct.pack("<IQQIIIIQqqq", 0, 0xFD00, 0, node.mode,
                       2 if node.is_dir else 1, uid, uid, node.size,
                       node.mtime, node.mtime, node.mtime)


def sync_service(conn, stream):
    try:
        _sync_loop(conn, stream)
    except EOFError:
        pass  # the host went away mid-request


def _sync_loop(conn, stream):
    reader = SyncReader(stream)
    vfs = conn.state.vfs
    log = conn.log
    while True:
        ident, length = struct.unpack("<4sI", reader.read(8))
        ident = ident.decode("latin-1")
        if ident == "QUIT":
            log("sync", stream=stream.local_id, request="QUIT")
            return
        if length > SYNC_PATH_MAX:
            _fail(stream, "path too long")
            return
        arg = reader.read(length).decode("utf-8", "surrogateescape")
        if ident == "SEND":
            if not _sync_send(conn, stream, reader, arg):
                return
            continue
        log("sync", stream=stream.local_id, request=ident, path=arg)
        path = normalize(arg) if arg.startswith("/") else arg
        node = vfs.get(path) if arg.startswith("/") else None
        if ident in ("STAT", "LST2"):
            # The link itself, as the daemon's lstat gives it; a trailing "/"
            # has the kernel follow it, to a folder only.
            node = vfs.get(path, follow=arg.endswith("/")) if arg.startswith("/") else None
            if node is not None and arg.endswith("/") and not node.is_dir:
                node = None
        if ident in ("STA2", "LST2") and "stat_v2" not in conn.state.features:
            # A daemon without the second status knows no such request.
            _fail(stream, f"unknown command {ident!r}")
            return
        if ident == "STAT":
            if node is None:
                stream.write(b"STAT" + struct.pack("<III", 0, 0, 0))
            else:
                # 32 bits of the size: a file of 4 GiB or more wraps.
                stream.write(b"STAT" + struct.pack("<III", node.mode, node.size & 0xFFFFFFFF,
                                                   node.mtime))
        elif ident in ("STA2", "LST2"):
            stream.write(ident.encode() + _stat_v2(node))
        elif ident in ("LIST", "LIS2"):
            _sync_list(stream, vfs, path, node, ident == "LIS2")
        elif ident == "RECV":
            if node is None or node.is_dir:
                _fail(stream, "open failed: " + ("Is a directory" if node else
                                                 "No such file or directory"))
                continue
            data = node.data if isinstance(node.data, Zeros) else memoryview(node.data)
            if conn.state.sync_stall_after is not None:
                # A headset that stops in the middle of a pull: the first bytes,
                # then nothing until the host gives up.
                part = data[:conn.state.sync_stall_after]
                if part:
                    stream.write(b"DATA" + struct.pack("<I", len(part)) + bytes(part))
                stream.closed.wait()
                return
            rate = conn.state.sync_bytes_per_second
            if conn.state.sync_drop_after is not None:
                # A headset unplugged in the middle of a pull: the first bytes
                # (on a slow link, each piece when its time has come), then
                # every connection gone, and none taken for a while.
                part = data[:conn.state.sync_drop_after]
                for off in range(0, len(part), SYNC_DATA_MAX):
                    piece = part[off:off + SYNC_DATA_MAX]
                    stream.write(b"DATA" + struct.pack("<I", len(piece)) + bytes(piece))
                    if rate and stream.closed.wait(len(piece) / rate):
                        return
                stream.flush()
                conn.log("gone", stream=stream.local_id, after=len(part))
                conn.sim.drop_all(conn.state.sync_gone_for)
                return
            pieces = []
            for off in range(0, len(data), SYNC_DATA_MAX):
                part = data[off:off + SYNC_DATA_MAX]
                pieces.append(b"DATA" + struct.pack("<I", len(part)))
                pieces.append(part)
                if rate:
                    # A slow link: each piece when its time has come.
                    stream.write(b"".join(pieces))
                    pieces = []
                    if stream.closed.wait(len(part) / rate):
                        return
            pieces.append(b"DONE" + struct.pack("<I", 0))
            stream.write(b"".join(pieces))
        else:
            _fail(stream, f"unknown command {ident!r}")
            return


def _sync_list(stream, vfs, path, node, v2):
    out = []
    if node is not None and node.is_dir:
        names = [".", ".."] + vfs.listdir(path)
        for name in names:
            if name == ".":
                child = node
            elif name == "..":
                child = vfs.get(posixpath.dirname(path) or "/")
            else:
                child = vfs.get(posixpath.join(path, name), follow=False)
            if child is None:
                continue
            raw = name.encode("utf-8", "surrogateescape")
            if v2:
                out.append(b"DNT2" + _stat_v2(child) + struct.pack("<I", len(raw)) + raw)
            else:
                out.append(b"DENT" + struct.pack("<IIII", child.mode, child.size & 0xFFFFFFFF,
                                                 child.mtime, len(raw)) + raw)
    out.append(b"DONE" + (bytes(72) if v2 else bytes(16)))
    stream.write(b"".join(out))


def _sync_send(conn, stream, reader, arg):
    """Takes in one pushed file; false when the sync service ends with it."""
    path, _, mode_text = arg.rpartition(",")
    if not path:
        path, mode_text = arg, "33188"
    try:
        mode = int(mode_text)
    except ValueError:
        mode = 0o100644
    state = conn.state
    # A folder without write rights refuses the file, as the kernel's open
    # does; a full disk refuses the bytes beyond its space.
    parent = state.vfs.get(posixpath.dirname(normalize(path))) if path.startswith("/") else None
    refused = None
    if parent is not None and parent.is_dir and not parent.perm & 0o222:
        refused = "couldn't create file: Permission denied"
    data = bytearray()
    received = 0
    while True:
        ident, length = struct.unpack("<4sI", reader.read(8))
        if ident == b"DATA":
            piece = reader.read(length)
            received += len(piece)
            if refused is None and state.sync_space is not None and received > state.sync_space:
                refused = "write failed: No space left on device"
            if refused is None:
                data += piece
            if state.sync_drop_after is not None and received >= state.sync_drop_after:
                # A headset unplugged in the middle of a push.
                conn.log("gone", stream=stream.local_id, after=received)
                conn.sim.drop_all(state.sync_gone_for)
                return False
            stream.pushed_bytes = getattr(stream, "pushed_bytes", 0) + len(piece)
            if state.sync_reset_after is not None and stream.pushed_bytes >= state.sync_reset_after:
                # The sync service's stream closed under a push, the headset
                # still attached (a daemon that ended its service).
                conn.log("reset", stream=stream.local_id, path=path,
                         after=stream.pushed_bytes)
                return False
        elif ident == b"DONE":
            mtime = length
            break
        else:
            _fail(stream, f"invalid data message {ident!r}")
            return False
    conn.log("sync", stream=stream.local_id, request="SEND", path=path, mode=mode,
             size=received, mtime=mtime)
    if state.sync_swap_for_fifo and not getattr(stream, "swapped", False):
        # A file of the host's swapped for a FIFO while the host waits for
        # this first answer: after the push's walk, before the push opens it.
        stream.swapped = True
        local = state.sync_swap_for_fifo
        os.unlink(local)
        os.mkfifo(local)
        conn.log("swapped", stream=stream.local_id, local=local)
    if refused is not None:
        # The rest of the file was read and left, so that the host hears the
        # failure, not a stream closed under its writes; the service ends.
        _fail(stream, refused)
        return False
    # A refusal ends the service, as the daemon ends it: what the host sent
    # after the refused file is never read.
    if not path.startswith("/"):
        _fail(stream, f"couldn't create file: {path}: not an absolute path")
        return False
    try:
        if (mode & 0o170000) == 0o120000:
            # A link, its text as its data, as adbd makes it.
            # The text ends at its NUL, as adbd reads it.
            text = bytes(data).split(b"\0", 1)[0]
            state.vfs.symlink(normalize(path), text.decode("utf-8", "surrogateescape"),
                              mtime=mtime)
        else:
            conn.state.vfs.write(normalize(path), bytes(data), perm=mode & 0o7777, mtime=mtime,
                                 make_parents=True)
    except FsError as e:
        _fail(stream, f"couldn't create file: {e}")
        return False
    stream.write(b"OKAY" + struct.pack("<I", 0))
    return True


# ---------------------------------------------------------------- other services

def framebuffer_service(conn, stream):
    stream.write(image.framebuffer())


def reboot_service(conn, stream):
    target = stream.service[len("reboot:"):]
    state = conn.state
    conn.log("reboot", target=target)
    if state.reboot_refusal is not None:
        # adbd writes why it could not reboot, ends the service and stays up.
        stream.write(state.reboot_refusal.encode())
        return
    with state.lock:
        if target == "recovery":
            state.mode = "recovery"
        elif target == "" and state.mode == "recovery":
            state.mode = state.scenario.get("mode", "authorized")
    _restart_adbd(conn, stream, state.reboot_downtime)


def root_service(conn, stream):
    state = conn.state
    want_root = stream.service.startswith("root:")
    with state.lock:
        if want_root and not state.root_allowed:
            reply, restart = "adbd cannot run as root in production builds\n", False
        elif want_root == state.is_root:
            reply = "adbd is already running as root\n" if want_root else "adbd not running as root\n"
            restart = False
        else:
            state.is_root = want_root
            reply = "restarting adbd as root\n" if want_root else "restarting adbd as non root\n"
            restart = True
    conn.log("root" if want_root else "unroot", reply=reply.strip())
    stream.write(reply.encode())
    if restart:
        _restart_adbd(conn, stream)


def tcpip_service(conn, stream):
    port = stream.service[len("tcpip:"):]
    conn.log("tcpip", port=port)
    if not port.isdigit() or not 0 < int(port) < 65536:
        stream.write(f"invalid port {port}\n".encode())
        return
    stream.write(f"restarting in TCP mode port: {int(port)}\n".encode())
    _restart_adbd(conn, stream)


def usb_service(conn, stream):
    conn.log("usb")
    stream.write(b"restarting in USB mode\n")
    _restart_adbd(conn, stream)


def _protocol_string(text):
    data = text.encode()
    return f"{len(data):04x}".encode() + data


def reverse_service(conn, stream):
    request = stream.service[len("reverse:"):]
    state = conn.state
    conn.log("reverse", request=request)
    if request == "list-forward":
        with state.lock:
            lines = "".join(f"host-{conn.id} {d} {h}\n" for d, h in state.reverses.items())
        stream.write(_protocol_string(lines))
        return
    if request == "killforward-all":
        with state.lock:
            state.reverses.clear()
        stream.write(b"OKAY")
        return
    if request.startswith("killforward:"):
        spec = request[len("killforward:"):]
        with state.lock:
            found = state.reverses.pop(spec, None) is not None
        stream.write(b"OKAY" if found else
                     b"FAIL" + _protocol_string(f"listener '{spec}' not found"))
        return
    if request.startswith("forward:"):
        rest = request[len("forward:"):]
        norebind = rest.startswith("norebind:")
        if norebind:
            rest = rest[len("norebind:"):]
        device_spec, sep, host_spec = rest.partition(";")
        if not sep or not device_spec or not host_spec:
            stream.write(b"FAIL" + _protocol_string("malformed forward spec"))
            return
        with state.lock:
            if norebind and device_spec in state.reverses:
                stream.write(b"FAIL" + _protocol_string("cannot rebind existing socket"))
                return
            resolved = None
            if device_spec == "tcp:0":
                resolved = 38000 + len(state.reverses)
                device_spec = f"tcp:{resolved}"
            state.reverses[device_spec] = host_spec
        stream.write(b"OKAY" + (_protocol_string(str(resolved)) if resolved else b""))
        return
    stream.write(b"FAIL" + _protocol_string(f"unknown reverse request '{request}'"))
