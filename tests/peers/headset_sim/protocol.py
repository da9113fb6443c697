"""Framing of the ADB transport: 24-byte message headers and their payloads."""

import struct

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_AUTH = 0x48545541
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_STLS = 0x534C5453

NAMES = {
    A_SYNC: "SYNC", A_CNXN: "CNXN", A_AUTH: "AUTH", A_OPEN: "OPEN",
    A_OKAY: "OKAY", A_CLSE: "CLSE", A_WRTE: "WRTE", A_STLS: "STLS",
}

# Version 0x01000001 is the first that lets both sides skip the payload checksum.
VERSION_MIN = 0x01000000
VERSION_SKIP_CHECKSUM = 0x01000001
VERSION = VERSION_SKIP_CHECKSUM
MAX_PAYLOAD = 1024 * 1024

AUTH_TOKEN = 1
AUTH_SIGNATURE = 2
AUTH_RSAPUBLICKEY = 3
TOKEN_SIZE = 20

HEADER = struct.Struct("<6I")


class ProtocolError(Exception):
    pass


def checksum(data):
    return sum(data) & 0xFFFFFFFF


def pack_header(command, arg0, arg1, data, with_checksum=True):
    check = checksum(data) if with_checksum else 0
    return HEADER.pack(command, arg0, arg1, len(data), check, command ^ 0xFFFFFFFF)


def read_exact(reader, size):
    data = reader.read(size)
    if data is None or len(data) < size:
        raise EOFError("connection closed")
    return data


def read_packet(reader, max_payload, verify_checksum):
    """Reads one message; returns (command, arg0, arg1, payload)."""
    command, arg0, arg1, length, check, magic = HEADER.unpack(read_exact(reader, HEADER.size))
    if magic != command ^ 0xFFFFFFFF:
        raise ProtocolError(f"bad magic {magic:#010x} for command {command:#010x}")
    if length > max_payload:
        raise ProtocolError(f"payload of {length} bytes exceeds {max_payload}")
    data = read_exact(reader, length) if length else b""
    # A zero checksum means "not computed": a host that reconnects a transport
    # whose version it already knows sends its CNXN without one.
    if verify_checksum and check != 0 and checksum(data) != check:
        raise ProtocolError(f"bad checksum on {NAMES.get(command, hex(command))}")
    return command, arg0, arg1, data
