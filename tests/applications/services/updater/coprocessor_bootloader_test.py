"""The co-processor program's ROM bootloader and its Kermit receiver, on
their own: Debian's gkermit sends files to the receiver over a
pseudo-terminal, and the bootloader's dialogue runs against a scripted
link."""
import os
import pty
import random
import select
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from support import board_harness as bh
from coprocessor.bootloader import Bootloader, garble, rps_version
from coprocessor.kermit import KermitReceiver, check1, packet

GKERMIT = shutil.which("gkermit")
# Generous: only a broken receiver makes a transfer take this long.
TRANSFER_LIMIT_S = 60


def send_with_gkermit(data):
    """Runs `gkermit -s` on a file holding `data`; returns the receiver."""
    folder = tempfile.mkdtemp(prefix="orlume-kermit-")
    try:
        path = os.path.join(folder, "image.rps")
        with open(path, "wb") as f:
            f.write(data)
        master, slave = pty.openpty()
        tty_mode = subprocess.run(["stty", "raw", "-echo"], stdin=slave)
        assert tty_mode.returncode == 0
        proc = subprocess.Popen([GKERMIT, "-i", "-s", "image.rps"], cwd=folder, stdin=slave, stdout=slave,
                                stderr=subprocess.DEVNULL)
        os.close(slave)
        receiver = KermitReceiver()
        deadline = bh.deadline(TRANSFER_LIMIT_S)
        try:
            while receiver.state not in ("done", "error") and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1.0)
                if not ready:
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                answer = receiver.feed(chunk)
                if answer:
                    os.write(master, answer)
            proc.wait(timeout=bh.scaled(TRANSFER_LIMIT_S))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)
        return receiver, proc.returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@unittest.skipIf(GKERMIT is None, "gkermit is not installed (scripts/setup.sh installs it)")
class GkermitSendsToTheReceiver(unittest.TestCase):
    def test_files_arrive_whole(self):
        cases = [
            ("empty", b""),
            ("every byte value", bytes(range(256)) * 8),
            ("zeros", bytes(9000)),
            ("random", random.Random(9).randbytes(40000)),
            ("prefix bytes", b"#" * 3000 + b"\x23\x0d\x7f\x80\xff" * 100),
        ]
        for name, data in cases:
            with self.subTest(case=name):
                receiver, code = send_with_gkermit(data)
                self.assertEqual(receiver.state, "done", receiver.error)
                self.assertEqual(bytes(receiver.data), data)
                self.assertEqual(receiver.name.lower(), "image.rps")
                self.assertEqual(code, 0)


class ReceiverAnswers(unittest.TestCase):
    def test_send_init_is_answered_with_thirteen_fields(self):
        receiver = KermitReceiver()
        # The firmware's Send-Init with its reset values.
        send_init = bytes.fromhex("01 30 20 53 7E 22 20 40 2D 23 4E 31 20 22 20 7E 7E 33 0D")
        answer = receiver.feed(send_init)
        self.assertEqual(answer[3:4], b"Y")
        self.assertEqual(answer[1] - 32 - 3, 13)
        self.assertEqual(answer[-2], check1(answer[1:-2]))

    def test_a_bad_check_is_refused_with_a_nak(self):
        receiver = KermitReceiver()
        broken = bytearray(packet(0, "S", b"~"))
        broken[-2] ^= 1
        self.assertEqual(receiver.feed(bytes(broken))[3:4], b"N")

    def test_switches_for_the_senders_error_paths(self):
        send_init = packet(0, "S", bytes.fromhex("7E 22 20 40 2D 23 4E 31 20 22 20 7E 7E"))
        cases = [
            # (receiver, answer to the first data packet: type, sequence number)
            (KermitReceiver(fault="nak"), b"N", 2),
            (KermitReceiver(fault="stale"), b"Y", 1),
            # A normal packet above the announced maximum.
            (KermitReceiver(max_normal=12), b"N", 2),
        ]
        for receiver, kind, seq in cases:
            with self.subTest(fault=receiver.fault, max_normal=receiver.max_normal):
                answer = receiver.feed(send_init)
                self.assertEqual(answer[4] - 32, receiver.max_normal)
                self.assertEqual(receiver.feed(packet(1, "F", b"FIRMWA.RPS"))[3:4],
                                 b"N" if receiver.max_normal < 13 else b"Y")
                if receiver.max_normal < 13:
                    continue
                answer = receiver.feed(packet(2, "D", b"abc"))
                self.assertEqual((answer[3:4], answer[2] - 32), (kind, seq))
                # Only the first data packet: the next is acknowledged as usual.
                self.assertEqual(receiver.feed(packet(3 if kind == b"Y" else 2, "D", b"d"))[3:4], b"Y")

    def test_announced_extended_maximum_is_held(self):
        receiver = KermitReceiver(max_long=200)
        answer = receiver.feed(packet(0, "S", bytes.fromhex("7E 22 20 40 2D 23 4E 31 20 22 20 7E 7E")))
        self.assertEqual((answer[4 + 11] - 32) * 95 + answer[4 + 12] - 32, 200)
        receiver.feed(packet(1, "F", b"FIRMWA.RPS"))

        def long_packet(seq, data):
            n = len(data) + 1
            head = bytes([32, seq + 32, ord("D"), n // 95 + 32, n % 95 + 32])
            head += bytes([check1(head)])
            return b"\x01" + head + data + bytes([check1(head + data)]) + b"\r"

        # The check counts in: 199 data bytes fit, 200 do not.
        self.assertEqual(receiver.feed(long_packet(2, b"#@" * 100))[3:4], b"N")
        self.assertEqual(receiver.feed(long_packet(2, b"#@" * 99 + b"a"))[3:4], b"Y")


class FakeLink:
    def __init__(self):
        self.out = []  # (kind, port, payload)
        self.loop = self

    def put(self, kind, port, payload):
        self.out.append((kind, port, payload))

    def log(self, text):
        pass

    def later(self, delay, callback):
        callback()

    def text(self):
        return b"".join(p for k, _, p in self.out if k == b"D").decode("latin-1")

    def rates(self):
        return [struct.unpack("<I", p)[0] for k, _, p in self.out if k == b"R"]


class BootloaderDialogue(unittest.TestCase):
    def setUp(self):
        self.link = FakeLink()
        self.boot = Bootloader(self.link, 1)
        self.boot.enter()

    def test_menu_rate_change_and_image_prompts(self):
        self.assertIn("Enter 'U'", self.link.text())
        self.boot.on_rate(115200)
        self.boot.on_bytes(b"\x00U")
        self.assertIn("BootLoader Version", self.link.text())
        self.assertIn("Change UART Baud Rate\r\n", self.link.text())
        self.boot.on_bytes(b"b")
        self.assertTrue(self.link.text().endswith("5 115200\r\n"))
        self.boot.on_bytes(b"4")
        self.assertEqual(self.boot.rate, 921600)
        # A leader still at the old rate arrives garbled and is not answered.
        self.boot.on_bytes(b"U")
        self.assertNotIn("Baud Rate was updated", self.link.text())
        self.boot.on_rate(921600)
        self.boot.on_bytes(b"U")
        self.assertEqual(self.link.rates()[-1], 921600)
        self.assertIn("\x55Baud Rate was updated successfully!\r\n", self.link.text())
        self.boot.on_bytes(b"U")
        self.assertTrue(self.link.text().endswith("Enter Next Command"))
        self.boot.on_bytes(b"B")
        self.assertTrue(self.link.text().endswith("Enter Wireless Image No(0-f)"))
        self.boot.on_bytes(b"0")
        self.assertTrue(self.link.text().endswith("Send NWP firmware(*.rps) "))

    def test_verdict_with_the_last_ack_goes_in_one_write(self):
        self.boot.verdict_with_ack = True
        self.boot.on_rate(115200)
        for byte in (b"U", b"B", b"0"):
            self.boot.on_bytes(byte)
        send_init = bytes.fromhex("7E 22 20 40 2D 23 4E 31 20 22 20 7E 7E")
        # An image as long as an RPS header, of bytes sent unquoted.
        for seq, kind, data in ((0, "S", send_init), (1, "F", b"FIRMWA.RPS"), (2, "D", b"A" * 60),
                                (3, "Z", b""), (4, "B", b"")):
            self.boot.on_bytes(packet(seq, kind, data))
        last = self.link.out[-1][2]
        self.assertTrue(last.startswith(packet(4, "Y")), last)
        self.assertTrue(last.endswith(b"\r\nUpgradation Successful\r\n"), last)

    def test_garbling_never_keeps_a_byte(self):
        for byte in range(256):
            self.assertNotEqual(garble(byte), byte)

    def test_rps_version_format(self):
        image = bytearray(48)
        image[12:16] = bytes([8, 0, 14, 2])
        image[44:48] = bytes([0, 0, 0x11, 0x17])
        self.assertEqual(rps_version(bytes(image)), "1711.2.14.0.0.0.8")
        self.assertIsNone(rps_version(bytes(47)))


if __name__ == "__main__":
    unittest.main()
