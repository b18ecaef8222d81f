"""A Kermit file receiver: one file, type-1 block checks, normal and long
packets, control-prefix quoting; no windows, no eighth-bit prefixing, no
repeat counts (the Send-Init answer declines them).

It is written from the protocol, apart from the firmware's sender, so each
checks the other. `feed` takes bytes from the line and returns the bytes
to send back."""

SOH = 0x01
CR = 0x0D
QCTL = ord("#")
MAX_NORMAL = 94
MAX_LONG = 9024


def tochar(x):
    return (x + 32) & 0xFF


def unchar(c):
    return (c - 32) & 0xFF


def check1(data):
    s = sum(data)
    return tochar((s + ((s & 0xC0) >> 6)) & 0x3F)


def packet(seq, kind, data=b""):
    """A normal packet (the receiver only sends those)."""
    body = bytes([tochar(len(data) + 3), tochar(seq), ord(kind)]) + data
    return bytes([SOH]) + body + bytes([check1(body), CR])


def init_answer(max_long=MAX_LONG, timeout=2, max_normal=MAX_NORMAL):
    """The 13 Send-Init fields this receiver answers with."""
    return bytes(
        [
            tochar(max_normal),
            tochar(timeout),
            tochar(0),
            0x40,
            tochar(13),
            QCTL,
            ord("N"),
            ord("1"),
            ord(" "),
            tochar(2),
            tochar(0),
            tochar(max_long // 95),
            tochar(max_long % 95),
        ]
    )


def decode(data, qctl=QCTL):
    out = bytearray()
    i = 0
    while i < len(data):
        c = data[i]
        if c == qctl and i + 1 < len(data):
            i += 1
            c = data[i]
            if (c & 0x7F) != qctl:
                c ^= 0x40
        out.append(c)
        i += 1
    return bytes(out)


# Faults a test may ask for, each on the first data packet: answered with a
# NAK, or acknowledged with the sequence number of the packet before.
FAULTS = ("nak", "stale")


class KermitReceiver:
    """State: 'wait' (for S), 'file', 'data', 'done' or 'error'.

    `max_normal` and `max_long` are the limits it announces and holds the
    sender to; `fault` one of FAULTS or None."""

    def __init__(self, max_long=MAX_LONG, max_normal=MAX_NORMAL, fault=None):
        self.max_long = max_long
        self.max_normal = max_normal
        self.fault = fault
        self.state = "wait"
        self.buffer = bytearray()
        self.name = None
        self.data = bytearray()
        self.expected = 0
        self.qctl = QCTL
        self.error = None
        self.packets = []  # (seq, type, raw length) of every good packet
        self.last_answer = b""

    def feed(self, data):
        """Bytes in; the answers to send back."""
        self.buffer += data
        out = b""
        while True:
            result = self.take_packet()
            if result is None:
                break
            out += result
        return out

    def fail(self, text):
        self.state = "error"
        self.error = text
        return b""

    def take_packet(self):
        start = self.buffer.find(bytes([SOH]))
        if start < 0:
            self.buffer.clear()
            return None
        del self.buffer[:start]
        b = self.buffer
        if len(b) < 5:
            return None
        length = unchar(b[1])
        if length == 0:
            # Long packet: header check over blank, seq, type, LENX1, LENX2.
            if len(b) < 7:
                return None
            if b[6] != check1(b[1:6]):
                del b[:1]
                return self.nak()
            n = unchar(b[4]) * 95 + unchar(b[5])
            total = 7 + n + 1
            if n < 1 or n > self.max_long:
                del b[:1]
                return self.nak()
            if len(b) < total:
                return None
            data = bytes(b[7 : 7 + n - 1])
            good = b[7 + n - 1] == check1(b[1 : 7 + n - 1])
        else:
            # The sender learns the limit from the answer to its Send-Init.
            if length < 3 or (length > self.max_normal and self.state != "wait"):
                del b[:1]
                return self.nak()
            total = 2 + length
            if len(b) < total:
                return None
            data = bytes(b[4 : 4 + length - 3])
            good = b[1 + length] == check1(b[1 : 1 + length])
        seq, kind = unchar(b[2]), chr(b[3])
        raw_length = total
        del b[:total]
        # The end-of-line byte (and any padding) is skipped by the SOH search.
        if not good:
            return self.nak()
        return self.on_packet(seq, kind, data, raw_length)

    def nak(self):
        return packet(self.expected, "N")

    def on_packet(self, seq, kind, data, raw_length):
        if seq == (self.expected - 1) % 64 and self.last_answer:
            # A repeat of the last packet: its answer got lost.
            return self.last_answer
        if seq != self.expected:
            return self.nak()
        self.packets.append((seq, kind, raw_length))
        answer = b""
        if kind == "S":
            if self.state != "wait":
                return self.fail("unexpected S")
            if len(data) > 5:
                self.qctl = data[5]
            self.state = "file"
            answer = packet(seq, "Y", init_answer(self.max_long, max_normal=self.max_normal))
        elif kind == "F" and self.state == "file":
            self.name = decode(data, self.qctl).decode("latin-1")
            self.state = "data"
            answer = packet(seq, "Y")
        elif kind == "A" and self.state == "data":
            answer = packet(seq, "Y")
        elif kind == "D" and self.state == "data" and self.fault is not None:
            fault, self.fault = self.fault, None
            if fault == "nak":
                return self.nak()
            # Acknowledges the packet before this one, as a lost answer would.
            self.data += decode(data, self.qctl)
            self.expected = (seq + 1) % 64
            return packet((seq - 1) % 64, "Y")
        elif kind == "D" and self.state == "data":
            self.data += decode(data, self.qctl)
            answer = packet(seq, "Y")
        elif kind == "Z" and self.state == "data":
            self.state = "eof"
            answer = packet(seq, "Y")
        elif kind == "B" and self.state in ("eof", "file"):
            self.state = "done"
            answer = packet(seq, "Y")
        elif kind == "E":
            return self.fail("sender error: " + decode(data, self.qctl).decode("latin-1"))
        else:
            return self.fail("unexpected %s in %s" % (kind, self.state))
        self.expected = (seq + 1) % 64
        self.last_answer = answer
        return answer
