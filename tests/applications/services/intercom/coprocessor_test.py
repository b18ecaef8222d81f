#!/usr/bin/python3
"""The co-processor program on its own: its frame codec against crcmod, and
its side of the link driven over the wire socket by a scripted chip."""

import os
import random
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import crcmod
from coprocessor import framing, link, loop
from support import board_harness as bh
from support.source_tree import SOURCE_DIR

SCRIPT = os.path.join(SOURCE_DIR, "host", "sim", "coprocessor", "coprocessor.py")

oracle = crcmod.mkCrcFun(0x10007, initCrc=0, rev=False, xorOut=0)


class Codec(unittest.TestCase):
    def test_vectors(self):
        cases = [
            (b"123456789", 0xEF6F),
            (b"", 0x0000),
            (bytes([3, 0, 0]), 0x003F),
            (bytes([0, 4, 0, 0, 0, 1, 0]), 0xAB07),
        ]
        for data, crc in cases:
            with self.subTest(data=data.hex()):
                self.assertEqual(framing.crc16(data), crc)
                self.assertEqual(framing.crc16_table(data), crc)
                self.assertEqual(oracle(data), crc)

    def test_random_buffers_match_crcmod(self):
        rng = random.Random(7)
        for _ in range(200):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1100)))
            self.assertEqual(framing.crc16(data), oracle(data))
            self.assertEqual(framing._crc16_bitwise(data), oracle(data))
            # The loop the program falls back on without crcmod.
            self.assertEqual(framing.crc16_table(data), oracle(data))

    def test_frame_layout(self):
        frame = framing.build_frame(0, bytes([0, 0, 1, 0]))
        self.assertEqual(len(frame), 1024)
        self.assertEqual(frame[:7], bytes([0, 4, 0, 0, 0, 1, 0]))
        self.assertEqual(frame[1022:], bytes([0x07, 0xAB]))
        self.assertEqual(framing.parse_frame(frame), (0, bytes([0, 0, 1, 0])))

    def test_faulty_frames_are_refused(self):
        payload = bytes(range(10))
        self.assertIsNone(framing.parse_frame(framing.build_frame(3, payload, corrupt=True)))
        for size in (1020, 65535):
            with self.subTest(size=size):
                frame = framing.build_frame(3, payload, size_override=size)
                self.assertEqual(struct.unpack_from("<H", frame, 1)[0], size)
                self.assertIsNone(framing.parse_frame(frame))
        # Bytes past the size are not covered.
        frame = bytearray(framing.build_frame(3, payload))
        frame[500] ^= 0xFF
        self.assertEqual(framing.parse_frame(bytes(frame)), (3, payload))


def connect(path):
    """A connection to one of the program's sockets once it listens there."""
    deadline = bh.deadline(10)
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class Chip:
    """The firmware's end of the wire, written from the envelope layout."""

    def __init__(self, path):
        self.sock = connect(path)
        self.sock.settimeout(0.05)
        self.buffer = b""
        self.received = bytearray()
        self.lines = []
        self.flow = []  # the firmware's CTS as the program holds it: 1 held, 0 free

    def send(self, kind, port, payload):
        self.sock.sendall(kind + bytes([port]) + struct.pack("<H", len(payload)) + payload)

    def credit(self, n):
        self.send(b"C", 0, struct.pack("<I", n))

    def uart(self, data):
        self.send(b"D", 0, data)

    def line(self, pin, level):
        self.send(b"P", 0, bytes([pin, level]))

    def poll(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            self.buffer += data
            while len(self.buffer) >= 4:
                size = struct.unpack_from("<H", self.buffer, 2)[0]
                if len(self.buffer) < 4 + size:
                    break
                kind, payload = self.buffer[0:1], self.buffer[4 : 4 + size]
                self.buffer = self.buffer[4 + size :]
                if kind == b"D":
                    self.received += payload
                elif kind == b"P":
                    self.lines.append((payload[0], payload[1]))
                elif kind == b"F":
                    self.flow.append(payload[0])

    def wait_bytes(self, n, seconds=3):
        deadline = bh.deadline(seconds)
        while len(self.received) < n and time.monotonic() < deadline:
            self.poll(0.01)
        return len(self.received) >= n


class Program(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="coproc-")
        self.wire_path = os.path.join(self.dir, "wire")
        self.control_path = os.path.join(self.dir, "ctl")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.process = bh.spawn(
            ["/usr/bin/python3", SCRIPT, "--socket", self.wire_path, "--control", self.control_path,
             "--boot-delay", "20", "--quiet"])
        # Also when the set-up fails half-way: the program must not outlive the case.
        self.addCleanup(bh.stop_process, self.process)
        self.chip = Chip(self.wire_path)
        self.addCleanup(self.chip.sock.close)
        # The program opens its control socket right after the wire's.
        self.control = connect(self.control_path)
        self.addCleanup(self.control.close)
        self.control_file = self.control.makefile("rwb")
        self.addCleanup(self.control_file.close)

    def command(self, line):
        self.control_file.write(line.encode() + b"\n")
        self.control_file.flush()
        return self.control_file.readline().decode().strip()

    def wait_stats(self, *fields, seconds=30):
        """The program's counters once they show every one of `fields`."""
        deadline = bh.deadline(seconds)
        while True:
            stats = self.command("stats")
            if all(field in stats.split() for field in fields):
                return stats
            if time.monotonic() > deadline:
                self.fail("stats never showed %s: %s" % (" ".join(fields), stats))
            self.chip.poll(0.01)

    def sync(self):
        """The chip's handshake: pulse, 0x55 until echoed, 0xAA once."""
        self.chip.send(b"P", 0, bytes([0, 0]))
        self.chip.send(b"P", 0, bytes([0, 1]))
        end = bh.deadline()
        while True:
            start = len(self.chip.received)
            self.chip.credit(1)
            self.chip.uart(b"\x55")
            self.chip.poll(0.005)
            if 0x55 in self.chip.received[start:]:
                break
            if time.monotonic() > end:
                self.fail("no 0x55 echo")
        start = len(self.chip.received)
        self.chip.credit(1)
        self.chip.uart(b"\xAA")
        deadline = bh.deadline(2)
        while 0xAA not in self.chip.received[start:] and time.monotonic() < deadline:
            self.chip.poll(0.002)
        self.assertIn(0xAA, self.chip.received[start:])
        # Frames follow only after a quiet time.
        self.chip.received.clear()

    def frame(self):
        self.chip.credit(1024)
        self.assertTrue(self.chip.wait_bytes(1024))
        frame = bytes(self.chip.received[:1024])
        del self.chip.received[:1024]
        return frame

    def test_sync_then_the_switch_position_then_input_reports(self):
        self.wait_stats("state=sync")  # booted
        self.sync()
        frame = self.frame()
        (size,) = struct.unpack_from("<H", frame, 1)
        self.assertEqual((frame[0], size), (0, 4))
        self.assertEqual(struct.unpack_from("<H", frame, 1022)[0], oracle(frame[: 3 + size]))
        self.assertEqual(frame[3:7], bytes([1, 0, 0, 0]))
        self.assertEqual(self.command("switch"), "ok position=0 name=vorn")
        self.assertEqual(self.command("key start press"), "ok")
        self.assertEqual(self.frame()[3:7], bytes([0, 0, 2, 0]))
        # A click is both reports, the release already queued behind the
        # press: one credit for two frames brings both.
        self.assertEqual(self.command("key back click"), "ok")
        self.chip.credit(2048)
        self.assertTrue(self.chip.wait_bytes(2048))
        both = bytes(self.chip.received[:2048])
        del self.chip.received[:2048]
        self.assertEqual([framing.parse_frame(both[:1024]), framing.parse_frame(both[1024:])],
                         [(0, bytes([0, 0, 1, 0])), (0, bytes([0, 0, 1, 1]))])
        self.assertTrue(self.command("key back tap").startswith("error"))
        self.assertEqual(self.command("encoder 300"), "ok")
        self.assertEqual(self.frame()[3:7], bytes([2, 0]) + struct.pack("<h", 300))
        self.assertTrue(self.command("switch 5").startswith("error"))
        # The position kept is the last one sent, by whichever name.
        self.assertEqual(self.command("switch custom"), "ok")
        self.assertEqual(self.frame()[3:7], bytes([1, 0, 1, 0]))
        self.assertEqual(self.command("switch"), "ok position=1 name=status")

    def test_echo_and_faults(self):
        self.wait_stats("state=sync")  # booted
        self.sync()
        self.frame()  # switch position
        self.assertEqual(self.command("echo 7"), "ok")
        self.chip.uart(framing.build_frame(2, b"hello"))
        echoed = self.frame()
        self.assertEqual(framing.parse_frame(echoed), (7, b"hello"))
        self.assertEqual(self.command("fault crc"), "ok")
        self.assertEqual(self.command("send 1 0102"), "ok")
        bad = self.frame()
        self.assertNotEqual(struct.unpack_from("<H", bad, 1022)[0], oracle(bad[:5]))
        self.assertEqual(self.command("fault size 1020"), "ok")
        self.assertEqual(self.command("send 1 0102"), "ok")
        self.assertEqual(struct.unpack_from("<H", self.frame(), 1)[0], 1020)
        self.assertEqual(self.command("fault drop"), "ok")
        self.assertEqual(self.command("send 1 01"), "ok")
        self.assertEqual(self.command("send 1 02"), "ok")
        self.assertEqual(framing.parse_frame(self.frame()), (1, b"\x02"))
        self.assertEqual(self.command("fault delay 300"), "ok")
        start = time.monotonic()
        self.assertEqual(self.command("send 1 03"), "ok")
        self.assertEqual(framing.parse_frame(self.frame()), (1, b"\x03"))
        self.assertGreaterEqual(time.monotonic() - start, 0.25)

    def test_a_bad_frame_from_the_chip_makes_it_ask_for_a_resync(self):
        self.wait_stats("state=sync")  # booted
        self.sync()
        self.frame()
        self.chip.lines.clear()
        self.chip.uart(framing.build_frame(2, b"x", corrupt=True))
        deadline = bh.deadline(2)
        while (0, 1) not in self.chip.lines and time.monotonic() < deadline:
            self.chip.poll(0.01)
        self.assertIn((0, 1), self.chip.lines)  # pulled low
        self.assertIn("frames_bad=1", self.command("stats"))

    def test_a_stall_on_holds_the_chip_until_off(self):
        self.wait_stats("state=sync")  # booted
        self.assertTrue(self.command("stall soon").startswith("error"))
        self.assertEqual(self.command("stall on"), "ok")
        self.assertEqual(self.command("stall off"), "ok")
        self.assertEqual(self.command("stall off"), "ok")
        deadline = bh.deadline(30)
        while len(self.chip.flow) < 3 and time.monotonic() < deadline:
            self.chip.poll(0.01)
        # Nothing for the refused one; "off" frees the chip even when free.
        self.assertEqual(self.chip.flow, [1, 0, 0])

    def test_reset_line_and_boot_select(self):
        self.wait_stats("state=sync", "resync_requests=1")
        self.chip.line(2, 0)
        self.chip.send(b"P", 0, bytes([1, 0]))
        self.chip.send(b"P", 0, bytes([1, 1]))
        self.wait_stats("state=bootloader")
        self.chip.send(b"P", 0, bytes([2, 1]))
        self.chip.send(b"P", 0, bytes([1, 0]))
        self.chip.send(b"P", 0, bytes([1, 1]))
        # Back in its normal firmware, which asked for a resynchronisation.
        self.wait_stats("state=sync", "resync_requests=2")


class StaleWireEvent(unittest.TestCase):
    """One select round can hand over a connection that an earlier callback
    of the same round dropped: the firmware run that followed it stays."""

    def test_an_event_of_a_dropped_connection_leaves_the_current_one(self):
        wires = link.Link(loop.Loop(), boot_delay_s=0, verbose=False)
        old, old_peer = socket.socketpair()
        new, new_peer = socket.socketpair()
        try:
            wires.attach(old)
            wires.attach(new)  # the next firmware run; the old one is closed
            old_peer.close()
            wires.on_wire(old, 0)
            self.assertIs(wires.wire, new)
            wires.detach()
            wires.on_wire(new, 0)  # dropped already: nothing to do
            self.assertIsNone(wires.wire)
        finally:
            for s in (old, old_peer, new, new_peer):
                s.close()


class LateQuietTimer(unittest.TestCase):
    """A starved program reads the firmware's first frame in the same round
    as its quiet time ends, before the loop runs the due timer."""

    def test_a_frame_read_after_the_quiet_time_is_taken(self):
        wires = link.Link(loop.Loop(), boot_delay_s=0, verbose=False)
        wires.enter_sync()
        wires.on_link_bytes(b"\x55\xAA")
        self.assertEqual(wires.state, "settling")
        deadline = wires.quiet_timer[0]
        while time.monotonic() < deadline:
            time.sleep(deadline - time.monotonic())
        wires.on_link_bytes(framing.build_frame(3, b"\x01\x02"))
        self.assertEqual(wires.state, "frames")
        self.assertEqual(wires.received, [(3, b"\x01\x02")])
        self.assertEqual(wires.counters.get("syncs"), 1)


if __name__ == "__main__":
    unittest.main()
