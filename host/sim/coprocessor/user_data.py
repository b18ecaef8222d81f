"""Channel 6: the co-processor's user-data area (20480 bytes in its flash),
read and written by the firmware in 524-byte frames: cmd, address and
data_size (u32, little-endian), then 512 data bytes."""

import hashlib
import struct

CHANNEL_USER_DATA = 6
AREA_SIZE = 20480
BLOCK = 512
FRAME = 12 + BLOCK

READ, WRITE, NWP_INIT, NWP_DEINIT, WIPE, ASK, NACK = range(7)
NAMES = {"read": READ, "write": WRITE, "init": NWP_INIT, "deinit": NWP_DEINIT, "wipe": WIPE}


def frame(cmd, address=0, data=b""):
    return struct.pack("<III", cmd, address, len(data)) + data + bytes(BLOCK - len(data))


class UserData:
    def __init__(self, link):
        self.link = link
        # The factory's contents: a pattern a test can recompute.
        self.area = bytearray(hashlib.sha256(b"user data %d" % i).digest()[i % 32] for i in range(AREA_SIZE))
        self.refuse = set()  # commands answered with Nack
        self.silent = set()  # commands not answered at all
        self.read_limit = AREA_SIZE
        self.log = []  # commands received

    def send(self, payload):
        self.link.queue_frame(CHANNEL_USER_DATA, payload)

    def on_message(self, payload):
        if len(payload) != FRAME:
            self.link.count("user_data_bad")
            return
        cmd, address, size = struct.unpack_from("<III", payload)
        self.log.append(cmd)
        del self.log[:-256]
        if cmd in self.silent:
            return
        if cmd in self.refuse:
            self.send(frame(NACK))
            return
        if cmd == WRITE:
            if size > BLOCK or address + size > AREA_SIZE:
                self.send(frame(NACK))
                return
            self.area[address : address + size] = payload[12 : 12 + size]
        elif cmd == WIPE:
            self.area[:] = b"\xff" * AREA_SIZE
        elif cmd not in (READ, NWP_INIT, NWP_DEINIT):
            self.send(frame(NACK))
            return
        self.send(frame(ASK))
        if cmd == READ:
            # The answer and the data back to back, as the real firmware does.
            for offset in range(0, min(self.read_limit, AREA_SIZE), BLOCK):
                end = min(offset + BLOCK, self.read_limit)
                self.send(frame(READ, offset, bytes(self.area[offset:end])))

    def digest(self):
        return hashlib.sha256(self.area).hexdigest()
