"""The intercom link's frames: 1024 bytes, the channel, the payload's size,
the payload padded with zeros, and a CRC-16 over channel, size and payload."""

import struct

FRAME_SIZE = 1024
DATA_SIZE = 1019


def _crc16_bitwise(data, crc=0):
    """CRC-16, polynomial 0x0007, initial 0, MSB first, no final XOR, bit by bit."""
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x0007) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


# The remainder of each leading byte, from the bitwise form.
_CRC_TABLE = [_crc16_bitwise(bytes([value])) for value in range(256)]


def crc16_table(data, crc=0):
    """CRC-16 of the link, a table lookup per byte."""
    table = _CRC_TABLE
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ table[(crc >> 8) ^ byte]
    return crc


try:
    import crcmod

    # Every frame both ways is checked here: crcmod's C code takes a few
    # microseconds a frame where the loop above takes over a hundred.
    crc16 = crcmod.mkCrcFun(0x10007, initCrc=0, rev=False, xorOut=0)
except ImportError:
    crc16 = crc16_table


def build_frame(channel, payload, size_override=None, corrupt=False):
    if len(payload) > DATA_SIZE:
        raise ValueError("payload above 1019 bytes")
    size = len(payload) if size_override is None else size_override
    body = bytes([channel & 0xFF]) + struct.pack("<H", size & 0xFFFF) + payload.ljust(DATA_SIZE, b"\0")
    covered = body[: min(3 + size, len(body))]
    check = crc16(covered)
    if corrupt:
        check ^= 0x0100
    return body + struct.pack("<H", check)


def parse_frame(frame):
    """(channel, payload) for a valid frame, None otherwise (size first)."""
    channel = frame[0]
    (size,) = struct.unpack_from("<H", frame, 1)
    if size > DATA_SIZE:
        return None
    (check,) = struct.unpack_from("<H", frame, FRAME_SIZE - 2)
    if crc16(frame[: 3 + size]) != check:
        return None
    return channel, frame[3 : 3 + size]
