"""ADB's RSA public-key format and the signature check a device makes on AUTH.

A key travels as base64 of a 524-byte little-endian struct
{u32 len (words), u32 n0inv, u32 n[64], u32 rr[64], i32 exponent},
usually followed by a blank and "user@host". The host signs the 20-byte token
as if it were a SHA-1 digest (PKCS#1 v1.5 with the SHA-1 DigestInfo).
"""

import base64
import binascii
import struct

KEY_WORDS = 64
KEY_BYTES = KEY_WORDS * 4
STRUCT_SIZE = 4 + 4 + KEY_BYTES + KEY_BYTES + 4
SHA1_DIGEST_INFO = bytes.fromhex("3021300906052b0e03021a05000414")


class KeyFormatError(ValueError):
    pass


class PublicKey:
    def __init__(self, modulus, exponent, comment=""):
        self.modulus = modulus
        self.exponent = exponent
        self.comment = comment

    def __eq__(self, other):
        return (self.modulus, self.exponent) == (other.modulus, other.exponent)

    def __hash__(self):
        return hash((self.modulus, self.exponent))

    def verify(self, token, signature):
        """True when signature is the PKCS#1 v1.5 SHA-1 signature of token."""
        if len(signature) != KEY_BYTES:
            return False
        s = int.from_bytes(signature, "big")
        if s >= self.modulus:
            return False
        em = pow(s, self.exponent, self.modulus).to_bytes(KEY_BYTES, "big")
        suffix = b"\x00" + SHA1_DIGEST_INFO + token
        expected = b"\x00\x01" + b"\xff" * (KEY_BYTES - 2 - len(suffix)) + suffix
        return em == expected

    def encode(self):
        """The key in ADB's text form (base64 of the struct, then the comment)."""
        n0inv = (-pow(self.modulus, -1, 1 << 32)) % (1 << 32)
        rr = pow(2, 2 * KEY_BYTES * 8, self.modulus)
        blob = (struct.pack("<II", KEY_WORDS, n0inv)
                + self.modulus.to_bytes(KEY_BYTES, "little")
                + rr.to_bytes(KEY_BYTES, "little")
                + struct.pack("<i", self.exponent))
        text = base64.b64encode(blob).decode()
        return f"{text} {self.comment}" if self.comment else text


def parse_public_key(text):
    """Parses ADB's public-key text (a trailing NUL and line end are allowed)."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).rstrip(b"\x00").decode("ascii", "replace")
    text = text.strip()
    encoded, _, comment = text.partition(" ")
    try:
        blob = base64.b64decode(encoded, validate=True)
    except binascii.Error as e:
        raise KeyFormatError(f"public key is not base64: {e}") from None
    if len(blob) != STRUCT_SIZE:
        raise KeyFormatError(f"public key struct has {len(blob)} bytes, expected {STRUCT_SIZE}")
    words, n0inv = struct.unpack_from("<II", blob, 0)
    if words != KEY_WORDS:
        raise KeyFormatError(f"public key has {words} words, expected {KEY_WORDS}")
    modulus = int.from_bytes(blob[8:8 + KEY_BYTES], "little")
    rr = int.from_bytes(blob[8 + KEY_BYTES:8 + 2 * KEY_BYTES], "little")
    (exponent,) = struct.unpack_from("<i", blob, 8 + 2 * KEY_BYTES)
    if modulus % 2 == 0 or exponent <= 1:
        raise KeyFormatError("public key has an invalid modulus or exponent")
    if (n0inv * modulus + 1) % (1 << 32) != 0:
        raise KeyFormatError("public key n0inv does not match its modulus")
    if rr != pow(2, 2 * KEY_BYTES * 8, modulus):
        raise KeyFormatError("public key rr does not match its modulus")
    return PublicKey(modulus, exponent, comment.strip())


def load_public_keys(path):
    """Reads a file of public keys, one per line (adbkey.pub or adb_keys form)."""
    keys = []
    with open(path, "r", encoding="ascii", errors="replace") as f:
        for line in f:
            if line.strip():
                keys.append(parse_public_key(line))
    return keys
