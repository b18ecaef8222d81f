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
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "sim"))
from coprocessor.bootloader import Bootloader, garble, rps_version  # noqa: E402
from coprocessor.kermit import KermitReceiver, check1, packet  # noqa: E402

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
        deadline = time.monotonic() + TRANSFER_LIMIT_S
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
            proc.wait(timeout=TRANSFER_LIMIT_S)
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
