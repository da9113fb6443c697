"""The fixed picture the simulated screen shows, as raw RGBA and as PNG."""

import struct
import zlib

WIDTH = 4
HEIGHT = 2
# Row-major RGBA: red, green, blue, white / black, grey, half-transparent red, yellow.
PIXELS = bytes([
    255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255,
    0, 0, 0, 255, 128, 128, 128, 255, 255, 0, 0, 128, 255, 255, 0, 255,
])


def framebuffer():
    """Header (version 1, RGBA_8888) and pixels as the framebuffer service sends them."""
    header = struct.pack(
        "<13I",
        1,                       # version
        32,                      # bits per pixel
        len(PIXELS),             # size
        WIDTH, HEIGHT,
        0, 8,                    # red offset, length
        16, 8,                   # blue offset, length
        8, 8,                    # green offset, length
        24, 8,                   # alpha offset, length
    )
    return header + PIXELS


def screencap_raw():
    """What `screencap` without -p prints: width, height, format 1 (RGBA_8888), pixels."""
    return struct.pack("<3I", WIDTH, HEIGHT, 1) + PIXELS


def _chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png():
    stride = WIDTH * 4
    raw = b"".join(b"\x00" + PIXELS[y * stride:(y + 1) * stride] for y in range(HEIGHT))
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(raw))
            + _chunk(b"IEND", b""))
