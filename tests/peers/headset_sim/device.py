"""The device side of the ADB transport over TCP: listener, connections,
the CNXN/AUTH handshake and stream multiplexing with flow control.
"""

import json
import os
import socket
import threading
import time

from . import adbkey, services
from .protocol import (A_AUTH, A_CLSE, A_CNXN, A_OKAY, A_OPEN, A_WRTE, AUTH_RSAPUBLICKEY,
                       AUTH_SIGNATURE, AUTH_TOKEN, MAX_PAYLOAD, NAMES, TOKEN_SIZE, VERSION,
                       VERSION_MIN, VERSION_SKIP_CHECKSUM, ProtocolError, pack_header, read_packet)

# The host server adopts anything listening here as an emulator.
EMULATOR_PORTS = range(5555, 5586)


class EventLog:
    """One JSON object per line, flushed at once so tests can read it live."""

    def __init__(self, path):
        self.lock = threading.Lock()
        # A command's bytes that are no UTF-8 (a file name's) are logged as "?".
        self.file = open(path, "a", encoding="utf-8", errors="replace") if path else None

    def write(self, conn, event, **fields):
        if self.file is None:
            return
        record = {"time": round(time.time(), 6), "conn": conn, "event": event}
        record.update(fields)
        line = json.dumps(record, ensure_ascii=False)
        with self.lock:
            # Connections still ending while the simulator stops log nothing.
            if self.file is None:
                return
            self.file.write(line + "\n")
            self.file.flush()

    def close(self):
        with self.lock:
            if self.file:
                self.file.close()
                self.file = None


class StreamClosed(Exception):
    pass


class Stream:
    def __init__(self, conn, local_id, remote_id, service):
        self.conn = conn
        self.local_id = local_id
        self.remote_id = remote_id
        self.service = service
        self.cond = threading.Condition()
        self.inbox = []
        self.closed = threading.Event()   # either side closed it, or the connection went
        self.can_write = True

    # -- called from the connection's reader thread
    def deliver(self, data):
        with self.cond:
            self.inbox.append(data)
            self.cond.notify_all()

    def acknowledged(self):
        with self.cond:
            self.can_write = True
            self.cond.notify_all()

    def peer_closed(self):
        with self.cond:
            self.closed.set()
            self.cond.notify_all()

    # -- called by the service
    def read(self):
        """Next chunk the host wrote, or b"" once the stream is closed."""
        with self.cond:
            while not self.inbox and not self.closed.is_set():
                self.cond.wait()
            return self.inbox.pop(0) if self.inbox else b""

    def write(self, data):
        """Sends data in WRTE messages of at most maxdata, one outstanding at a time."""
        view = memoryview(data)
        step = self.conn.max_payload
        for offset in range(0, len(view), step):
            with self.cond:
                while not self.can_write and not self.closed.is_set():
                    self.cond.wait()
                if self.closed.is_set():
                    raise StreamClosed()
                self.can_write = False
            self.conn.send(A_WRTE, self.local_id, self.remote_id, view[offset:offset + step])

    def flush(self, timeout=2.0):
        """Waits until the host has acknowledged the last write."""
        with self.cond:
            self.cond.wait_for(lambda: self.can_write or self.closed.is_set(), timeout)

    def close(self):
        with self.cond:
            if self.closed.is_set():
                self.conn.forget(self)
                return
            self.closed.set()
            self.cond.notify_all()
        self.conn.send(A_CLSE, self.local_id, self.remote_id)
        self.conn.forget(self)


class Connection:
    def __init__(self, sim, sock, conn_id):
        self.sim = sim
        self.state = sim.state
        self.sock = sock
        self.id = conn_id
        self.send_lock = threading.Lock()
        self.streams = {}
        self.streams_lock = threading.Lock()
        self.next_local_id = 1
        self.version = VERSION_MIN
        self.max_payload = MAX_PAYLOAD
        self.online = False
        self.token = None
        self.log = lambda event, **f: sim.log.write(conn_id, event, **f)

    # -- sending
    def send(self, command, arg0, arg1, data=b""):
        header = pack_header(command, arg0, arg1, data,
                             with_checksum=self.version < VERSION_SKIP_CHECKSUM)
        with self.send_lock:
            try:
                self.sock.sendall(header)
                if data:
                    self.sock.sendall(data)
            except OSError:
                self.drop()

    def forget(self, stream):
        with self.streams_lock:
            self.streams.pop(stream.local_id, None)

    def drop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- receiving
    def run(self):
        reader = self.sock.makefile("rb", buffering=MAX_PAYLOAD + 24)
        try:
            while True:
                command, arg0, arg1, data = read_packet(
                    reader, MAX_PAYLOAD, verify_checksum=self.version < VERSION_SKIP_CHECKSUM)
                self.handle(command, arg0, arg1, data)
        except EOFError:
            pass
        except ProtocolError as e:
            self.log("protocol_error", message=str(e))
        except OSError:
            pass
        finally:
            with self.streams_lock:
                streams = list(self.streams.values())
                self.streams.clear()
            for s in streams:
                s.peer_closed()
            reader.close()
            self.sock.close()
            self.log("disconnect")
            self.sim.forget(self)

    def handle(self, command, arg0, arg1, data):
        mode = self.state.mode
        if mode == "offline":
            return
        if command == A_CNXN:
            self.on_connect(arg0, arg1, data)
        elif command == A_AUTH:
            self.on_auth(arg0, data)
        elif not self.online:
            self.log("ignored", command=NAMES.get(command, hex(command)), reason="not online")
        elif command == A_OPEN:
            self.on_open(arg0, data)
        elif command == A_WRTE:
            stream = self.streams.get(arg1)
            if stream is None:
                # A late write to a stream that is gone: tell the host to close its end.
                self.send(A_CLSE, 0, arg0)
                return
            rate = self.state.sync_bytes_per_second
            if rate and stream.service.startswith("sync:"):
                # A slow link: a piece arrives when it has had its time, and
                # the host may send the next one then.
                time.sleep(len(data) / rate)
            stream.deliver(data)
            self.send(A_OKAY, arg1, arg0)
        elif command == A_OKAY:
            stream = self.streams.get(arg1)
            if stream is not None:
                stream.acknowledged()
        elif command == A_CLSE:
            with self.streams_lock:
                stream = self.streams.pop(arg1, None)
            if stream is not None:
                stream.peer_closed()
        else:
            self.log("ignored", command=NAMES.get(command, hex(command)), reason="unknown command")

    def on_connect(self, version, max_payload, data):
        banner = bytes(data).rstrip(b"\x00").decode("utf-8", "replace")
        self.version = min(version, VERSION)
        self.max_payload = max(1, min(max_payload, MAX_PAYLOAD))
        self.log("cnxn", version=f"{version:#010x}", maxdata=max_payload, banner=banner)
        if self.state.mode in ("unauthorized", "auth-required"):
            self.send_token()
        else:
            self.go_online()

    def go_online(self):
        banner = self.state.banner()
        # CNXN always carries a checksum: the host checks it before versions are settled.
        header = pack_header(A_CNXN, VERSION, MAX_PAYLOAD, banner.encode())
        with self.send_lock:
            try:
                self.sock.sendall(header + banner.encode())
            except OSError:
                self.drop()
        self.online = True
        self.log("online", banner=banner)

    def send_token(self):
        self.token = os.urandom(TOKEN_SIZE)
        header = pack_header(A_AUTH, AUTH_TOKEN, 0, self.token)
        with self.send_lock:
            try:
                self.sock.sendall(header + self.token)
            except OSError:
                self.drop()

    def on_auth(self, kind, data):
        mode = self.state.mode
        if mode not in ("unauthorized", "auth-required") or self.token is None:
            self.log("auth", type=kind, result="unexpected")
            return
        if kind == AUTH_SIGNATURE:
            key = self.sim.key_for_signature(self.token, bytes(data)) if mode == "auth-required" else None
            if key is not None:
                self.log("auth", type="signature", result="accepted", key=key.comment)
                self.go_online()
            else:
                self.log("auth", type="signature", result="rejected")
                self.send_token()
        elif kind == AUTH_RSAPUBLICKEY:
            try:
                key = adbkey.parse_public_key(bytes(data))
            except adbkey.KeyFormatError as e:
                self.log("auth", type="publickey", result="malformed", message=str(e))
                return
            if mode == "auth-required" and self.state.accept_new_keys:
                self.sim.add_key(key)
                self.log("auth", type="publickey", result="accepted", key=key.comment)
                self.go_online()
            else:
                # The user never answers the prompt on the headset.
                self.log("auth", type="publickey", result="pending", key=key.comment)
        else:
            self.log("auth", type=kind, result="unknown type")

    def on_open(self, remote_id, data):
        service = bytes(data).rstrip(b"\x00").decode("utf-8", "surrogateescape")
        handler = services.find(service)
        if handler is None or remote_id == 0:
            self.log("open", service=service, accepted=False)
            self.send(A_CLSE, 0, remote_id)
            return
        with self.streams_lock:
            local_id = self.next_local_id
            self.next_local_id += 1
            stream = Stream(self, local_id, remote_id, service)
            self.streams[local_id] = stream
        self.log("open", service=service, accepted=True, stream=local_id)
        self.send(A_OKAY, local_id, remote_id)
        threading.Thread(target=self.serve, args=(handler, stream), daemon=True).start()

    def serve(self, handler, stream):
        try:
            handler(self, stream)
        except StreamClosed:
            pass
        except Exception as e:  # a fault in the simulator must show in the log, not hang a test
            self.log("service_error", service=stream.service, message=f"{type(e).__name__}: {e}")
        finally:
            stream.close()


class Simulator:
    """Listens on one loopback port and serves one simulated headset."""

    def __init__(self, state, log, host="127.0.0.1", port=0):
        self.state = state
        self.log = log
        self.lock = threading.Lock()
        self.connections = set()
        self.next_conn = 1
        self.down_until = 0.0
        self.keys = []
        for path in state.authorized_key_files:
            self.keys.extend(adbkey.load_public_keys(path))
        self.listener = self._listen(host, port)
        self.port = self.listener.getsockname()[1]

    @staticmethod
    def _listen(host, port):
        if port in EMULATOR_PORTS:
            raise ValueError(f"port {port} is one the adb server takes for an emulator")
        for _ in range(20):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((host, port))
            if sock.getsockname()[1] not in EMULATOR_PORTS:
                sock.listen(16)
                return sock
            sock.close()
        raise OSError("no free port outside the emulator range")

    def key_for_signature(self, token, signature):
        with self.lock:
            keys = list(self.keys)
        return next((k for k in keys if k.verify(token, signature)), None)

    def add_key(self, key):
        with self.lock:
            if key not in self.keys:
                self.keys.append(key)

    def serve_forever(self):
        while True:
            try:
                sock, peer = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                conn_id = self.next_conn
                self.next_conn += 1
                down = time.monotonic() < self.down_until
            if down:
                self.log.write(conn_id, "refused", peer=f"{peer[0]}:{peer[1]}", reason="restarting")
                sock.close()
                continue
            conn = Connection(self, sock, conn_id)
            with self.lock:
                self.connections.add(conn)
            self.log.write(conn_id, "connect", peer=f"{peer[0]}:{peer[1]}", mode=self.state.mode)
            threading.Thread(target=conn.run, daemon=True).start()

    def forget(self, conn):
        with self.lock:
            self.connections.discard(conn)

    def drop_all(self, downtime=0.0):
        """Drops every connection, as a restarting adbd does; the host reconnects."""
        with self.lock:
            self.down_until = time.monotonic() + downtime
            conns = list(self.connections)
        for c in conns:
            c.drop()

    def reset(self):
        """A network reset: every connection drops at once, and the host's next
        connection is taken as before."""
        self.log.write(0, "reset")
        self.drop_all()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.listener.close()
        except OSError:
            pass
        self.drop_all()
        services.end_real_shells()
        self.state.remove_real_shell_dir()
