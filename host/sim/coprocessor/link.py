"""The co-processor's side of the link over the firmware process's wire.

The wire carries envelopes (kind, port, length, payload): UART bytes, the
UART's credits (flow control), pin levels and flushes. Over it this side
runs the co-processor's life cycle (reset, boot-select into the ROM
bootloader), the leader echo of the synchronisation, then frames, which it
hands to the module registered for their channel."""

import collections
import selectors
import struct
import sys
import time

from .framing import FRAME_SIZE, build_frame, parse_frame

LINK_PORT = 0  # USART1
BOOTLOADER_PORT = 1  # USART2

LINE_REQUEST = 0  # PA0, shared open-drain request line
LINE_RESET = 1  # PA4, active low
LINE_BOOT_SELECT = 2  # PC7, low through reset: ROM bootloader

LEADERS = (0x55, 0xAA)
# After the last echo the firmware flushes its FIFOs; frames wait this long.
QUIET_AFTER_SYNC_S = 0.02
REQUEST_PULSE_S = 0.001


class Link:
    """The link's side of the co-processor, with its counters and event log."""

    def __init__(self, loop, boot_delay_s, verbose):
        self.loop = loop
        self.boot_delay_s = boot_delay_s
        self.verbose = verbose
        self.wire = None
        self.wire_in = b""
        self.lines = {LINE_REQUEST: 1, LINE_RESET: 1, LINE_BOOT_SELECT: 1}
        self.driving_request = False
        self.switch_position = 0
        self.echo = None  # None, "same" or a channel number
        self.mute = False
        self.faults = []  # for the next outgoing frames
        self.counters = {}
        self.received = []  # (channel, payload) of valid frames
        self.boot_count = 0
        self.state = "off"
        self.credit_reset()
        self.raw_out = bytearray()  # leader echoes, ahead of frames
        # Frames waiting: [channel, payload, size override, corrupt, built
        # frame or None]. The next one is built while the firmware takes the
        # one before, so a credit is answered at once.
        self.frames_out = collections.deque()
        self.current = b""  # the frame being sent
        self.rx = bytearray()
        self.quiet_timer = None
        self.boot_timer = None
        self.delay_until = 0.0
        self.channels = {}  # channel number: module with on_message(payload)
        self.bootloader = None  # the ROM bootloader on USART2, when plugged in
        self.boot(initial=True)

    # Log and counters ---------------------------------------------------------

    def log(self, text):
        if self.verbose:
            sys.stderr.write("917: %.3f %s\n" % (time.monotonic(), text))
            sys.stderr.flush()

    def count(self, name, n=1):
        self.counters[name] = self.counters.get(name, 0) + n

    # Wire ---------------------------------------------------------------------

    def credit_reset(self):
        # Credit, and the bytes granted and sent since it was last zero:
        # granted - sent is the credit.
        self.credit = 0
        self.granted = 0
        self.sent = 0
        self.credit_epoch = getattr(self, "credit_epoch", -1) + 1

    def bytes_ahead(self):
        """Bytes that leave before anything queued now: what is queued
        already, the frame partly sent and the leader echoes."""
        ahead = len(self.raw_out) + len(self.current)
        for entry in self.frames_out:
            if entry[4] is None:
                entry[4] = build_frame(entry[0], entry[1], size_override=entry[2], corrupt=entry[3])
            ahead += len(entry[4])
        return ahead

    def attach(self, conn):
        if self.wire is not None:
            self.detach()
        self.wire = conn
        self.wire_in = b""
        self.credit_reset()
        # Blocking: reads follow the selector, and the wire always reads.
        conn.setblocking(True)
        self.loop.selector.register(conn, selectors.EVENT_READ, self.on_wire)
        self.log("firmware connected")
        self.count("connections")
        # Anything half sent belonged to the previous firmware run.
        self.current = b""
        self.rx.clear()
        self.put(b"P", 0, bytes([LINE_REQUEST, 1 if self.driving_request else 0]))

    def detach(self):
        if self.wire is None:
            return
        try:
            self.loop.selector.unregister(self.wire)
        except (KeyError, ValueError):
            pass
        self.wire.close()
        self.wire = None
        self.credit_reset()
        self.log("firmware disconnected")

    def put(self, kind, port, payload):
        if self.wire is None:
            return
        data = kind + bytes([port]) + struct.pack("<H", len(payload)) + payload
        try:
            self.wire.sendall(data)
        except OSError:
            self.detach()

    def on_wire(self, conn, mask):
        # A select round can still hand over a connection that was dropped
        # earlier in the same round (a failed send detaches it).
        if conn is not self.wire:
            return
        try:
            data = conn.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.detach()
            return
        self.wire_in += data
        while len(self.wire_in) >= 4:
            kind, port, size = self.wire_in[0:1], self.wire_in[1], struct.unpack_from("<H", self.wire_in, 2)[0]
            if len(self.wire_in) < 4 + size:
                break
            payload = self.wire_in[4 : 4 + size]
            self.wire_in = self.wire_in[4 + size :]
            self.on_envelope(kind, port, payload)
        self.pump()

    def on_envelope(self, kind, port, payload):
        if kind == b"D" and port == LINK_PORT:
            self.on_link_bytes(payload)
        elif kind == b"D" and port == BOOTLOADER_PORT:
            self.count("bootloader_bytes", len(payload))
            if self.bootloader is not None:
                self.bootloader.on_bytes(payload)
        elif kind == b"R" and port == BOOTLOADER_PORT and len(payload) >= 4:
            if self.bootloader is not None:
                self.bootloader.on_rate(struct.unpack_from("<I", payload)[0])
        elif kind == b"C" and port == LINK_PORT:
            granted = struct.unpack("<I", payload)[0]
            self.credit += granted
            self.granted += granted
        elif kind == b"P" and len(payload) >= 2:
            self.on_line(payload[0], payload[1])

    # Lines --------------------------------------------------------------------

    def on_line(self, line, level):
        previous = self.lines.get(line, 1)
        self.lines[line] = level
        if line == LINE_REQUEST and previous == 1 and level == 0 and not self.driving_request:
            self.count("line_requests_seen")
            if self.state in ("frames", "sync", "settling"):
                self.log("firmware asks for synchronisation")
                # Its 'X' also tells the wire where the bytes of the dropped
                # frame end: the wire drops them from the firmware's edge on.
                self.enter_sync()
        elif line == LINE_RESET:
            if previous == 1 and level == 0:
                self.log("held in reset")
                self.power_down()
            elif previous == 0 and level == 1:
                self.boot(initial=False)

    def request_resync(self):
        self.enter_sync()
        self.driving_request = True
        self.put(b"P", 0, bytes([LINE_REQUEST, 1]))
        self.count("resync_requests")

        def release():
            self.driving_request = False
            self.put(b"P", 0, bytes([LINE_REQUEST, 0]))

        self.loop.later(REQUEST_PULSE_S, release)

    # Life cycle ---------------------------------------------------------------

    def power_down(self):
        self.state = "off"
        if self.bootloader is not None:
            self.bootloader.leave()
        self.loop.cancel(self.boot_timer)
        self.loop.cancel(self.quiet_timer)
        self.abandon_frames()

    def boot(self, initial):
        self.power_down()
        self.boot_count += 1
        if not initial:
            # A restart loses what the chip held in RAM.
            for module in self.channels.values():
                if hasattr(module, "on_restart"):
                    module.on_restart()
        if self.lines.get(LINE_BOOT_SELECT, 1) == 0 and not initial:
            # The ROM bootloader owns USART2; the link UART stays silent
            # and does not let the firmware send.
            self.state = "bootloader"
            self.put(b"F", LINK_PORT, b"\x01")
            self.log("ROM bootloader")
            if self.bootloader is not None:
                self.bootloader.enter()
            return
        self.put(b"F", LINK_PORT, b"\x00")
        self.state = "booting"
        self.log("booting the normal firmware")

        def ready():
            self.boot_timer = None
            self.state = "sync"
            # As the real firmware does after its own boot.
            self.request_resync()

        self.boot_timer = self.loop.later(self.boot_delay_s, ready)

    def abandon_frames(self):
        if self.current:
            self.count("frames_abandoned")
        self.current = b""
        self.raw_out.clear()
        self.rx.clear()
        # What was sent but not yet taken by the firmware's UART is gone.
        self.put(b"X", LINK_PORT, b"")
        self.credit_reset()

    def enter_sync(self):
        self.loop.cancel(self.quiet_timer)
        self.abandon_frames()
        self.state = "sync"

    # Link ---------------------------------------------------------------------

    def on_link_bytes(self, data):
        self.count("bytes_in", len(data))
        if self.state == "sync":
            for byte in data:
                if self.mute or self.state != "sync":
                    continue
                if byte == LEADERS[0]:
                    self.raw_out.append(byte)
                elif byte == LEADERS[1]:
                    self.raw_out.append(byte)
                    self.state = "settling"
                    self.quiet_timer = self.loop.later(QUIET_AFTER_SYNC_S, self.synced)
            return
        if self.state == "settling" and time.monotonic() >= self.quiet_timer[0]:
            # The quiet time is over but its timer has not run yet (a busy
            # machine ran this process late, and the loop reads before it
            # runs due timers): these bytes are the firmware's first frame.
            self.loop.cancel(self.quiet_timer)
            self.synced()
        if self.state != "frames":
            return
        self.rx += data
        while len(self.rx) >= FRAME_SIZE:
            frame = bytes(self.rx[:FRAME_SIZE])
            del self.rx[:FRAME_SIZE]
            self.on_frame(frame)

    def synced(self):
        self.quiet_timer = None
        self.state = "frames"
        self.rx.clear()
        self.count("syncs")
        self.log("in sync")
        # The firmware assumes the first position until told.
        self.send_input(bytes([1, 0, self.switch_position, 0]))
        for module in self.channels.values():
            if hasattr(module, "on_sync"):
                module.on_sync()

    def on_frame(self, frame):
        parsed = parse_frame(frame)
        if parsed is None:
            self.count("frames_bad")
            self.log("bad frame from the firmware: resynchronising")
            self.request_resync()
            return
        channel, payload = parsed
        self.count("frames_in")
        self.count("ch%d_frames_in" % channel)
        self.count("ch%d_bytes_in" % channel, len(payload))
        self.received.append((channel, payload))
        del self.received[:-256]
        if self.echo is not None:
            self.queue_frame(channel if self.echo == "same" else self.echo, payload)
        elif channel in self.channels:
            self.channels[channel].on_message(payload)

    def queue_frame(self, channel, payload):
        fault = self.faults.pop(0) if self.faults else None
        if fault is not None and fault[0] == "drop":
            self.count("frames_dropped")
            return
        size = None
        if fault is not None and fault[0] == "size":
            size = fault[1]
        corrupt = fault is not None and fault[0] == "crc"
        if fault is not None and fault[0] == "delay":
            self.delay_until = max(self.delay_until, time.monotonic() + fault[1] / 1000.0)
            self.loop.later(fault[1] / 1000.0, self.pump)
        self.count("ch%d_frames_out" % channel)
        self.count("ch%d_bytes_out" % channel, len(payload))
        self.frames_out.append([channel, payload, size, corrupt, None])
        self.pump()

    def next_frame(self):
        """The first waiting frame, built (None when there is none)."""
        if not self.frames_out:
            return None
        entry = self.frames_out[0]
        if entry[4] is None:
            entry[4] = build_frame(entry[0], entry[1], size_override=entry[2], corrupt=entry[3])
        return entry[4]

    def send_input(self, payload):
        self.queue_frame(0, payload)

    def pump(self):
        if self.wire is None:
            return
        while self.credit > 0:
            if self.raw_out:
                n = min(self.credit, len(self.raw_out))
                chunk = bytes(self.raw_out[:n])
                del self.raw_out[:n]
            elif self.state == "frames":
                if not self.current:
                    if not self.frames_out or time.monotonic() < self.delay_until:
                        return
                    self.current = self.next_frame()
                    self.frames_out.popleft()
                    self.count("frames_out")
                n = min(self.credit, len(self.current))
                chunk, self.current = self.current[:n], self.current[n:]
            else:
                return
            self.credit -= len(chunk)
            self.sent += len(chunk)
            self.put(b"D", LINK_PORT, chunk)
        # Out of credit: have the next frame ready for the next one.
        if self.state == "frames":
            self.next_frame()
