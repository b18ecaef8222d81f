"""System tests of the Wi-Fi, BLE, update and account routes, the WebSocket
test endpoint, and HTTP over BLE through the co-processor program's phone."""
import io
import json
import os
import re
import socket
import subprocess
import tarfile
import time
import unittest
import zlib

import websocket

from support.board_harness import PROMPT, BoardTestCase
from support import board_harness as bh
from web_api import JSON_SET, exchange, ok, reply, request

MODE_LINE = r"^board: network mode (\w)"
BUNDLE = os.path.join("emmc", "vol1", "update", "bundle.tar")


REASONS = {400: b"Bad Request", 403: b"Forbidden", 405: b"Method Not Allowed", 413: b"Payload Too Large",
           500: b"Internal Server Error", 503: b"Service Unavailable"}


def error(status, text):
    body = b'{"error":"%s"}\n' % text
    return b"HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n\r\n%s" % (status, REASONS[status], JSON_SET, len(body), body)


def printed(pairs):
    """The JSON library's formatted print of a flat object of strings."""
    return ("{\n" + ",\n".join('\t"%s":\t"%s"' % pair for pair in pairs) + "\n}").encode()


class NetworkRoutesSystemTest(BoardTestCase):
    prefix = "orlume-netroutes-"

    def setUp(self):
        super().setUp()
        board = self.boot("--cli-port", "0", "--http-port", "0")
        self.port = board.listening_port("http")
        self.mode = re.match(MODE_LINE, board.lines[board.wait_for(MODE_LINE)]).group(1)
        board.wait_for(r"\[WebSrv\] .*Listening on port 80")

    def req(self, method, target, **kw):
        return request(self.port, method, target, **kw)

    def ble(self, *words):
        return self.board.command("cop ble " + " ".join(words))

    def wait(self, predicate, what, limit=30):
        deadline = bh.deadline(limit)
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(what)
            time.sleep(0.05)

    # BLE ------------------------------------------------------------------

    def received(self):
        fields = dict(item.split("=", 1) for item in self.ble("received").split()[1:])
        sizes = [] if fields["sizes"] == "-" else [int(n) for n in fields["sizes"].split(",")]
        data = b"" if fields["hex"] == "-" else bytes.fromhex(fields["hex"])
        return sizes, data

    def over_ble(self, raw, length):
        """Sends raw bytes from the phone; the notifications once `length` bytes came."""
        self.ble("received", "clear")
        self.assertEqual(self.ble("send", raw.hex()), "ok")
        self.wait(lambda: len(self.received()[1]) >= length, "answer over BLE incomplete")
        return self.received()

    def test_ble_routes_and_http_over_ble(self):
        self.assertEqual(self.req("POST", "/api/ble/enable"), ok())
        self.assertEqual(self.req("GET", "/api/ble/status"),
                         reply(200, printed([("state", "enabled"), ("pairing", "not paired")])))
        self.assertEqual(self.ble("connect", "5C:F3:70:A1:02:9E"), "ok")
        self.assertEqual(self.req("GET", "/api/ble/status"),
                         reply(200, printed([("state", "connected"), ("address", "5C:F3:70:A1:02:9E"),
                                             ("pairing", "not paired")])))

        # An answer of several notifications: a file read back.
        content = bytes(range(256)) * 3
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/ble.bin", body=content), ok())
        raw = b"GET /api/storage/read?path=/ext/ble.bin HTTP/1.1\r\nHost: d\r\n\r\n"
        direct = subprocess.run(["curl", "-s", "-i", "--raw", "http://127.0.0.1:%d/api/storage/read?path=/ext/ble.bin"
                                 % self.port], capture_output=True, timeout=30).stdout
        self.assertTrue(direct.endswith(content))

        # Not paired: the bridged request is refused.
        forbidden = error(403, b"Forbidden")
        sizes, data = self.over_ble(raw, len(forbidden))
        self.assertEqual(data, forbidden)

        self.assertEqual(self.ble("pair"), "ok")
        self.wait(lambda: b'"paired"' in self.req("GET", "/api/ble/status"), "pairing not reported")
        sizes, data = self.over_ble(raw, len(direct))
        self.assertEqual(data, direct)
        self.assertTrue(all(size <= 237 for size in sizes), sizes)
        self.assertEqual(sizes[:-1], [237] * (len(sizes) - 1))

        # A notification never confirmed cuts the answer.
        self.assertEqual(self.ble("tx-done", "off"), "ok")
        mark = self.board.mark()
        self.ble("received", "clear")
        self.assertEqual(self.ble("send", raw.hex()), "ok")
        self.board.wait_for(r"\[BleHttp\] .*Error during send process", start=mark)
        self.assertEqual(self.received()[0], [237])
        self.assertEqual(self.ble("tx-done", "on"), "ok")

        # Access is per connection: another central after the pairing is
        # refused, even one that takes the phone's place at once...
        status = lambda: self.req("GET", "/api/ble/status")
        for stranger, leave_first in (("66:66:66:66:66:66", True), ("77:77:77:77:77:77", False)):
            with self.subTest(stranger=stranger):
                if leave_first:
                    self.assertEqual(self.ble("disconnect"), "ok")
                self.assertEqual(self.ble("connect", stranger), "ok")
                self.wait(lambda: stranger.encode() in status(), "the new central not reported")
                self.assertIn(b'"not paired"', status())
                sizes, data = self.over_ble(raw, len(forbidden))
                self.assertEqual(data, forbidden)
        # ... while the bonded phone that comes back is let in again.
        self.assertEqual(self.ble("disconnect"), "ok")
        self.assertEqual(self.ble("connect", "5C:F3:70:A1:02:9E"), "ok")
        self.wait(lambda: b'"paired"' in status(), "the bonded phone not reported paired")
        sizes, data = self.over_ble(raw, len(direct))
        self.assertEqual(data, direct)

        # Unpaired again: refused again.
        self.assertEqual(self.req("DELETE", "/api/ble/pairing"), ok())
        sizes, data = self.over_ble(raw, len(forbidden))
        self.assertEqual(data, forbidden)

        self.assertEqual(self.req("POST", "/api/ble/disable"), ok())
        self.assertEqual(self.req("GET", "/api/ble/status"),
                         reply(200, printed([("state", "disabled"), ("pairing", "not paired")])))
        # A write after the repeater is gone reaches nobody and stops nothing.
        self.assertEqual(self.ble("send", raw.hex()), "ok")
        self.assertEqual(self.req("GET", "/api/version"), reply(200, b'{"api_semver":"2.0.0"}\n'))

    # Wi-Fi ------------------------------------------------------------------

    def test_wifi_connect_bodies_that_are_refused(self):
        dhcp = {"ip_method": "dhcp"}
        base = {"ssid": "Home", "password": "secret123", "security": "WPA2", "ip_config": dhcp}
        static = {"ip_method": "static", "ip_type": "ipv4", "address": "192.168.77.50",
                  "mask": "255.255.255.0", "gateway": "192.168.77.1"}
        cases = [
            (dict(base, security="Unsupported"), b"Unsupported is not valid security mode"),
            (dict(base, security='W"X'), b'W\\"X is not valid security mode'),
            ({k: v for k, v in base.items() if k != "ip_config"}, b"ip_config is missing"),
            ({k: v for k, v in base.items() if k != "ssid"}, b"Key ssid is missing"),
            ({k: v for k, v in base.items() if k != "password"}, b"Key password is missing"),
            (dict(base, ip_config={k: v for k, v in static.items() if k != "ip_type"}), b"Key ip_type is missing"),
            (dict(base, ip_config=dict(static, ip_method="auto")), b"auto is not valid ip_method"),
            (dict(base, ip_config=dict(static, address="1.2.3")), b"Unable to parse 1.2.3 as a valid ip"),
            (dict(base, ip_config=dict(static, mask="::1")), b"Address ::1 is not IPv4"),
            (dict(base, ssid="s" * 34), b"ssid is too long"),
            (dict(base, password="p" * 64), b"password is too long"),
        ]
        for body, text in cases:
            self.assertEqual(self.req("POST", "/api/wifi/connect", body=json.dumps(body).encode()),
                             error(400, text), body)
        self.board.wait_for(r"\[WifiSrv\] .*No SSID specified")
        self.assertEqual(self.req("GET", "/api/wifi/status"), reply(200, printed([("state", "disconnected")])))
        self.assertEqual(self.req("POST", "/api/wifi/disconnect"), error(400, b"Already disconnected"))

    def test_wifi_connect_over_the_api(self):
        if self.mode != "a":
            self.skipTest("needs the network namespaces of mode a (root)")
        self.assertEqual(self.board.command("cop ap add Home wpa2 secret123 rssi=-41 channel=11"), "ok")
        networks = json.loads(self.req("GET", "/api/wifi/networks").split(b"\r\n\r\n", 1)[1])
        self.assertEqual(networks["count"], 1)
        self.assertEqual(networks["networks"], [{"ssid": "Home", "security": "WPA2", "rssi": -41}])
        body = {"ssid": "Home", "password": "wrong", "security": "WPA2", "ip_config": {"ip_method": "dhcp"}}
        self.assertEqual(self.req("POST", "/api/wifi/connect", body=json.dumps(body).encode()),
                         error(400, b"Authentication failed"))
        body["password"] = "secret123"
        self.assertEqual(self.req("POST", "/api/wifi/connect", body=json.dumps(body).encode()), ok())
        status = json.loads(self.req("GET", "/api/wifi/status").split(b"\r\n\r\n", 1)[1])
        self.assertEqual((status["state"], status["ssid"], status["security"]), ("connected", "Home", "WPA2"))
        self.assertIsInstance(status["channel"], int)
        self.assertRegex(status["bssid"], r"^([0-9A-F]{2}:){5}[0-9A-F]{2}$")
        self.assertEqual(status["ip_config"]["ip_method"], "dhcp")
        self.assertTrue(status["ip_config"]["address"].startswith("192.168.77."))
        self.assertEqual(self.req("POST", "/api/wifi/connect", body=json.dumps(body).encode()),
                         error(400, b"Already connected"))
        self.assertEqual(self.req("POST", "/api/wifi/disconnect"), ok())

    # Update -------------------------------------------------------------------

    def head_only(self, length):
        head = b"POST /api/update HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n" % length
        return exchange(self.port, head)

    def test_update_uploads(self):
        self.assertEqual(self.head_only(104857601), error(413, b"Payload Too Large"))
        # The route takes POST only: other methods find no route (a GET
        # then looks among the static pages).
        self.assertEqual(self.req("PUT", "/api/update"), error(400, b"Bad Request"))
        self.assertTrue(self.req("GET", "/api/update").startswith(b"HTTP/1.1 404 Not Found\r\n"))
        self.assertEqual(self.req("POST", "/api/update"), error(400, b"Bad Request"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, BUNDLE)))

        # Dropped halfway: no bundle stays.
        bundle = os.path.join(self.dir, BUNDLE)
        with socket.create_connection(("127.0.0.1", self.port), timeout=bh.scaled(20)) as s:
            s.sendall(b"POST /api/update HTTP/1.1\r\nHost: d\r\nContent-Length: 20000\r\n\r\n" + b"x" * 9000)
            self.wait(lambda: os.path.exists(bundle) and os.path.getsize(bundle) == 9000, "no partial bundle")
        self.wait(lambda: not os.path.exists(bundle), "the partial bundle stayed")

        # A bundle made here without a manifest.
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            data = b"not a firmware\n"
            info = tarfile.TarInfo("readme.txt")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        bundle_bytes = out.getvalue()
        self.charge_battery(3000)
        self.assertEqual(self.req("POST", "/api/update", body=bundle_bytes),
                         error(400, b"Update not allowed: Battery level too low"))
        self.charge_battery(4200)
        self.assertEqual(self.req("POST", "/api/update", body=bundle_bytes),
                         error(400, b"Update installation preparation failed: Manifest not found"))

    def test_update_upload_that_cannot_be_saved(self):
        bundle = os.path.join(self.dir, BUNDLE)
        # More bytes than announced: refused in the body, the partial bundle removed.
        with socket.create_connection(("127.0.0.1", self.port), timeout=bh.scaled(20)) as s:
            s.sendall(b"POST /api/update HTTP/1.1\r\nHost: d\r\nContent-Length: 1000\r\n\r\n" + b"x" * 600)
            self.wait(lambda: os.path.exists(bundle) and os.path.getsize(bundle) == 600, "no partial bundle")
            mark = self.board.mark()
            s.sendall(b"y" * 500)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        self.assertEqual(answer, error(413, b"Payload Too Large"))
        self.board.wait_for(r"\[HttpApiUpdate\] .*on_data: Received more data than expected\. "
                            r"Expected 1000, got 100 more\.", mark)
        self.wait(lambda: not os.path.exists(bundle), "the partial bundle stayed")

        # A folder holding the bundle's name: the file saver cannot start.
        self.req("POST", "/api/storage/mkdir?path=/ext/update")
        self.assertEqual(self.req("POST", "/api/storage/mkdir?path=/ext/update/bundle.tar"), ok())
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/update/bundle.tar/keep", body=b"k"), ok())
        mark = self.board.mark()
        self.assertEqual(self.head_only(100), error(500, b"Failed to save update package (file init error)."))
        self.board.wait_for(r"\[HttpApiUpdate\] .*on_headers: Failed to initialize file saver for: "
                            r"/ext/update/bundle\.tar$", mark)
        with open(os.path.join(bundle, "keep"), "rb") as f:
            self.assertEqual(f.read(), b"k")

    def test_update_upload_installs_and_the_board_comes_back(self):
        stage = os.urandom(40000)
        manifest = json.dumps({"version": 1, "target": 22, "updater_stage_crc32": zlib.crc32(stage),
                               "updater_stage": "stage.bin", "update_name": "uploaded"}).encode()
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for name, data in (("update.json", manifest), ("stage.bin", stage)):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        self.charge_battery(4200)
        mark = self.board.mark()
        self.assertEqual(self.req("POST", "/api/update", body=out.getvalue()),
                         reply(200, b'{"result":"OK","message":"Update accepted. System will reboot."}\n'))
        # The update boot takes the stage; the board then starts normally and serves again.
        reset = self.board.wait_for(r"^board: reset \(software reset\), starting again", mark)
        report = self.board.wait_for(r"^mcu: SRAM image of \d+ bytes", reset)
        self.assertEqual(self.board.lines[report],
                         "mcu: SRAM image of %d bytes, CRC-32 %08X" % (len(stage), zlib.crc32(stage)))
        jump = self.board.wait_for(r"^board: reset \(jump to SRAM\), starting again", report)
        self.board.wait_for("Startup complete", self.board.wait_for(r"\[I\]\[Norvane\] Boot mode 0$", jump))
        with open(os.path.join(self.dir, "sram_image.bin"), "rb") as f:
            self.assertEqual(f.read(), stage)
        with open(os.path.join(self.dir, "emmc", "vol1", "update", "staging", "update.json"), "rb") as f:
            self.assertEqual(f.read(), manifest)
        self.board.wait_for(r"\[WebSrv\] .*Listening on port 80", jump)
        self.assertEqual(self.req("GET", "/api/version"), reply(200, b'{"api_semver":"2.0.0"}\n'))

    def power_voltage(self):
        session = self.session()
        session.send(b"power info\r")
        text = session.wait_for(PROMPT).decode("latin-1")
        session.close()
        return int(re.search(r"BAT\.voltage\s*: (\d+) mV", text).group(1))

    def charge_battery(self, millivolts):
        # The voltage filter restarts from a reading below 2500 mV.
        self.assertEqual(self.board.command("charger battery 0 0"), "ok done")
        self.wait(lambda: self.power_voltage() < 2500, "battery never read empty", limit=60)
        self.assertEqual(self.board.command("charger battery %d 0" % millivolts), "ok done")
        self.wait(lambda: self.power_voltage() == millivolts, "battery never read full", limit=60)

    # Account and WebSocket ------------------------------------------------------

    def test_account_routes_while_the_cloud_is_out_of_reach(self):
        # No Wi-Fi: the cloud client has no connection (the linked flow is
        # the cloud link's own system test).
        self.assertEqual(self.req("GET", "/api/account"), reply(200, b'{"state":"disconnected"}\n'))
        self.assertEqual(self.req("POST", "/api/account/link"), error(400, b"Not connected"))
        self.assertEqual(self.req("DELETE", "/api/account"), ok())
        self.assertEqual(self.req("GET", "/api/account"), reply(200, b'{"state":"disconnected"}\n'))
        self.assertEqual(self.req("PUT", "/api/account"), error(405, b"Method Not Allowed"))
        self.assertEqual(self.req("GET", "/api/account/link"), error(405, b"Method Not Allowed"))

    def test_ws_test_echoes_and_ticks(self):
        ws = websocket.create_connection("ws://127.0.0.1:%d/ws_test" % self.port, timeout=bh.scaled(20))
        try:
            ws.send("hello there")
            seen = []
            while "hello there" not in seen or "Tick" not in seen:
                seen.append(ws.recv())
            self.assertTrue(set(seen) <= {"hello there", "Tick"}, seen)
        finally:
            ws.close()
        self.board.wait_for(r"\[WsTest\] .*Close")


if __name__ == "__main__":
    unittest.main()
