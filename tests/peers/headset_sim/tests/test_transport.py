"""The simulator's transport spoken to directly, for what the adb server never
shows: framing faults, flow control, sync v1 replies and the framebuffer."""

import socket
import struct
import tempfile
import unittest

from headset_sim import harness, image
from headset_sim.protocol import (A_CLSE, A_CNXN, A_OKAY, A_OPEN, A_WRTE, HEADER, MAX_PAYLOAD,
                                  VERSION, pack_header, read_packet)


class RawHost:
    """The host side of one transport connection, just enough to drive tests."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""
        self.next_id = 100
        self.pending = []  # packets that arrived while waiting for an OKAY

    def close(self):
        self.sock.close()

    def read(self, size):
        # Own buffering, so that a timed-out read loses nothing.
        while len(self.buffer) < size:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return b""
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def send(self, command, arg0, arg1, data=b"", raw_header=None):
        self.sock.sendall((raw_header or pack_header(command, arg0, arg1, data)) + data)

    def recv(self, timeout=5):
        if self.pending:
            return self.pending.pop(0)
        self.sock.settimeout(timeout)
        return read_packet(self, MAX_PAYLOAD, verify_checksum=False)

    def connect(self):
        self.send(A_CNXN, VERSION, MAX_PAYLOAD, b"host::features=shell_v2")
        return self.recv()

    def open(self, service):
        self.next_id += 1
        self.send(A_OPEN, self.next_id, 0, service.encode() + b"\0")
        command, device_id, host_id, _ = self.recv()
        return command, device_id, host_id

    def stream_write(self, device_id, host_id, data):
        self.send(A_WRTE, host_id, device_id, data)
        held = []
        while True:
            packet = self.recv()
            if packet[0] == A_OKAY:
                break
            held.append(packet)  # the device may answer before it acknowledges
        self.pending.extend(held)

    def read_until_close(self, device_id, host_id):
        data = b""
        while True:
            command, _, _, payload = self.recv()
            if command == A_CLSE:
                return data
            data += payload
            self.send(A_OKAY, host_id, device_id)


class TransportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.sim = harness.Simulator(cls.dir.name, "sim", overrides={
            "features": ["shell_v2"],
            "files": {"/sdcard/d/a.txt": {"content": "abc", "perm": "0644", "mtime": 1700000000},
                      "/sdcard/to-d": {"link": "/sdcard/d", "mtime": 1700000000}},
        }).start()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        cls.dir.cleanup()

    def setUp(self):
        self.host = RawHost(self.sim.port)

    def tearDown(self):
        self.host.close()

    def test_handshake_answers_with_the_device_banner(self):
        command, version, max_payload, banner = self.host.connect()
        self.assertEqual((command, version, max_payload), (A_CNXN, VERSION, MAX_PAYLOAD))
        self.assertEqual(banner.decode(), "device::ro.product.name=vyrel2;ro.product.model=Vyrel 2;"
                                          "ro.product.device=vyrel2;features=shell_v2")

    def test_framing_faults_drop_the_connection(self):
        data = b"host::features=shell_v2"
        good = pack_header(A_CNXN, VERSION, MAX_PAYLOAD, data)
        fields = list(HEADER.unpack(good))
        bad_checksum = list(fields)
        bad_checksum[4] ^= 0x55
        bad_magic = list(fields)
        bad_magic[5] ^= 1
        for name, header in (("checksum", bad_checksum), ("magic", bad_magic)):
            with self.subTest(fault=name):
                mark = self.sim.mark()
                host = RawHost(self.sim.port)
                try:
                    host.send(A_CNXN, 0, 0, data, raw_header=HEADER.pack(*header))
                    with self.assertRaises(EOFError):
                        host.recv()
                finally:
                    host.close()
                errors = [e["message"] for e in self.sim.events("protocol_error", mark)]
                self.assertEqual(len(errors), 1)
                self.assertIn(name, errors[0])

    def test_unknown_service_is_refused(self):
        self.host.connect()
        command, device_id, host_id = self.host.open("jdwp:1234")
        self.assertEqual((command, device_id, host_id), (A_CLSE, 0, self.host.next_id))

    def test_framebuffer_sends_header_and_pixels(self):
        self.host.connect()
        command, device_id, host_id = self.host.open("framebuffer:")
        self.assertEqual(command, A_OKAY)
        data = self.host.read_until_close(device_id, host_id)
        self.assertEqual(struct.unpack_from("<13I", data),
                         (1, 32, 32, 4, 2, 0, 8, 16, 8, 8, 8, 24, 8))
        self.assertEqual(data[52:], image.PIXELS)

    def test_sync_v1_stat_list_and_missing_file(self):
        self.host.connect()
        _, device_id, host_id = self.host.open("sync:")

        def request(ident, path):
            raw = path.encode()
            self.host.stream_write(device_id, host_id, ident + struct.pack("<I", len(raw)) + raw)

        def reply(size):
            data = b""
            while len(data) < size:
                _, _, _, payload = self.host.recv()
                self.host.send(A_OKAY, host_id, device_id)
                data += payload
            return data

        request(b"STAT", "/sdcard/d/a.txt")
        self.assertEqual(reply(16), b"STAT" + struct.pack("<III", 0o100644, 3, 1700000000))
        request(b"STAT", "/sdcard/d/none")
        self.assertEqual(reply(16), b"STAT" + bytes(12))
        # A link itself, as lstat gives it; with a trailing "/", the folder.
        request(b"STAT", "/sdcard/to-d")
        self.assertEqual(reply(16), b"STAT" + struct.pack("<III", 0o120777, 9, 1700000000))
        request(b"STAT", "/sdcard/to-d/")
        self.assertEqual(struct.unpack("<I", reply(16)[4:8])[0] & 0o170000, 0o040000)
        request(b"LIST", "/sdcard/d")
        listing = reply(20 * 4 + 1 + 2 + 5)
        names = []
        offset = 0
        while listing[offset:offset + 4] == b"DENT":
            mode, size, mtime, length = struct.unpack_from("<IIII", listing, offset + 4)
            names.append(listing[offset + 20:offset + 20 + length].decode())
            offset += 20 + length
        self.assertEqual(names, [".", "..", "a.txt"])
        self.assertEqual(listing[offset:], b"DONE" + bytes(16))
        request(b"RECV", "/sdcard/d/none")
        message = b"open failed: No such file or directory"
        self.assertEqual(reply(8 + len(message)), b"FAIL" + struct.pack("<I", len(message)) + message)

    def test_the_second_status_only_with_stat_v2(self):
        self.host.connect()
        _, device_id, host_id = self.host.open("sync:")
        raw = b"/sdcard/d/a.txt"
        self.host.stream_write(device_id, host_id, b"LST2" + struct.pack("<I", len(raw)) + raw)
        message = b"unknown command 'LST2'"
        command, _, _, payload = self.host.recv()
        self.assertEqual(payload, b"FAIL" + struct.pack("<I", len(message)) + message)

    def test_one_write_outstanding_until_the_host_acknowledges(self):
        self.host.connect()
        _, device_id, host_id = self.host.open("sync:")
        content = bytes(range(256)) * (3 * 4096 + 17)  # a little over 3 MiB
        path = b"/data/local/tmp/big.bin"
        target = path + b",33188"
        send = [b"SEND" + struct.pack("<I", len(target)) + target]
        for off in range(0, len(content), 65536):
            part = content[off:off + 65536]
            send.append(b"DATA" + struct.pack("<I", len(part)) + part)
        send.append(b"DONE" + struct.pack("<I", 1700000000))
        blob = b"".join(send)
        for off in range(0, len(blob), MAX_PAYLOAD):
            self.host.stream_write(device_id, host_id, blob[off:off + MAX_PAYLOAD])
        command, _, _, payload = self.host.recv()
        self.assertEqual((command, payload), (A_WRTE, b"OKAY" + bytes(4)))
        self.host.send(A_OKAY, host_id, device_id)

        self.host.stream_write(device_id, host_id, b"RECV" + struct.pack("<I", len(path)) + path)
        command, _, _, first = self.host.recv()
        self.assertEqual(command, A_WRTE)
        # Without our OKAY the device must not send more.
        with self.assertRaises(socket.timeout):
            self.host.recv(timeout=0.3)
        received = first
        self.host.send(A_OKAY, host_id, device_id)
        while not received.endswith(b"DONE" + bytes(4)):
            command, _, _, payload = self.host.recv()
            self.assertEqual(command, A_WRTE)
            self.assertLessEqual(len(payload), MAX_PAYLOAD)
            received += payload
            self.host.send(A_OKAY, host_id, device_id)
        data, offset = b"", 0
        while received[offset:offset + 4] == b"DATA":
            (length,) = struct.unpack_from("<I", received, offset + 4)
            data += received[offset + 8:offset + 8 + length]
            offset += 8 + length
        self.assertEqual(data, content)


if __name__ == "__main__":
    unittest.main()
