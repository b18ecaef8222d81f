"""The firmware-update settings on the simulated board against an HTTPS
update server of the test's own (named with the launcher's --update-host):
the offer of the update checker, the download with its progress, the
SHA-256 check, and update-on-boot handed the bundle's stage."""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import zlib

from support import board_harness as bh
from support.source_tree import TESTS_DIR
from support import test_pki
from support.update_bundle import HW_TARGET, SRAM_IMAGE, bundle, manifest


MODE_LINE = r"^board: network mode (\w)"
# The device's own network namespace: any port is free there.
PORT = 8443
NEW_VERSION = "9.9.9-test"


def directory(sha256):
    return json.dumps({"channels": [
        {"id": "development", "versions": [
            {"version": NEW_VERSION, "files": [
                {"target": "f%d" % HW_TARGET, "type": "update_tar",
                 "url": "https://127.0.0.1:%d/bundle.tar" % PORT, "sha256": sha256}]}]}]})


class FwUpdateSystemTest(bh.BoardTestCase):
    prefix = "orlume-fw-update-"

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="orlume-fw-update-peer-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.pki = test_pki.make(os.path.join(self.work, "pki"))
        self.files = os.path.join(self.work, "files")
        os.makedirs(self.files)
        self.stage = random.Random(11).randbytes(200000)
        self.tar = bundle([("update.json", manifest(self.stage)), ("stage.bin", self.stage)])
        with open(os.path.join(self.files, "bundle.tar"), "wb") as f:
            f.write(self.tar)

    def offer(self, sha256):
        with open(os.path.join(self.files, "directory.json"), "w") as f:
            f.write(directory(sha256))

    def press_until(self, key, pattern, start):
        """Short presses of `key` until `pattern` shows after `start`: a
        press made before the application listens is lost."""
        end = bh.deadline()
        while True:
            self.board.click(key)
            try:
                return self.board.wait_for(pattern, start, try_s=5)
            except AssertionError:
                if time.monotonic() > end:
                    raise

    def command(self, session, line):
        session.send(line.encode() + b"\r")
        return session.wait_for(b"\r\n" + bh.PROMPT).decode("utf-8", "replace")

    def open_fw_update(self):
        """The device on Wi-Fi with the update server, the application open."""
        board = self.start("--update-host", "127.0.0.1:%d" % PORT)
        mode = re.match(MODE_LINE, board.lines[board.wait_for(MODE_LINE)]).group(1)
        if mode != "a":
            self.skipTest("Wi-Fi needs the network namespaces of mode a (root)")
        self.pass_first_start()
        board.wait_for(r"\[Loader\] Starting Vorn")
        # The server lives in the device's network, where its 127.0.0.1 is.
        line = board.lines[board.wait_for(r"device netns (\S+),")]
        namespace = re.search(r"device netns (\S+),", line).group(1)
        ca_dir = self.ext("apps_assets", "ca")
        os.makedirs(ca_dir, exist_ok=True)
        shutil.copy(os.path.join(self.pki, "ca.pem"), os.path.join(ca_dir, "cacert.pem"))
        peer = bh.spawn(["nsenter", "--net=" + namespace, "/usr/bin/python3",
                         os.path.join(TESTS_DIR, "lib", "fetch", "https_peer.py"), str(self.pki),
                         self.files, str(PORT)],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(bh.stop_process, peer)
        self.addCleanup(peer.stdin.close)
        self.assertEqual(int(peer.stdout.readline()), PORT)

        board.wait_cli()
        shell = self.shell = self.session(timeout=120)
        # An update needs a charged battery, or USB power with the Debug flag.
        self.plug_usb_power()
        self.command(shell, "sysctl debug 1")
        self.assertEqual(board.command("cop ap add Home wpa2 secret123"), "ok")
        start = board.mark()
        self.command(shell, "wifi connect Home wpa2 secret123")
        board.wait_for(r"\[WifiSrv\] .*Connection success", start, 90)

        start = board.mark()
        self.command(shell, 'loader open "Settings menu" fw_update')
        selected = board.lines[board.wait_for(r"\[SettingsMenu\] Row \d+ selected", start)]
        row = re.search(r"Row (\d+) selected", selected).group(1)
        self.assertTrue(any(l.endswith("[SettingsMenu] Row %s: FW update" % row)
                            for l in board.since(start)), board.since(start))
        self.press_until("ok", r"\[Loader\] Starting Firmware update", start)
        board.wait_for(r'\[FwUpdate\] Check result 0, offered version "%s"' % re.escape(NEW_VERSION),
                       start, 120)
        return board

    def download(self):
        """OK on the offer; the progress shown until the bundle is whole."""
        board = self.board
        start = board.mark()
        self.press_until("ok", r"\[FwUpdate\] Progress \d+%", start)
        board.wait_for(r"\[FwUpdate\] Status: Checking sha256\.\.\.", start, 120)
        shown = [int(m.group(1)) for m in
                 (re.search(r"\[FwUpdate\] Progress (\d+)%", l) for l in board.since(start)) if m]
        self.assertEqual(shown, sorted(shown), shown)
        self.assertTrue(all(0 < value <= 100 for value in shown), shown)
        with open(self.ext("update", "bundle.tar"), "rb") as f:
            self.assertEqual(f.read(), self.tar)
        return start

    def test_an_offered_update_is_downloaded_checked_and_installed_on_boot(self):
        self.offer(hashlib.sha256(self.tar).hexdigest())
        board = self.open_fw_update()
        start = self.download()
        board.wait_for(r"\[FwUpdate\] Status: Installing\.\.\.", start, 60)
        reset = board.wait_for(r"^board: reset \(software reset\), starting again", start, 120)
        report = board.wait_for(r"^mcu: SRAM image of \d+ bytes", reset)
        self.assertEqual(board.lines[report], "mcu: SRAM image of %d bytes, CRC-32 %08X"
                         % (len(self.stage), zlib.crc32(self.stage)))
        jump = board.wait_for(r"^board: reset \(jump to SRAM\), starting again", report)
        with open(os.path.join(self.dir, SRAM_IMAGE), "rb") as f:
            self.assertEqual(f.read(), self.stage)
        mode = board.wait_for(r"\[I\]\[Norvane\] Boot mode 0$", jump)
        board.wait_for("Startup complete", mode)
        with open(self.ext(".sys_update.txt"), "rb") as f:
            self.assertEqual(f.read(), b"/ext/update/staging/update.json")

    def test_a_bundle_with_another_sha256_is_refused(self):
        self.offer("0" * 64)
        board = self.open_fw_update()
        start = self.download()
        board.wait_for(r"\[FwUpdate\] Status: Error: sha256 mismatch", start, 60)
        # Nothing installed: the device answers on, without a reset.
        self.command(self.shell, "sysctl debug 1")
        self.assertFalse([l for l in board.since(start) if l.startswith("board: reset")])
        self.assertFalse(os.path.exists(self.ext("update", "staging", "update.json")))


if __name__ == "__main__":
    unittest.main()
