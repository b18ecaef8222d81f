#!/usr/bin/python3
"""The fetch command against a real HTTPS server with the test CA, in the
device's own network: a file saved with its SHA-256, failures that leave
no file, a missing CA bundle, a stalled server."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support.board_harness import ANSI, PROMPT, BoardTestCase
from support import board_harness as bh
from support import test_pki

HERE = os.path.dirname(os.path.abspath(__file__))


class FetchSystemTest(BoardTestCase):
    prefix = "orlume-fetch-"

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="orlume-fetch-peer-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.pki = test_pki.make(os.path.join(self.work, "pki"))
        self.files = os.path.join(self.work, "files")
        os.makedirs(self.files)
        self.payload = os.urandom(300 * 1024 + 17)
        with open(os.path.join(self.files, "blob.bin"), "wb") as f:
            f.write(self.payload)
        self.boot()
        self.ext = os.path.join(self.dir, "emmc", "vol1")
        self.install_ca(True)
        self.port = self.start_peer()

    def install_ca(self, present):
        ca_dir = os.path.join(self.ext, "apps_assets", "ca")
        os.makedirs(ca_dir, exist_ok=True)
        target = os.path.join(ca_dir, "cacert.pem")
        if present:
            shutil.copy(os.path.join(self.pki, "ca.pem"), target)
        elif os.path.exists(target):
            os.remove(target)

    def start_peer(self, address="127.0.0.1"):
        # The device's 127.0.0.1 is its own network's when it has one.
        namespace = None
        for line in self.board.lines:
            found = re.search(r"device netns (\S+),", line)
            if found:
                namespace = found.group(1)
        command = ["/usr/bin/python3", os.path.join(HERE, "https_peer.py"), str(self.pki), self.files, "0",
                   address]
        if namespace:
            command = ["nsenter", "--net=" + namespace] + command
        peer = bh.spawn(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(bh.stop_process, peer)
        self.addCleanup(peer.stdin.close)
        return int(peer.stdout.readline())

    def fetch(self, args, timeout=90):
        session = self.session(timeout=timeout)
        session.send(("fetch %s\r\n" % args).encode())
        session.wait_for(b"\n")  # the echo
        return ANSI.sub("", session.wait_for(PROMPT).decode(errors="replace"))

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def saved(self, name):
        return os.path.join(self.ext, "downloads", name)

    def test_a_file_is_saved_with_its_bytes(self):
        for path in ("/blob.bin", "/nolen/blob.bin", "/keepalive/blob.bin"):
            out = self.fetch("%s /ext/downloads/blob.bin" % self.url(path))
            self.assertIn("File successfully saved to /ext/downloads/blob.bin", out, path)
            with open(self.saved("blob.bin"), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(),
                                 hashlib.sha256(self.payload).hexdigest(), path)
        # With a length the progress line shows the whole size; without, only the speed.
        self.assertRegex(self.fetch("%s /ext/downloads/b2.bin" % self.url("/blob.bin")),
                         r"Downloaded: \[100%\] \[=+\] .*300kB/300kB")

    def test_failed_answers_leave_no_file(self):
        cases = [("/missing.bin", "HTTP status 404"), ("/cut/blob.bin", "Body cut short")]
        for path, error in cases:
            out = self.fetch("%s /ext/downloads/x.bin" % self.url(path))
            self.assertIn("Error: " + error, out, path)
            self.assertIn("Failed to save file to /ext/downloads/x.bin", out, path)
            self.assertFalse(os.path.exists(self.saved("x.bin")), path)

    def test_without_the_ca_bundle_nothing_is_fetched(self):
        self.install_ca(False)
        out = self.fetch("%s /ext/downloads/x.bin" % self.url("/blob.bin"))
        self.assertIn("Failed to read CA certificate bundle", out)
        self.assertFalse(os.path.exists(self.saved("x.bin")))

    def test_a_stalled_server_times_out(self):
        out = self.fetch("%s /ext/downloads/x.bin" % self.url("/stall"), timeout=120)
        self.assertIn("Timeout: no data for 15000 ms", out)
        self.assertFalse(os.path.exists(self.saved("x.bin")))

    def test_a_path_outside_the_volumes_is_refused(self):
        out = self.fetch("%s /data/x.bin" % self.url("/blob.bin"))
        self.assertIn("Error: Failed to open file /data/x.bin", out)

    def test_without_a_path_the_answer_is_printed(self):
        with open(os.path.join(self.files, "text.txt"), "wb") as f:
            f.write(b"line one\r\nbell\x07\r\n")
        out = self.fetch(self.url("/text.txt"))
        self.assertIn("HTTP/1.1 200 OK", out)
        self.assertIn("line one", out)
        self.assertIn("bell [07] ", out)
        # A server's control bytes never reach the terminal as they are;
        # UTF-8 text does.
        with open(os.path.join(self.files, "esc.txt"), "wb") as f:
            f.write(b"red\x1b[31mX\x1b]0;title\x07 tab\tdel\x7f nul\x00 caf\xc3\xa9\r\n")
        session = self.session(timeout=90)
        session.send(("fetch %s\r\n" % self.url("/esc.txt")).encode())
        session.wait_for(b"\n")
        raw = session.wait_for(PROMPT)
        body = raw[raw.index(b"red"):]
        self.assertEqual(body[:body.index(b"\r\n")],
                         b"red [1b] [31mX [1b] ]0;title [07]  tab [09] del [7f]  nul [00]  caf\xc3\xa9")
        self.assertNotIn(b"\x1b]", raw)
        self.assertNotIn(b"\x7f", raw)
        # Any answer is shown, a 404 as well.
        self.assertIn("not here", self.fetch(self.url("/none.txt")))

    def test_update_install_web_downloads_the_bundle(self):
        with open(os.path.join(self.files, "bundle.tar"), "wb") as f:
            f.write(b"not a tar archive" * 100)
        # An update needs a charged battery, or USB power with the Debug flag.
        self.plug_usb_power()
        self.fetch_line("sysctl debug 1")
        cases = [
            # (path, the command's verdict, the firmware's log line)
            # The bundle arrives and the flow goes on to unpack it (and fails there),
            # also while the server keeps the connection open after the body.
            ("/bundle.tar", "Update unpack TAR failed", None),
            ("/keepalive/bundle.tar", "Update unpack TAR failed", None),
            ("/none.tar", "Download failed: Failed to download update bundle", "HTTP status 404"),
            # A redirect is not followed, wherever it points.
            ("/redirect/bundle.tar", "Download failed: Failed to download update bundle", "HTTP status 302"),
            ("/stall", "Download failed: Failed to download update bundle", "Timeout: no data for 15000 ms"),
        ]
        for path, verdict, logged in cases:
            with self.subTest(path=path):
                mark = self.board.mark()
                out = self.fetch_line("update install_web %s" % self.url(path))
                self.assertIn(verdict, out)
                if logged:
                    self.board.wait_for(re.escape(logged), mark)
        # The CA signed it, but for another name: not the server asked for.
        other = self.start_peer("127.0.0.2")
        out = self.fetch_line("update install_web https://127.0.0.2:%d/bundle.tar" % other)
        self.assertIn("Download failed: Failed to download update bundle", out)

    def fetch_line(self, line):
        session = self.session(timeout=120)
        session.send((line + "\r\n").encode())
        session.wait_for(b"\n")
        return ANSI.sub("", session.wait_for(PROMPT).decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
