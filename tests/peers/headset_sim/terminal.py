"""The simulated shell on a terminal of its own, as a headset's interactive
shell runs on a pty: a prompt, the keys the host sends echoed and edited by
a real pseudo-terminal's line discipline, one command line at a time, Ctrl-C
to the command that runs (or a new prompt), Ctrl-D on an empty line or
`exit N` to end it, and the window size of the host's window-size packets.
"""

import os
import select
import termios
import threading
import time

from .shell import Cancelled, Io, Shell, ShellExit

INTERRUPT = b"\x03"


class Stop:
    """What ends the command that runs: the host going away (`cancelled`,
    which ends the whole session), or Ctrl-C (which ends only the command).
    Stands in for the shell's cancelled event."""

    def __init__(self, cancelled):
        self.cancelled = cancelled
        self.interrupt = threading.Event()

    def is_set(self):
        return self.cancelled.is_set() or self.interrupt.is_set()

    def wait(self, timeout=None):
        step = 0.05
        waited = 0.0
        while not self.is_set() and (timeout is None or waited < timeout):
            self.cancelled.wait(step if timeout is None else min(step, timeout - waited))
            waited += step
        return self.is_set()

    def set(self):
        self.cancelled.set()


class SlaveOutput:
    def __init__(self, fd):
        self.fd = fd

    def write(self, data):
        data = bytes(data)
        while data:
            data = data[os.write(self.fd, data):]


class SlaveInput:
    """A command's standard input: the lines typed, up to Ctrl-D."""

    def __init__(self, fd, stop):
        self.fd = fd
        self.stop = stop

    def chunks(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            data = os.read(self.fd, 4096)
            if not data:
                return
            yield data

    def read_all(self):
        return b"".join(self.chunks())


def run(conn, stream, pipe, cancelled, output, window, command=None):
    """Runs the session to its end (an interactive shell, or `command` alone
    on the terminal); its exit status, or None when the host went away."""
    master, slave = os.openpty()
    # The line discipline's usual mode: it echoes and edits each line, and
    # turns the host's Enter into a line end and each line end into "\r\n".
    mode = termios.tcgetattr(slave)
    mode[0] |= termios.ICRNL
    mode[1] |= termios.OPOST | termios.ONLCR
    mode[3] |= termios.ICANON | termios.ECHO | termios.ECHOE | termios.ISIG
    termios.tcsetattr(slave, termios.TCSANOW, mode)
    window.attach(master)
    stop = Stop(cancelled)
    sh = Shell(conn.state, stop)
    sh.interactive = True
    running = threading.Event()
    prompt = lambda: (f"{conn.state.properties.get('ro.product.device', 'headset')}:"
                      f"{sh.cwd} {'#' if sh.as_root else '$'} ").encode()
    out = SlaveOutput(slave)

    def feed():
        # Ctrl-C goes to the line discipline as it would from a keyboard (it
        # echoes "^C" and drops the line), and to the command that runs.
        try:
            for chunk in pipe.chunks():
                os.write(master, chunk)
                if INTERRUPT in chunk:
                    if running.is_set():
                        stop.interrupt.set()
                    else:
                        # Once the line discipline has taken the key (it
                        # drops what waits to be written meanwhile).
                        time.sleep(0.05)
                        out.write(b"\n" + prompt())
        except OSError:
            pass

    def drain():
        while True:
            try:
                data = os.read(master, 64 * 1024)
            except OSError:  # every holder of the other side has closed it
                return
            if not data:
                return
            try:
                output.write(data)
            except Exception:  # the stream went away
                cancelled.set()
                return

    threading.Thread(target=feed, daemon=True).start()
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    status = 0
    ended = False
    pending = b""
    try:
        if command is not None:
            conn.log("shell_line", stream=stream.local_id, command=command)
            running.set()
            try:
                status = sh.run(command, Io(SlaveInput(slave, stop), out, out))
            except ShellExit as e:
                status = e.code & 0xFF
            except Cancelled:
                status = 130
            finally:
                running.clear()
            # Ctrl-C ends the command as SIGINT would, whatever it was reading.
            if stop.interrupt.is_set():
                status = 130
            ended = True
        else:
            out.write(prompt())
        while not ended and not cancelled.is_set():
            ready, _, _ = select.select([slave], [], [], 0.1)
            if not ready:
                continue
            data = os.read(slave, 4096)
            if not data and not pending:
                break  # Ctrl-D on an empty line
            pending += data
            if not pending.endswith(b"\n") and data:
                continue
            line = pending.rstrip(b"\n").decode("utf-8", "surrogateescape")
            pending = b""
            conn.log("shell_line", stream=stream.local_id, command=line)
            stop.interrupt.clear()
            running.set()
            try:
                status = sh.run(line, Io(SlaveInput(slave, stop), out, out))
            except ShellExit as e:
                status = e.code & 0xFF
                ended = True
            except Cancelled:
                if cancelled.is_set():
                    break
                # The status of a command Ctrl-C ended, as $? tells it.
                status = sh.status = 130
                out.write(b"\n")
            finally:
                running.clear()
            if not ended:
                out.write(prompt())
    finally:
        window.detach()
        os.close(slave)
        reader.join(5)
        os.close(master)
    return None if cancelled.is_set() else status
