#!/usr/bin/python3
"""The running board's cloud client against a local mosquitto in the access
point's network, TLS 1.3 only and a client certificate required, the
device's certificate and signatures from the co-processor's key slots:
the link flow through the account routes with paho-mqtt as the cloud, and
a request and its answer over the session topic."""
import binascii
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from support.board_harness import BoardTestCase
from support import board_harness as bh
from support.source_tree import TESTS_DIR
from support import test_pki
from applications.services.web_server.web_api import JSON_SET, free_port, ok, request


BROKER_IP = "192.168.77.1"
PEER = os.path.join(TESTS_DIR, "support", "mqtt_peer.py")
LIMIT = 120  # generous: the firmware runs 5-20x slower under the sanitizers


def error(status, text):
    reason = {400: b"Bad Request", 500: b"Internal Server Error"}[status]
    body = b'{"error":"%s"}\n' % text
    return b"HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n\r\n%s" % (status, reason, JSON_SET, len(body), body)


def reply(body):
    return b"HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n%s" % (JSON_SET, len(body), body)


def stop_broker(broker):
    """A SIGTERM mosquitto takes while still starting is lost (its main loop
    sets the running flag again): ask until it goes, then end it."""
    for _ in range(100):
        broker.terminate()
        try:
            broker.wait(0.1)
            return
        except subprocess.TimeoutExpired:
            pass
    bh.stop_process(broker, signal.SIGKILL)


class Peer:
    """mqtt_peer.py inside the access point's network; its lines collected."""

    def __init__(self, namespace, port, *args):
        self.proc = bh.spawn(["nsenter", "--net=" + namespace, "/usr/bin/python3", PEER, str(port), *args],
                             stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.strip())
                self.cond.notify_all()

    def wait_line(self, predicate, what, limit=LIMIT):
        deadline = bh.deadline(limit)
        with self.cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    raise AssertionError("%s: %r" % (what, self.lines))
                self.cond.wait(min(left, 0.5))

    def messages(self):
        with self.cond:
            return [json.loads(line) for line in self.lines if line.startswith("{")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        bh.stop_process(self.proc)
        self.reader.join(bh.scaled(30))


class CloudLinkSystemTest(BoardTestCase):
    prefix = "orlume-cloud-"

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="orlume-cloud-peer-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.pki = test_pki.make(os.path.join(self.work, "pki"), [BROKER_IP])
        self.keys = {"good": "client.key", "wrong": "wrong.key"}
        for name, key in self.keys.items():
            folder = os.path.join(self.work, name)
            os.makedirs(folder)
            shutil.copy(os.path.join(self.pki, "ca.der"), os.path.join(folder, "slot0.der"))
            shutil.copy(os.path.join(self.pki, "client.der"), os.path.join(folder, "slot1.der"))
            shutil.copy(os.path.join(self.pki, key), os.path.join(folder, "slot1.key"))
        board = self.boot("--cli-port", "0", "--http-port", "0", "--mqtt-host", BROKER_IP)
        self.port = board.listening_port("http")
        mode = re.match(r"^board: network mode (\w)", board.lines[board.wait_for(r"^board: network mode (\w)")])
        if mode.group(1) != "a":
            self.skipTest("needs the access point's network of mode a (root)")
        self.access_point = re.search(r"access point netns (\S+),",
                                      board.lines[board.wait_for(r"access point netns (\S+),")]).group(1)
        board.wait_for(r"\[WebSrv\] .*Listening on port 80")
        ca_dir = os.path.join(self.dir, "emmc", "vol1", "apps_assets", "ca")
        os.makedirs(ca_dir, exist_ok=True)
        shutil.copy(os.path.join(self.pki, "ca.pem"), os.path.join(ca_dir, "cacert.pem"))
        self.cloud_port = self.start_broker()
        self.peers = []

    def tearDown(self):
        for peer in getattr(self, "peers", []):
            peer.stop()
        super().tearDown()

    def start_broker(self):
        """mosquitto in the access point's network: TLS 1.3 with a client
        certificate for the device on 8883, plain on loopback for the cloud."""
        cloud_port = free_port()
        conf = os.path.join(self.work, "mosquitto.conf")
        log = os.path.join(self.work, "broker.log")
        with open(conf, "w") as f:
            f.write("persistence false\nlog_dest file %s\nlog_type all\nper_listener_settings true\n" % log)
            f.write("user root\n" if os.geteuid() == 0 else "")
            f.write("listener 8883 %s\nallow_anonymous true\ntls_version tlsv1.3\nrequire_certificate true\n"
                    "cafile %s/ca.pem\ncertfile %s/server.pem\nkeyfile %s/server.key\n"
                    % (BROKER_IP, self.pki, self.pki, self.pki))
            f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % cloud_port)
        broker = bh.spawn(["nsenter", "--net=" + self.access_point, "/usr/sbin/mosquitto", "-c", conf],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_broker, broker)
        self.broker_log = log
        self.wait(lambda: self.broker_said("listen socket on port %d" % cloud_port), "the broker never listened")
        return cloud_port

    def broker_said(self, text):
        try:
            with open(self.broker_log, errors="replace") as f:
                return text in f.read()
        except FileNotFoundError:
            return False

    def peer(self, *args):
        peer = Peer(self.access_point, self.cloud_port, *args)
        self.peers.append(peer)
        peer.wait_line(lambda line: line == "ready" or line == "published", "the cloud peer never started")
        return peer

    def wait(self, predicate, what, limit=LIMIT):
        deadline = bh.deadline(limit)
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(what)
            time.sleep(0.05)

    def req(self, method, target, **kw):
        return request(self.port, method, target, **kw)

    def account(self):
        return json.loads(self.req("GET", "/api/account").split(b"\r\n\r\n", 1)[1])

    def wait_state(self, state):
        self.wait(lambda: self.account()["state"] == state, "the account never read %s" % state)

    def load_keys(self, name):
        self.assertTrue(self.board.command("cop tls load " + os.path.join(self.work, name)).startswith("ok"))

    def connect_wifi(self):
        self.assertEqual(self.board.command("cop ap add Home wpa2 secret123"), "ok")
        body = {"ssid": "Home", "password": "secret123", "security": "WPA2", "ip_config": {"ip_method": "dhcp"}}
        self.assertEqual(self.req("POST", "/api/wifi/connect", body=json.dumps(body).encode()), ok())

    def serial(self):
        """The device serial, from the topic of its first link request."""
        listener = self.peer("sub", "devices/+/up/v1/link/request", "1")
        self.req("POST", "/api/account/link")
        topic = json.loads(listener.wait_line(lambda line: line.startswith("{"), "no link request"))["topic"]
        return topic.split("/")[1]

    def test_link_flow_through_the_account_routes(self):
        self.load_keys("good")
        self.assertEqual(self.account(), {"state": "disconnected"})
        self.assertEqual(self.req("POST", "/api/account/link"), error(400, b"Not connected"))
        self.connect_wifi()
        self.wait_state("not_linked")
        serial = self.serial()

        # The cloud's code comes back once; without an expiry the key reads -1.
        cases = [(b'{"code":"4821","expires_at":1893456000}', b'{"code":"4821","expires_at":1893456000}\n'),
                 (b'{"code":"0397"}', b'{"code":"0397","expires_at":-1}\n')]
        for otp, body in cases:
            cloud = self.peer("answer", "devices/+/up/v1/link/request", "devices/{1}/down/v1/link/otp", otp.decode())
            self.assertEqual(self.req("POST", "/api/account/link"), reply(body), otp)
            cloud.stop()
        # No answer from the cloud.
        self.assertEqual(self.req("POST", "/api/account/link"), error(500, b"PIN request timeout"))

        # The cloud hands over the session; the device comes back on its topic.
        token = {"session_id": "s-7f3a", "token": "tok-9c1e55", "email": 'ann"o@example.org', "user_id": "u-42"}
        self.peer("pub", "devices/%s/down/v1/link/token" % serial, json.dumps(token))
        self.wait_state("linked")
        # The token is stored sealed with the chip's key, nowhere in clear.
        sessions = glob.glob(os.path.join(self.dir, "emmc", "vol1", "apps_data", "*", "session.json"))
        self.assertEqual(len(sessions), 1, sessions)
        with open(sessions[0]) as f:
            stored = f.read()
        self.assertNotIn("tok-9c1e55", stored)
        self.assertEqual(sorted(json.loads(stored)),
                         ["client_id", "email", "session_id", "token_sealed", "user_id"])
        self.assertEqual(self.account(),
                         {"state": "linked", "id": "s-7f3a", "email": 'ann"o@example.org', "user_id": "u-42"})
        self.assertEqual(self.req("POST", "/api/account/link"), error(400, b"Already linked"))

        # A request from the cloud and the device's answer with its correlation data.
        answers = self.peer("sub", "cloud/answers", "1")
        raw = b"GET /api/version HTTP/1.1\r\nHost: d\r\n\r\n"
        self.peer("pub", "sessions/s-7f3a/down/v1/http-request", raw.decode(), "cloud/answers", "c0ffee")
        answers.wait_line(lambda line: line.startswith("{"), "no answer from the device")
        message = answers.messages()[0]
        self.assertEqual(message["correlation"], "c0ffee")
        self.assertTrue(binascii.unhexlify(message["payload"]).startswith(b"HTTP/1.1 200 OK\r\n"), message)
        self.assertTrue(binascii.unhexlify(message["payload"]).endswith(b'{"api_semver":"2.0.0"}\n'), message)

        # Unlinked: the device is back on its own topic.
        self.assertEqual(self.req("DELETE", "/api/account"), ok())
        self.wait_state("not_linked")
        self.assertEqual(self.req("PUT", "/api/account"), error_405())
        self.assertEqual(self.req("GET", "/api/account/link"), error_405())

    def test_an_oversized_message_ends_the_link_and_the_next_request_is_answered(self):
        self.load_keys("good")
        self.connect_wifi()
        self.wait_state("not_linked")
        serial = self.serial()
        token = {"session_id": "s-big", "token": "tok-big", "email": "big@example.org", "user_id": "u-7"}
        self.peer("pub", "devices/%s/down/v1/link/token" % serial, json.dumps(token))
        self.wait_state("linked")
        answers = self.peer("sub", "cloud/answers", "1")

        # An allowed upload of 300 kB, past the web library's 256 KiB: the
        # connection ends with an error instead of staying unread.
        body = b"u" * 300000
        upload = os.path.join(self.work, "upload.http")
        with open(upload, "wb") as f:
            f.write(b"POST /api/storage/write?path=/ext/big.bin HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s"
                    % (len(body), body))
        mark = self.board.mark()
        self.peer("pub", "sessions/s-big/down/v1/http-request", "@" + upload, "cloud/answers", "0b")
        self.board.wait_for(r"\[MqttClient\] .*MQTT error: receive limit of 262144 bytes reached", mark,
                            timeout=LIMIT)
        closed = self.board.wait_for(r"\[MqttClient\] .*MQTT Connection close", mark, timeout=LIMIT)
        self.board.wait_for(r"\[MqttClient\] .*MQTT Connected", closed, timeout=LIMIT)
        self.wait_state("linked")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "emmc", "vol1", "big.bin")))

        # The next request over the new connection gets its answer.
        raw = b"GET /api/version HTTP/1.1\r\nHost: d\r\n\r\n"
        self.peer("pub", "sessions/s-big/down/v1/http-request", raw.decode(), "cloud/answers", "c0ffee")
        answers.wait_line(lambda line: line.startswith("{"), "no answer from the device")
        message = answers.messages()[0]
        self.assertEqual(message["correlation"], "c0ffee")
        self.assertTrue(binascii.unhexlify(message["payload"]).endswith(b'{"api_semver":"2.0.0"}\n'), message)

    def test_a_wrong_device_key_fails_the_handshake(self):
        self.load_keys("wrong")
        mark = self.board.mark()
        self.connect_wifi()
        # The co-processor signed with its key, and the broker turned the device away.
        self.board.wait_for(r"\[MqttClient\] .*MQTT error", mark, timeout=LIMIT)
        # An earlier try may have failed before the handshake (the broker
        # not yet reached on a loaded machine): a later one gets to it.
        bh.wait_until(lambda: self.board.command("cop tls last") != "ok -",
                      "the co-processor signed a handshake", timeout=LIMIT)
        self.assertNotEqual(self.account()["state"], "not_linked")
        self.assertFalse(self.broker_said("New client connected from 192.168.77."))
        # The right key: a later attempt comes up.
        self.load_keys("good")
        self.wait_state("not_linked")
        self.assertTrue(self.broker_said("New client connected from 192.168.77."))


def error_405():
    body = b'{"error":"Method Not Allowed"}\n'
    return b"HTTP/1.1 405 Method Not Allowed\r\n%sContent-Length: %d\r\n\r\n%s" % (JSON_SET, len(body), body)


if __name__ == "__main__":
    unittest.main()
