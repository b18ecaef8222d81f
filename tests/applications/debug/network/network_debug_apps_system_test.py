#!/usr/bin/python3
"""The network debug applications on the simulated board against real
peers: the HTTPS test against an HTTPS server with the test CA, the
Wi-Fi adaptive test's flood into a UDP receiver in the access point's
network, the MQTT test's status as the cloud client reports it. Each is
left as it is meant to be left, the heap back where it was."""
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from support import board_harness as bh
from support import status_bar
from support import test_pki

HERE = os.path.dirname(os.path.abspath(__file__))

LONG_HOLD_S = 1.5
HEAP_SLACK = 512
# Starts after the first at which a heap still short is read again.
HEAP_REREADS = 3
EXT = os.path.join("emmc", "vol1")
# The device has a network of its own: the page's port is free there.
PAGE_PORT = 8443
CA_PATH = "/ext/apps_assets/ca/cacert.pem"
TARGET = "192.168.77.50"
# Generous limits that only a broken build reaches.
STEP_S = 120


class NetworkDebugAppsSystemTest(bh.BoardTestCase):
    prefix = "orlume-netdebug-"

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="orlume-netdebug-peer-")
        self.addCleanup(shutil.rmtree, self.work, True)

    # The board and its shell.

    def up(self, *extra):
        self.board = self.start(*extra)
        self.pass_first_start()
        self.board.wait_for(r"\[Loader\] Starting Vorn", timeout=STEP_S)
        self.board.wait_cli()
        self.shell = self.session(timeout=STEP_S)
        line = self.board.lines[self.board.wait_for(r"^board: network mode")]
        self.device_ns = self.namespace(line, r"device netns (\S+),")
        self.access_point = self.namespace(line, r"access point netns (\S+),")
        return self.board

    @staticmethod
    def namespace(line, pattern):
        found = re.search(pattern, line)
        return found.group(1) if found else None

    def need_namespaces(self, mode_a=False):
        line = self.board.lines[self.board.wait_for(r"^board: network mode")]
        if self.device_ns is None or (mode_a and not line.startswith("board: network mode a")):
            self.skipTest("needs the launcher's network namespaces")

    def key(self, name, hold_s=None):
        """A short press (a click, which stays short however busy the
        machine), or the key held for hold_s, long enough for a Long."""
        if hold_s is None:
            self.board.click(name)
            return
        self.assertEqual(self.board.command("cop key %s press" % name), "ok")
        time.sleep(hold_s)
        self.assertEqual(self.board.command("cop key %s release" % name), "ok")

    def command(self, line):
        self.shell.sock.settimeout(bh.scaled(STEP_S))
        self.shell.send((line + "\r").encode())
        # Past the echo: earlier commands' prompts are not this answer's.
        self.shell.wait_for(line.encode())
        return self.shell.wait_for(b"\r\n" + bh.PROMPT).decode("utf-8", "replace")

    def ready(self, tag, start):
        """Waits until the application logged under tag takes keys."""
        self.board.wait_for(r"\[%s\] Ready$" % re.escape(tag), start, timeout=STEP_S)

    def free_heap_after(self, start):
        index = self.board.wait_for(r"Application stopped\. Free heap: \d+", start, timeout=STEP_S)
        return int(re.search(r"Free heap: (\d+)", self.board.lines[index]).group(1))

    def open(self, app, name):
        """Starts app; where its start was logged and the free heap once
        the application before it had ended."""
        mark = self.board.mark()
        self.shell.send(("loader open %s" % app).encode() + b"\r")
        start = self.board.wait_for(r"\[Loader\] Starting %s$" % re.escape(name), mark,
                                    timeout=STEP_S)
        return start, self.free_heap_after(mark)

    def expect_ended(self, start, baseline):
        returned = self.board.wait_for(r"\[Loader\] App returned: 0", start, timeout=STEP_S)
        self.assertGreaterEqual(self.free_heap_after(returned), baseline - HEAP_SLACK)
        self.board.wait_for(r"\[Loader\] Starting Vorn$", returned, timeout=STEP_S)

    def heap_at_rest(self):
        """Opens About and leaves it, back to the focus timer. Returns the
        heap logged when the focus timer, just started again after an
        application, ended for About."""
        again, heap = self.open("about", "About")
        self.ready("About", again)
        self.key("back")
        returned = self.board.wait_for(r"\[Loader\] App returned: 0", again, timeout=STEP_S)
        self.board.wait_for(r"\[Loader\] Starting Vorn$", returned, timeout=STEP_S)
        return heap

    def wait_wifi_indicator(self, icon):
        status_bar.wait_icon(self.board, icon, STEP_S)

    def expect_ended_heap_at_next_start(self, start, baseline):
        """After the loader's stop the command's own thread still holds
        memory when the heap is logged (after a flood, so do the frames
        still on their way out, the longer the busier the machine): the
        heap is compared at the next start, as the baseline was, and at the
        starts after it while it is still short; what leaked stays short."""
        returned = self.board.wait_for(r"\[Loader\] App returned: 0", start, timeout=STEP_S)
        self.board.wait_for(r"\[Loader\] Starting Vorn$", returned, timeout=STEP_S)
        readings = []
        while True:
            heap = self.heap_at_rest()
            readings.append(heap)
            if heap >= baseline - HEAP_SLACK or len(readings) > HEAP_REREADS:
                break
        self.assertGreaterEqual(readings[-1], baseline - HEAP_SLACK,
                                "baseline %d, readings %s" % (baseline, readings))

    def since(self, start):
        return "\n".join(self.board.since(start))

    def peer(self, namespace, *command):
        """A helper process in `namespace` once it printed "ready"."""
        proc = bh.spawn(["nsenter", "--net=" + namespace, "/usr/bin/python3", *command],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(bh.stop_process, proc)
        self.addCleanup(proc.stdin.close)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return proc

    # HTTPS test.

    def install_ca(self, name):
        target = os.path.join(self.dir, EXT, "apps_assets", "ca", "cacert.pem")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if name is None:
            if os.path.exists(target):
                os.remove(target)
        else:
            shutil.copy(os.path.join(self.pki, name), target)

    def https_board(self):
        self.pki = test_pki.make(os.path.join(self.work, "pki"))
        os.environ["ORLUME_HTTPS_TEST_URL"] = "https://127.0.0.1:%d/orlume/page.txt" % PAGE_PORT
        self.addCleanup(os.environ.pop, "ORLUME_HTTPS_TEST_URL", None)
        self.up()
        self.need_namespaces()
        self.page_peer = self.peer(self.device_ns, os.path.join(HERE, "https_page_peer.py"),
                                   str(self.pki), str(PAGE_PORT))

    def test_https_test_logs_the_page_and_ends(self):
        self.https_board()
        self.install_ca("ca.pem")
        self.wait_wifi_indicator("wifi_disconnected_8x8.bin")
        # A first fetch, then the baseline read as the readings are: its
        # command line and About's stand in the shell's history before the
        # baseline as after it, and the focus timer has just started again
        # after an application, with the desktop's transition still playing
        # as the readings find it.
        first, _ = self.open("https_test", "HTTPS Test")
        returned = self.board.wait_for(r"\[Loader\] App returned: 0", first, timeout=STEP_S)
        self.board.wait_for(r"\[Loader\] Starting Vorn$", returned, timeout=STEP_S)
        baseline = self.heap_at_rest()
        start, _ = self.open("https_test", "HTTPS Test")
        self.board.wait_for(r"\[HttpsTest\] TLS handshake successful", start, timeout=STEP_S)
        self.board.wait_for(r"\[HttpsTest\] Data received: HTTP/1\.\d 200", start, timeout=STEP_S)
        self.expect_ended_heap_at_next_start(start, baseline)
        self.assertIn("Orlume HTTPS test page", self.since(start))
        # Both requests as written, with the URL's path and host.
        for _ in range(2):
            self.assertEqual(self.page_peer.stdout.readline().split(),
                             ["GET", "/orlume/page.txt", "HTTP/1.0", "127.0.0.1"])

    def test_https_test_failures(self):
        self.https_board()
        cases = (
            # (bundle, line, ends by itself)
            ("other_ca.pem", r"\[HttpsTest\] Error occurred: ", True),
            (None, r"\[HttpsTest\] Failed to read CA bundle from %s" % re.escape(CA_PATH), False),
        )
        for bundle, line, ends in cases:
            with self.subTest(bundle=bundle):
                self.install_ca(bundle)
                start, baseline = self.open("https_test", "HTTPS Test")
                self.board.wait_for(line, start, timeout=STEP_S)
                if ends:
                    self.expect_ended(start, baseline)
                else:
                    # It keeps polling until the loader stops it.
                    self.shell.send(b"loader kill\r")
                    self.board.wait_for(r"\[HttpsTest\] Stopped", start, timeout=STEP_S)
                    self.expect_ended_heap_at_next_start(start, baseline)
                self.assertNotIn("TLS handshake successful", self.since(start))
                self.assertNotIn("Data received", self.since(start))

    def test_https_test_ends_on_a_mode_switch_move(self):
        self.https_board()
        self.install_ca(None)
        start, baseline = self.open("https_test", "HTTPS Test")
        self.board.wait_for(r"\[HttpsTest\] Failed to read CA bundle", start, timeout=STEP_S)
        self.assertEqual(self.board.command("cop switch apps"), "ok")
        self.board.wait_for(r"\[HttpsTest\] Stopped", start, timeout=STEP_S)
        returned = self.board.wait_for(r"\[Loader\] App returned: 0", start, timeout=STEP_S)
        self.board.wait_for(r"\[Loader\] Starting (?!HTTPS Test)", returned, timeout=STEP_S)
        self.assertNotIn("No signal handler", self.since(start))

    # Wi-Fi adaptive test.

    def connect_wifi(self):
        self.assertEqual(self.board.command("cop ap add Home wpa2 secret123"), "ok")
        self.assertIn("Status: ok", self.command("wifi connect Home wpa2 secret123"))
        status = self.command("wifi status")
        address = re.search(r"Address: (\S+)", status).group(1)
        self.assertTrue(address.startswith("192.168.77."), status)
        return address

    def sink(self):
        return self.peer(self.access_point, os.path.join(HERE, "udp_sink.py"), TARGET, "5000")

    def wait_datagrams(self, sink, count):
        while True:
            ready, _, _ = select.select([sink.stdout], [], [], STEP_S)
            self.assertTrue(ready, "no datagrams reach the receiver")
            line = sink.stdout.readline()
            self.assertTrue(line, "the receiver ended")
            fields = dict(item.split("=") for item in line.split())
            self.assertEqual(fields["bad"], "0", line)
            if int(fields["got"]) >= count:
                return

    def flood(self, stop):
        """The test flooding a receiver of its own, twice: the first run,
        ended by `stop()` as the measured one will be, before the baseline,
        which is then read as the readings are (see the HTTPS page case);
        then the measured run. Where the measured run started and the
        baseline."""
        self.up()
        self.need_namespaces(mode_a=True)
        address = self.connect_wifi()
        subprocess.run(["nsenter", "--net=" + self.access_point, "ip", "addr", "add",
                        TARGET + "/24", "dev", "ap"], check=True)
        # Whatever the mask, the target is the own address ending in 50.
        self.assertEqual(address.rsplit(".", 1)[0], TARGET.rsplit(".", 1)[0])
        self.wait_wifi_indicator("wifi_8x8.bin")
        first = self.start_flood()
        stop()
        self.board.wait_for(r"\[WifiAdaptiveTest\] Worker stopped", first, timeout=STEP_S)
        returned = self.board.wait_for(r"\[Loader\] App returned: 0", first, timeout=STEP_S)
        self.board.wait_for(r"\[Loader\] Starting Vorn$", returned, timeout=STEP_S)
        bh.stop_process(self.sink_proc)
        baseline = self.heap_at_rest()
        return self.start_flood(), baseline

    def start_flood(self):
        """Starts the test flooding a fresh receiver; where it started."""
        self.sink_proc = self.sink()
        start, _ = self.open("wifi_adaptive_test", "WiFi Adaptive Test")
        self.ready("WifiAdaptiveTest", start)
        self.board.wait_for(r"\[WifiAdaptiveTest\] Worker started", start, timeout=STEP_S)
        self.wait_datagrams(self.sink_proc, 300)
        return start

    def test_wifi_adaptive_test_floods_until_back(self):
        start, baseline = self.flood(lambda: self.key("back"))
        self.key("back")
        self.board.wait_for(r"\[WifiAdaptiveTest\] Worker stopped", start, timeout=STEP_S)
        self.expect_ended_heap_at_next_start(start, baseline)
        self.assertNotIn("UDP tx error", self.since(start))

    def test_wifi_adaptive_test_ends_on_the_loaders_stop(self):
        start, baseline = self.flood(lambda: self.shell.send(b"loader kill\r"))
        self.shell.send(b"loader kill\r")
        self.board.wait_for(r"\[WifiAdaptiveTest\] Worker stopped", start, timeout=STEP_S)
        self.expect_ended_heap_at_next_start(start, baseline)
        self.assertNotIn("UDP tx error", self.since(start))

    def test_wifi_adaptive_test_without_wifi_only_shows_the_hint(self):
        self.up()
        # The baseline read as the readings are: at About, the focus timer
        # just started again after an application.
        baseline = self.heap_at_rest()
        start, _ = self.open("wifi_adaptive_test", "WiFi Adaptive Test")
        self.ready("WifiAdaptiveTest", start)
        # The hint on the back display, the test image on the front.
        self.wait_lit_back(start)
        self.key("back")
        self.expect_ended_heap_at_next_start(start, baseline)
        self.assertNotIn("Worker started", self.since(start))

    def wait_lit_back(self, start):
        deadline = bh.deadline(STEP_S)
        while True:
            reply = self.board.command("oled rows 30 20")
            self.assertTrue(reply.startswith("ok "), reply)
            if any(c != "0" for c in reply[3:].strip()):
                return
            self.assertLess(time.monotonic(), deadline, "the back display stays dark")
            time.sleep(0.1)

    # MQTT test.

    def test_mqtt_test_follows_the_client_status(self):
        self.up("--mqtt-host", "192.168.77.1")
        start, baseline = self.open("mqtt_test", "MqttTest")
        self.ready("MqttTest", start)
        self.board.wait_for(r"\[MqttTest\] Status: Not connected$", start, timeout=STEP_S)
        # Start asks for a PIN only while connected and not linked; a long
        # Start unlinks in every state. Keys are taken in order.
        self.key("start")
        self.key("start", LONG_HOLD_S)
        self.board.wait_for(r"\[MqttTest\] Unlinking", start, timeout=STEP_S)
        self.assertNotIn("Requesting link PIN", self.since(start))
        self.need_namespaces(mode_a=True)
        # A broker address that answers but no CA bundle: the client's
        # error reaches the screen through its hub.
        self.install_pki_none()
        listener = self.peer(self.access_point, "-c",
                             "import socket,sys\n"
                             "s=socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                             "s.bind(('192.168.77.1',8883))\n"
                             "s.listen(8)\n"
                             "print('ready',flush=True)\n"
                             "sys.stdin.read()\n")
        self.assertIsNotNone(listener)
        self.connect_wifi()
        self.board.wait_for(r"\[MqttTest\] Status: Error$", start, timeout=STEP_S)
        self.key("back")
        self.expect_ended(start, baseline)

    def install_pki_none(self):
        target = os.path.join(self.dir, EXT, "apps_assets", "ca", "cacert.pem")
        if os.path.exists(target):
            os.remove(target)


if __name__ == "__main__":
    unittest.main()
