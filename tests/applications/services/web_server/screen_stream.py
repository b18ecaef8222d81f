"""Client side of the device's screen streaming: the run-length format of
its frames, the two frame layouts, and a WebSocket viewer."""
import base64
import json
import socket

import websocket

from support import board_harness as bh

FRONT_W, FRONT_H = 72, 16
BACK_W, BACK_H = 160, 80
FRONT_SIZE = FRONT_W * FRONT_H * 3
BACK_SIZE = BACK_W * BACK_H // 2


def rle_decode(data, block):
    """Blocks restored from the packets: a control byte below 0x80 repeats
    the one block after it; from 0x80 on, (c - 0x80) literal blocks follow."""
    out = bytearray()
    i = 0
    while i < len(data):
        c = data[i]
        i += 1
        if c < 0x80:
            if i + block > len(data):
                raise ValueError("repeat packet cut short at %d" % i)
            out += bytes(data[i:i + block]) * c
            i += block
        else:
            n = (c - 0x80) * block
            if n == 0 or i + n > len(data):
                raise ValueError("literal packet of %d bytes at %d" % (n, i))
            out += data[i:i + n]
            i += n
    return bytes(out)


class Frame:
    """One display's frame: pixel(x, y) is (b, g, r) for the front, a grey
    level 0..15 for the back."""

    def __init__(self, display, raw):
        self.display = display
        expected = FRONT_SIZE if display == 0 else BACK_SIZE
        if len(raw) != expected:
            raise ValueError("display %d frame of %d bytes, not %d" % (display, len(raw), expected))
        self.raw = raw
        self.width, self.height = (FRONT_W, FRONT_H) if display == 0 else (BACK_W, BACK_H)

    @classmethod
    def from_stream(cls, display, message):
        return cls(display, rle_decode(message, 3 if display == 0 else 2))

    @classmethod
    def from_snapshot(cls, display, body):
        if not body.endswith(b"\r\n"):
            raise ValueError("snapshot body does not end in CR LF")
        return cls(display, base64.b64decode(body[:-2], validate=True))

    def pixel(self, x, y):
        if self.display == 0:
            i = (y * FRONT_W + x) * 3
            return tuple(self.raw[i:i + 3])
        byte = self.raw[(y * BACK_W + x) // 2]
        return byte & 0x0F if x % 2 == 0 else byte >> 4

    def lit(self, x, y):
        p = self.pixel(x, y)
        return any(p) if self.display == 0 else p != 0

    def lit_box(self, x0=0, y0=0, x1=None, y1=None):
        """Bounding box (x0, y0, x1, y1) of the lit pixels inside the area, None when dark."""
        x1 = self.width if x1 is None else x1
        y1 = self.height if y1 is None else y1
        xs, ys = [], []
        for y in range(y0, y1):
            for x in range(x0, x1):
                if self.lit(x, y):
                    xs.append(x)
                    ys.append(y)
        return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if xs else None


class Viewer:
    """A WebSocket client of screen/ws."""

    def __init__(self, port, query="", timeout=20, source="127.0.0.1", **options):
        url = "ws://127.0.0.1:%d/api/screen/ws%s" % (port, query)
        # Connected here so that the client's own address can be chosen.
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for level, name, value in options.pop("sockopt", ()):
            sock.setsockopt(level, name, value)
        sock.settimeout(bh.scaled(timeout))
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        try:
            self.ws = websocket.create_connection(url, timeout=bh.scaled(timeout), socket=sock, **options)
        except Exception:
            sock.close()
            raise
        self.display = None

    def choose(self, display):
        """Sends the display choice; the device's text answer."""
        self.ws.send(json.dumps({"display": display}))
        answer = self.next_text()
        if answer in ("Start streaming...", "Change screen"):
            self.display = display
        return answer

    def next_text(self):
        while True:
            opcode, data = self.ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_TEXT:
                return data.decode()
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                raise websocket.WebSocketConnectionClosedException()

    def next_frame(self):
        while True:
            opcode, data = self.ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_BINARY:
                return Frame.from_stream(self.display, data)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                raise websocket.WebSocketConnectionClosedException()

    def frame_where(self, predicate, limit=100):
        """The first frame for which predicate holds (the limit only ends a broken build)."""
        for _ in range(limit):
            frame = self.next_frame()
            if predicate(frame):
                return frame
        raise AssertionError("no frame of %d matched" % limit)

    def close(self):
        self.ws.close()
