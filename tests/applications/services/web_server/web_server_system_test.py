"""System tests of the web server and its HTTP API against the running
simulator, with real clients (raw sockets, curl, requests, websocket-client)."""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import requests
import websocket

from web_api import (JSON_HEADERS, JSON_SET, PROMPT, Session, connect_wifi_static, error, exchange, free_heap, ok,
                     reply, request, start_board, start_board_with_wifi, wait_heap_back)
from support import board_harness as bh

PLAIN = JSON_HEADERS
OTHER = "127.0.0.2"  # not 127.0.0.1: not admitted by address
NUMBER = rb"\d+"
SIGNED = rb"-?\d+"
TEXT = rb'[^"\\]*'


def json_reply_pattern(*body_parts):
    """A 200 reply with the JSON header set whose body is the parts joined:
    bytes stand for themselves, (pattern,) tuples for a varying field."""
    body = b"".join(part[0] if isinstance(part, tuple) else re.escape(part) for part in body_parts)
    return re.compile(rb"HTTP/1\.1 200 OK\r\n" + re.escape(JSON_SET) + rb"Content-Length: (\d+)\r\n\r\n(" + body +
                      rb")\Z", re.S)


POWER_OBJECT = (b'{"state":"', (rb"(?:charging|charged|discharging)",), b'","battery_charge":', (NUMBER,),
                b',"battery_voltage":', (NUMBER,), b',"battery_current":', (SIGNED,), b',"usb_voltage":', (NUMBER,),
                b"}")


def input_dump(board_dir):
    """A command-line session that prints the device's input events."""
    session = Session(board_dir)
    session.wait_for(PROMPT)
    session.send(b"input dump\r")
    session.wait_for(b"Press CTRL+C to stop")
    return session


def captured_samples(board_dir):
    """The samples the board's audio output has played so far."""
    path = os.path.join(board_dir, "audio.wav")
    if not os.path.exists(path):
        return b""
    with open(path, "rb") as f:
        data = f.read()
    return data[44:] if len(data) > 44 else b""


# Answers one SNTP request with 2025-01-02T03:04:05Z; prints its port, then
# the request's length and first byte (nothing when none came in the
# seconds its argument gives).
SNTP_RESPONDER = r"""
import socket, struct, sys
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 0))
server.settimeout(float(sys.argv[1]))
print(server.getsockname()[1], flush=True)
try:
    packet, peer = server.recvfrom(512)
except socket.timeout:
    sys.exit(1)
answer = bytearray(48)
answer[0] = (4 << 3) | 4
answer[1] = 2
answer[24:32] = packet[40:48]
answer[40:44] = struct.pack(">I", 3944775845)
server.sendto(bytes(answer), peer)
print(len(packet), packet[0], flush=True)
"""

class WebServerSystemTest(unittest.TestCase):
    def setUp(self):
        bh.case_started()
        self.dir = tempfile.mkdtemp(prefix="orlume-web-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.board, self.port = start_board(self.dir)
        # Also the board a case started in its place.
        self.addCleanup(lambda: self.board.stop())
        self.url = "http://127.0.0.1:%d" % self.port

    def req(self, method, target, **kw):
        return request(self.port, method, target, **kw)

    def set_access(self, query):
        self.assertEqual(self.req("POST", "/api/access?" + query), ok())

    def assert_reply_matches(self, got, pattern):
        """The reply's bytes against the pattern; its Content-Length is the
        body's; returns the body."""
        found = pattern.match(got)
        self.assertIsNotNone(found, got)
        self.assertEqual(int(found.group(1)), len(found.group(2)), got)
        return found.group(2)

    def test_frame_routes_and_their_reply_bytes(self):
        cases = [
            ("GET", "/api/version", b"", reply(200, b'{"api_semver":"2.0.0"}\n')),
            ("GET", "/api/access", b"", reply(200, b'{"mode":"disabled","key_valid":false}\n')),
            ("OPTIONS", "/api/display/draw", b"", reply(200, b"", PLAIN)),
            ("OPTIONS", "/api/version", b"", reply(200, b"", PLAIN)),
            # The update upload takes POST only: its preflight is answered as any other.
            ("OPTIONS", "/api/update", b"", reply(200, b"", PLAIN)),
            # Routes that take the method themselves answer OPTIONS on their own.
            ("OPTIONS", "/api/input", b"", error(405, b"Method Not Allowed")),
            ("OPTIONS", "/api/name", b"", error(405, b"Method Not Allowed")),
            ("POST", "/api/unknown", b"", error(400, b"Bad Request")),
            ("PUT", "/api/access", b"", error(400, b"Bad Request")),
            ("HEAD", "/api/version", b"", error(400, b"Bad Request")),
            ("POST", "/apix/version", b"", error(400, b"Bad Request")),
            # A route that acts only at the head stage, reached with a full request.
            ("POST", "/api/storage/write/below?path=/ext/x", b"", error(400, b"Bad Request")),
            # Unrouted GETs fall through to the static pages, which have no such file.
            ("GET", "/api/unknown", b"", reply(404, b"Not found\n", PLAIN)),
            ("GET", "/api/status/other", b"", reply(404, b"Not found\n", PLAIN)),
            ("GET", "/nothing.html", b"", reply(404, b"Not found\n", PLAIN)),
        ]
        for method, target, body, expected in cases:
            with self.subTest(method=method, target=target):
                self.assertEqual(self.req(method, target, body=body), expected)
        self.assert_reply_matches(self.req("GET", "/api/status"), json_reply_pattern(
            b'{"system":{"version":"', (TEXT,), b'","branch":"', (TEXT,), b'","build_date":"', (TEXT,),
            b'","commit_hash":"', (TEXT,), b'","uptime":"', (rb"\d\dd \d\dh \d\dm \d\ds",), b'"},"power":',
            *POWER_OBJECT, b',"ble":{"state":"not implemented"}}\n'))
        self.assert_reply_matches(self.req("GET", "/api/status/power"), json_reply_pattern(*POWER_OBJECT, b"\n"))
        self.assertEqual(self.req("GET", "/api/status/ble"), reply(200, b'{"state":"not implemented"}\n'))
        status = json.loads(self.req("GET", "/api/status").split(b"\r\n\r\n", 1)[1])
        self.assertEqual(sorted(status), ["ble", "power", "system"])
        self.assertRegex(status["system"]["uptime"], r"^\d\dd \d\dh \d\dm \d\ds$")
        self.assertEqual(status["ble"], {"state": "not implemented"})
        power = json.loads(self.req("GET", "/api/status/power").split(b"\r\n\r\n", 1)[1])
        self.assertEqual(sorted(power), ["battery_charge", "battery_current", "battery_voltage", "state",
                                         "usb_voltage"])

    def test_static_pages_come_from_the_web_servers_assets(self):
        page = b"<html>orlume</html>"
        # Put the page through the API itself; the static root is the
        # server's assets folder (an upload makes one folder level).
        for folder in ["/ext/apps_assets", "/ext/apps_assets/web_server"]:
            self.req("POST", "/api/storage/mkdir?path=" + folder)
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/apps_assets/web_server/www/index.html",
                                  body=page), ok())
        expected = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" + PLAIN +
                    b"Content-Length: %d\r\n\r\n" % len(page) + page)
        self.assertEqual(self.req("GET", "/"), expected)
        self.assertEqual(self.req("GET", "/index.html"), expected)
        self.assertEqual(self.req("GET", "/../apps_data/web_server/access.json").split(b"\r\n")[0],
                         b"HTTP/1.1 400 Bad Request")

    def test_access_modes_from_a_client_not_admitted_by_address(self):
        version = reply(200, b'{"api_semver":"2.0.0"}\n')
        forbidden = error(403, b"Forbidden")
        other = lambda target, headers=b"": request(self.port, "GET", target, headers=headers, source=OTHER)
        self.assertEqual(other("/api/version"), forbidden)
        self.assertEqual(request(self.port, "OPTIONS", "/api/display/draw", source=OTHER), forbidden)
        self.set_access("mode=enabled")
        self.assertEqual(other("/api/version"), version)
        self.set_access("mode=key&key=abcd")
        self.assertEqual(self.req("GET", "/api/access"), reply(200, b'{"mode":"key","key_valid":true}\n'))
        for headers, expected in [(b"", forbidden), (b"X-API-Token: abcd\r\n", version),
                                  (b"X-API-Token: ABCD\r\n", forbidden), (b"X-API-Token: abc\r\n", forbidden),
                                  (b"X-API-Token: abcde\r\n", forbidden), (b"X-API-Token:\r\n", forbidden)]:
            with self.subTest(headers=headers):
                self.assertEqual(other("/api/version", headers), expected)
        # A WebSocket handshake is judged by its query variable alone.
        ws = b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" \
             b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        self.assertEqual(other("/api/input", ws + b"X-API-Token: abcd\r\n"), forbidden)
        with socket.create_connection(("127.0.0.1", self.port), timeout=bh.scaled(20), source_address=(OTHER, 0)) as s:
            s.sendall(b"GET /api/input?x-api-token=abcd HTTP/1.1\r\nHost: d\r\n" + ws + b"\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 101 Switching Protocols\r\n"))
        # Loopback needs no token.
        self.assertEqual(self.req("GET", "/api/version"), version)
        with open(os.path.join(self.dir, "emmc", "vol1", "apps_data", "web_server", "access.json")) as f:
            stored = json.load(f)
        # The key itself is never stored: a salted digest of it is.
        self.assertEqual(sorted(stored), ["access_key_hash", "access_mode"])
        self.assertEqual(stored["access_mode"], 2)
        self.assertRegex(stored["access_key_hash"], r"^pbkdf2-sha256\$10000\$[0-9a-f]{32}\$[0-9a-f]{64}$")
        first_hash = stored["access_key_hash"]
        self.set_access("mode=key&key=abcdefghij")
        self.assertEqual(other("/api/version", b"X-API-Token: abcdefghij\r\n"), version)
        self.assertEqual(other("/api/version", b"X-API-Token: abcd\r\n"), forbidden)
        # The same key again gets a salt of its own.
        self.set_access("mode=key&key=abcd")
        with open(os.path.join(self.dir, "emmc", "vol1", "apps_data", "web_server", "access.json")) as f:
            text = f.read()
        self.assertNotIn("\"abcd\"", text)
        self.assertNotEqual(json.loads(text)["access_key_hash"], first_hash)
        self.assertEqual(other("/api/version", b"X-API-Token: abcd\r\n"), version)

    def test_access_posts_that_change_nothing(self):
        for query in ["", "?", "?key=abcd", "?mode=open", "?mode=key", "?mode=key&key=abc",
                      "?mode=disabledx", "?mode=key&key=abcdefghijk"]:
            with self.subTest(query=query):
                self.assertEqual(self.req("POST", "/api/access" + query), error(400, b"Bad Request"))
        self.assertEqual(self.req("GET", "/api/access"), reply(200, b'{"mode":"disabled","key_valid":false}\n'))
        # A key over ten characters counts as absent: mode enabled is stored.
        self.set_access("mode=enabled&key=abcdefghijk")
        self.assertEqual(self.req("GET", "/api/access"), reply(200, b'{"mode":"enabled","key_valid":false}\n'))

    def test_the_version_check(self):
        version = reply(200, b'{"api_semver":"2.0.0"}\n')
        access = reply(200, b'{"mode":"disabled","key_valid":false}\n')
        cases = [("/api/access", b"X-API-Sem-Ver: 2.7.1\r\n", access),
                 ("/api/access", b"X-API-Sem-Ver: 2\r\n", access),
                 ("/api/access", b"X-API-Sem-Ver: 3.0.0\r\n", error(405, b"Incompatible API version")),
                 ("/api/access", b"X-API-Sem-Ver: 256.0.0\r\n", error(400, b"Bad Request")),
                 ("/api/access", b"X-API-Sem-Ver: x.1\r\n", error(400, b"Bad Request")),
                 ("/api/access", b"X-API-Sem-Ver:\r\n", error(400, b"Bad Request")),
                 ("/api/version", b"X-API-Sem-Ver: 9.0.0\r\n", version)]
        for target, headers, expected in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self.req("GET", target, headers=headers), expected)

    def test_storage_routes(self):
        r = requests.post(self.url + "/api/storage/write", params={"path": "/ext/a/b.txt"}, data=b"0123456789")
        self.assertEqual((r.status_code, r.content), (200, b'{"result":"OK"}\n'))
        got = self.req("GET", "/api/storage/read?path=/ext/a/b.txt")
        self.assertEqual(got, b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              b"Content-Disposition: attachment; filename=\"b.txt\"\r\n"
                              b"Content-Length: 10\r\n\r\n0123456789")
        # The same path again replaces the file; a trailing slash is dropped.
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/a/b.txt/", body=b"xy"), ok())
        self.assertEqual(self.req("GET", "/api/storage/read?path=/ext/a/b.txt").split(b"\r\n\r\n")[1], b"xy")
        self.assertEqual(self.req("POST", "/api/storage/mkdir?path=/ext/empty"), ok())
        self.assertEqual(self.req("GET", "/api/storage/list?path=/ext/empty"), reply(200, b'{"list":[]}\n'))
        listing = json.loads(self.req("GET", "/api/storage/list?path=/ext/a").split(b"\r\n\r\n")[1])
        self.assertEqual(listing, {"list": [{"type": "file", "name": "b.txt", "size": 2}]})
        body = self.assert_reply_matches(self.req("GET", "/api/storage/status"), json_reply_pattern(
            b'{"used_bytes":', (NUMBER,), b',"free_bytes":', (NUMBER,), b',"total_bytes":', (NUMBER,), b"}\n"))
        status = json.loads(body)
        self.assertEqual(status["used_bytes"] + status["free_bytes"], status["total_bytes"])
        self.assertGreater(status["total_bytes"], 0)
        self.assertEqual(self.req("DELETE", "/api/storage/remove?path=/ext/a"), ok())
        self.assertEqual(self.req("GET", "/api/storage/read?path=/ext/a/b.txt"), error(400, b"Bad Request"))
        # A body longer than announced: exactly Content-Length bytes stored.
        raw = b"POST /api/storage/write?path=/ext/c.bin HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdEXTRA"
        self.assertEqual(exchange(self.port, raw), ok())
        self.assertEqual(self.req("GET", "/api/storage/read?path=/ext/c.bin").split(b"\r\n\r\n")[1], b"abcd")
        # Without Content-Length: an empty file at once.
        raw = b"POST /api/storage/write?path=/ext/d.bin HTTP/1.1\r\n\r\n"
        self.assertEqual(exchange(self.port, raw), ok())
        self.assertEqual(self.req("GET", "/api/storage/read?path=/ext/d.bin"),
                         b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Disposition: attachment; filename=\"d.bin\"\r\nContent-Length: 0\r\n\r\n")

    def test_a_chunked_upload_is_refused_and_the_file_kept(self):
        # The uploads stream to the file by Content-Length, which a chunked
        # body lacks: 411 and the connection closed, never a 200 for data
        # that was not written.
        for target, path in (("/api/storage/write?path=/ext/k/kept.txt", "/ext/k/kept.txt"),
                             ("/api/assets/upload?app_id=demo&file=kept.txt", "/ext/assets/demo/kept.txt")):
            with self.subTest(target=target):
                self.assertEqual(self.req("POST", target, body=b"kept"), ok())
                raw = (b"POST " + target.encode() + b" HTTP/1.1\r\nHost: d\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n5\r\nfresh\r\n0\r\n\r\n"
                       b"GET /api/version HTTP/1.1\r\nHost: d\r\n\r\n")
                self.assertEqual(exchange(self.port, raw), error(411, b"Length Required"))
                got = self.req("GET", "/api/storage/read?path=" + path)
                self.assertEqual(got.split(b"\r\n\r\n", 1)[1], b"kept")

    def test_a_download_held_open_never_stalls_the_server(self):
        # Larger than the socket buffers on the way can take: the server
        # keeps the file open while the first client reads nothing.
        content = os.urandom(32 << 20)
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/held.bin", body=content), ok())
        held = socket.create_connection(("127.0.0.1", self.port), timeout=bh.scaled(20))
        held.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        held.sendall(b"GET /api/storage/read?path=/ext/held.bin HTTP/1.1\r\nHost: d\r\n\r\n")
        self.assertTrue(held.recv(64).startswith(b"HTTP/1.1 200 OK"))
        # A writer is refused at once, a second reader shares the file.
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/held.bin", body=b"torn"),
                         error(500, b"Failed to open file for writing"))
        second = self.req("GET", "/api/storage/read?path=/ext/held.bin")
        self.assertEqual(second.split(b"\r\n")[0], b"HTTP/1.1 200 OK")
        self.assertEqual(second.split(b"\r\n\r\n", 1)[1], content)
        self.assertEqual(self.req("GET", "/api/version"), reply(200, b'{"api_semver":"2.0.0"}\n'))
        held.close()
        with open(os.path.join(self.dir, "emmc", "vol1", "held.bin"), "rb") as f:
            self.assertEqual(f.read(), content)

    def test_concurrent_gets_of_one_static_file_all_get_the_whole_file(self):
        page = os.urandom(256 << 10)
        for folder in ["/ext/apps_assets", "/ext/apps_assets/web_server"]:
            self.req("POST", "/api/storage/mkdir?path=" + folder)
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/apps_assets/web_server/www/page.bin",
                                  body=page), ok())
        start = threading.Barrier(16)
        replies = [None] * 16

        def get(i):
            start.wait()
            replies[i] = self.req("GET", "/page.bin")

        threads = [threading.Thread(target=get, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, got in enumerate(replies):
            with self.subTest(client=i):
                self.assertEqual(got.split(b"\r\n")[0], b"HTTP/1.1 200 OK")
                self.assertEqual(got.split(b"\r\n\r\n", 1)[1], page)

    def test_storage_paths_that_are_refused(self):
        bad = error(400, b"Bad Request")
        long_path = "/ext/" + "a" * 59  # 64 characters
        self.assertEqual(len(long_path), 64)
        for path in ["/bkp/x", "/ext/../bkp/x", "/ext/a/../../x", "/ext/..", "/extra/x", "/data/x", "/", "",
                     long_path, "ext/x", "/ext/a/..%2F..%2Fx"]:
            with self.subTest(path=path):
                self.assertEqual(self.req("POST", "/api/storage/write?path=" + path, body=b"zz"), bad)
                self.assertEqual(self.req("GET", "/api/storage/read?path=" + path), bad)
                self.assertEqual(self.req("GET", "/api/storage/list?path=" + path), bad)
                self.assertEqual(self.req("DELETE", "/api/storage/remove?path=" + path), bad)
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/" + "a" * 58, body=b"ok"), ok())
        self.assertEqual(self.req("GET", "/api/storage/list?path=/ext/" + "a" * 58), bad)  # a file
        self.assertFalse(os.path.exists(os.path.join(self.dir, "emmc", "bkp", "x")))
        # Assets: a file name that climbs is not opened.
        self.assertEqual(self.req("POST", "/api/assets/upload?app_id=demo&file=..x", body=b"zz"),
                         error(500, b"Failed to open file for writing"))
        self.assertEqual(self.req("POST", "/api/assets/upload?app_id=demo&file=s.wav", body=b"RIFF"), ok())
        self.assertEqual(self.req("GET", "/api/storage/read?path=/ext/assets/demo/s.wav").split(b"\r\n\r\n")[1],
                         b"RIFF")
        self.assertEqual(self.req("DELETE", "/api/assets/upload?app_id=demo"), ok())
        self.assertEqual(self.req("DELETE", "/api/assets/upload?app_id=.."), bad)
        self.assertEqual(self.req("DELETE", "/api/assets/upload"), bad)

    def test_a_refused_upload_is_answered_before_the_body_is_sent(self):
        big = os.path.join(self.dir, "body.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(4 << 20))
        # curl waits for 100-continue before a large body: the 400 comes first.
        out = subprocess.run(["curl", "-s", "-o", "-", "-w", "|%{http_code} %{size_upload}",
                              "--data-binary", "@" + big, self.url + "/api/storage/write?path=/bkp/x"],
                             capture_output=True, timeout=60).stdout
        body, summary = out.rsplit(b"|", 1)
        self.assertEqual(body, b'{"error":"Bad Request"}\n')
        code, uploaded = summary.split()
        self.assertEqual(code, b"400")
        self.assertLess(int(uploaded), 4 << 20)

    def test_an_exact_64_mib_upload_reads_back_byte_for_byte_with_the_heap_flat(self):
        data = os.urandom(64 << 20)
        path = os.path.join(self.dir, "big.bin")
        with open(path, "wb") as f:
            f.write(data)
        self.assertEqual(self.req("GET", "/api/version")[:15], b"HTTP/1.1 200 OK")
        baseline, lowest_before = free_heap(self.dir)
        out = subprocess.run(["curl", "-s", "--data-binary", "@" + path,
                              self.url + "/api/storage/write?path=/ext/big.bin"],
                             capture_output=True, timeout=600).stdout
        self.assertEqual(out, b'{"result":"OK"}\n')
        # The lowest the free heap ever was: a body held in memory, even a
        # sixteenth of it, would have taken it far below where it stood.
        _, lowest_during = free_heap(self.dir)
        self.assertGreater(lowest_during, min(lowest_before, baseline) - (1 << 20))
        digest = hashlib.sha256()
        with requests.get(self.url + "/api/storage/read", params={"path": "/ext/big.bin"}, stream=True,
                          timeout=600) as r:
            self.assertEqual(r.headers["Content-Length"], str(64 << 20))
            for chunk in r.iter_content(1 << 16):
                digest.update(chunk)
        self.assertEqual(digest.hexdigest(), hashlib.sha256(data).hexdigest())
        self.assertGreaterEqual(wait_heap_back(self.dir, baseline, slack=8192), baseline - 8192)

    def bad_input_round(self):
        version = reply(200, b'{"api_semver":"2.0.0"}\n')
        for raw, status in [(b"GARBAGE\r\n\r\n", b"400"), (b"GET  HTTP/1.1\r\n\r\n", b"400"),
                            (b"GET /api/version HTTP/9\r\n\r\n", b"400"),
                            (b"GET / HTTP/1.1\r\nX: " + b"a" * 20000, b"431"),
                            (b"GET / HTTP/1.1\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(40)) + b"\r\n",
                             b"400")]:
            with self.subTest(raw=raw[:30]):
                self.assertEqual(exchange(self.port, raw).split(b" ")[1], status)
        # A slow client holds its connection while others are served.
        slow = socket.create_connection(("127.0.0.1", self.port), timeout=bh.scaled(20))
        stop = threading.Event()

        def trickle():
            for byte in b"GET /api/version HTTP/1.1\r\n":
                if stop.wait(1.0):
                    return
                slow.send(bytes([byte]))
        feeder = threading.Thread(target=trickle)
        feeder.start()
        for _ in range(5):
            self.assertEqual(self.req("GET", "/api/version"), version)
        # A thousand connections opened and dropped, some mid-request.
        for i in range(1000):
            with socket.create_connection(("127.0.0.1", self.port), timeout=bh.scaled(20)) as s:
                if i % 3 == 0:
                    s.send(b"GET /api/ver")
                if i % 3 == 1:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.assertEqual(self.req("GET", "/api/version"), version)
        stop.set()
        feeder.join()
        slow.close()

    def test_bad_input_leaves_the_server_answering_and_nothing_behind(self):
        # The baseline after a first round: what the memory manager sets up
        # once for the peak number of connections is not a leak; a leak per
        # connection shows a thousand times over in the second round.
        self.bad_input_round()
        baseline, _ = free_heap(self.dir)
        self.bad_input_round()
        # Every connection ends, also those that linger after a refusal.
        self.board.wait_fields("fw http", lambda f: f["connections"] == "0")
        self.assertGreaterEqual(wait_heap_back(self.dir, baseline, slack=8192), baseline - 8192)

    def test_device_routes(self):
        bad = error(400, b"Bad Request")
        self.assertEqual(self.req("GET", "/api/name"), reply(200, b'{"name":"%s"}\n' % json.loads(
            self.req("GET", "/api/name").split(b"\r\n\r\n")[1])["name"].encode()))
        self.assertEqual(self.req("POST", "/api/name", body=b'{"name":"Desk1"}'), ok())
        self.assertEqual(self.req("GET", "/api/name"), reply(200, b'{"name":"Desk1"}\n'))
        self.assertEqual(self.req("POST", "/api/name", body=b"not json"), bad)
        self.assertEqual(self.req("POST", "/api/name", body=b'{"name":1}'), bad)
        self.assertEqual(self.req("DELETE", "/api/name"), error(405, b"Method Not Allowed"))
        # The refusal's text names the client's character: it stays valid JSON.
        for name in ['a"b', "a\\b"]:
            with self.subTest(name=name):
                got = self.req("POST", "/api/name", body=json.dumps({"name": name}).encode())
                self.assertTrue(got.startswith(b"HTTP/1.1 400 Bad Request\r\n" + JSON_SET))
                text = json.loads(got.split(b"\r\n\r\n")[1])["error"]
                self.assertIn(name[1], text)
        for query, expected in [("key=b", ok()), ("key=u", ok()), ("key=settings", ok()), ("key=settingsx", bad),
                                ("key=", bad), ("", bad), ("key=zz", bad)]:
            with self.subTest(query=query):
                self.assertEqual(self.req("POST", "/api/input?" + query), expected)
        self.assertEqual(self.req("GET", "/api/input"), error(405, b"Method Not Allowed"))
        for query, expected in [("volume=0", ok()), ("volume=100", ok()), ("volume=101", bad),
                                ("volume=-1", bad), ("volume=x", bad), ("", bad)]:
            with self.subTest(query=query):
                self.assertEqual(self.req("POST", "/api/audio/volume?" + query), expected)
        self.assertEqual(self.req("POST", "/api/audio/volume?volume=40"), ok())
        self.assertEqual(self.req("GET", "/api/audio/volume"), reply(200, b'{"volume":40}\n'))
        self.assertEqual(self.req("DELETE", "/api/audio/play"), ok())
        self.assertEqual(self.req("POST", "/api/audio/play?app_id=demo&path=../../bkp/x"), bad)

    def test_audio_play_plays_an_uploaded_sound(self):
        # Raw 16-bit mono samples, as the audio service plays them.
        samples = struct.pack("<1600h", *[(i * 37) % 20000 - 10000 for i in range(1600)])
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/assets/demo/tone.snd", body=samples), ok())
        self.assertEqual(self.req("POST", "/api/audio/volume?volume=100"), ok())
        bad = error(400, b"Bad Request")
        for query in ["", "?app_id=demo", "?path=tone.snd", "?app_id=demo&path=", "?app_id=demo&path=none.snd",
                      "?app_id=" + "d" * 32 + "&path=tone.snd"]:
            with self.subTest(query=query):
                self.assertEqual(self.req("POST", "/api/audio/play" + query), bad)
        self.assertEqual(captured_samples(self.dir).find(samples), -1)
        self.assertEqual(self.req("POST", "/api/audio/play?app_id=demo&path=tone.snd"), ok())
        # The output plays it whole, sample for sample at full volume.
        deadline = bh.deadline(60)
        while captured_samples(self.dir).find(samples) < 0:
            self.assertLess(time.monotonic(), deadline, "the sound never reached the audio output")
            time.sleep(0.05)
        self.assertEqual(captured_samples(self.dir).find(samples) % 2, 0)

    def test_input_route_presses_the_keys_as_named(self):
        dump = input_dump(self.dir)
        try:
            # "up" and "down" press the other arrow; a prefix names the first key it begins.
            for query, key in [("key=u", b"InputKeyDown"), ("key=down", b"InputKeyUp"), ("key=b", b"InputKeyBack"),
                               ("key=o", b"InputKeyOk"), ("key=se", b"InputKeySettings")]:
                with self.subTest(query=query):
                    self.assertEqual(self.req("POST", "/api/input?" + query), ok())
                    seen = dump.wait_for(b"key: " + key + b" type: InputTypeRelease")
                    self.assertIn(b"key: " + key + b" type: InputTypePress", seen)
                    self.assertEqual(re.findall(rb"key: (\w+) type", seen), [key] * len(re.findall(rb"key: ", seen)))
        finally:
            dump.close()

    def test_input_websocket_holds_and_releases(self):
        dump = input_dump(self.dir)
        self.addCleanup(dump.close)
        mark = self.board.mark()
        ws = websocket.create_connection("ws://127.0.0.1:%d/api/input" % self.port, timeout=bh.scaled(20))
        ws.send('{"vorn":1}')
        seen = dump.wait_for(b"key: InputKeyVorn type: InputTypePress")
        # Held: a second press does nothing, and the key stays down while
        # the socket lives (the next key shows the stream went on).
        ws.send('{"vorn":1}')
        ws.send('{"ok":1}')
        seen = dump.wait_for(b"key: InputKeyOk type: InputTypePress")
        self.assertNotIn(b"InputKeyVorn type: InputTypeRelease", seen)
        self.assertNotIn(b"InputKeyVorn type: InputTypePress", seen)
        # The close lets go of both.
        ws.close()
        self.board.wait_for(r"\[HttpInput\] .*WS close", start=mark, timeout=20)
        released = dump.wait_for(b"type: InputTypeRelease")
        released += dump.wait_for(b"type: InputTypeRelease")
        self.assertEqual(sorted(re.findall(rb"key: (\w+) type: InputTypeRelease", released)),
                         [b"InputKeyOk", b"InputKeyVorn"])
        mark = self.board.mark()
        ws = websocket.create_connection("ws://127.0.0.1:%d/api/input" % self.port, timeout=bh.scaled(20))
        ws.send('{"vorn":1}')
        ws.send('{"vorn":0,"ok":1}')
        ws.close()
        self.board.wait_for(r"\[HttpInput\] .*WS close", start=mark, timeout=20)
        # A number no key takes is dropped with a log line, never converted;
        # the socket goes on.
        mark = self.board.mark()
        ws = websocket.create_connection("ws://127.0.0.1:%d/api/input" % self.port, timeout=20)
        for message, name in (('{"ok":1e40}', "ok"), ('{"vorn":-1e300,"ok":1}', "vorn"),
                              ('{"back":9.3e18}', "back")):
            ws.send(message)
            self.board.wait_for(r'\[HttpInput\] .*Message dropped: "%s" is out of range' % name, start=mark,
                                timeout=20)
        ws.close()
        self.board.wait_for(r"\[HttpInput\] .*WS close", start=mark, timeout=20)
        self.assertEqual([line for line in self.board.since(mark) if "runtime error" in line], [])
        # A ping is not JSON: the route closes the socket.
        ws = websocket.create_connection("ws://127.0.0.1:%d/api/input" % self.port, timeout=bh.scaled(20))
        ws.ping("x")
        ws.settimeout(bh.scaled(20))
        with self.assertRaises((websocket.WebSocketConnectionClosedException, ConnectionError)):
            while True:
                opcode, _ = ws.recv_data(control_frame=True)
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    raise websocket.WebSocketConnectionClosedException()

    def test_time_routes(self):
        bad = error(400, b"Bad Request")
        for zone, stored in [("5:30", 330), ("-3:30", -210), ("0:30", -30), ("14:00", 840), ("-12:00", -720)]:
            with self.subTest(zone=zone):
                self.assertEqual(self.req("POST", "/api/time/timezone?timezone=" + zone), ok())
                with open(os.path.join(self.dir, "emmc", "vol1", "apps_data", "sntp", "settings.json")) as f:
                    self.assertEqual(json.load(f)["timezone"], stored)
        for zone in ["14:01", "-12:01", "5", "x:y", ""]:
            with self.subTest(zone=zone):
                self.assertEqual(self.req("POST", "/api/time/timezone?timezone=" + zone), bad)
        self.assertEqual(self.req("POST", "/api/time/timezone?timezone=1:00"), ok())
        self.assertEqual(self.req("POST", "/api/time/timestamp?timestamp=2025-01-02T03:04:05Z"), ok())
        stamp = json.loads(self.req("GET", "/api/time").split(b"\r\n\r\n")[1])["timestamp"]
        self.assertRegex(stamp, r"^2025-01-02T04:04:0\d\+01:00$")
        self.assert_reply_matches(self.req("GET", "/api/time"), json_reply_pattern(
            b'{"timestamp":"2025-01-02T04:04:0', (rb"\d",), b'+01:00"}\n'))
        self.assertEqual(self.req("POST", "/api/time/timezone?timezone=0:00"), ok())
        stamp = json.loads(self.req("GET", "/api/time").split(b"\r\n\r\n")[1])["timestamp"]
        self.assertTrue(stamp.endswith("-00:00"), stamp)
        self.assert_reply_matches(self.req("GET", "/api/time"), json_reply_pattern(
            b'{"timestamp":"2025-01-02T04:04:0', (rb"\d",), b'-00:00"}\n'))
        for value in ["2025-13-01T00:00:00", "2025-01-02T25:00:00", "1999-12-31T00:00:00", "2025-01-02", "x", ""]:
            with self.subTest(value=value):
                self.assertEqual(self.req("POST", "/api/time/timestamp?timestamp=" + value), bad)

    def test_sntp_sets_the_clock_from_a_server(self):
        # A minimal responder answering 2025-01-02T03:04:05Z to one request,
        # in the device's own network when it has one (its 127.0.0.1 is not
        # the host's).
        # The service asks only while Wi-Fi is connected: a board with the
        # co-processor program, whose access point it joins after the reset.
        self.board.stop()
        self.board, self.port = start_board_with_wifi(self.dir)
        self.url = "http://127.0.0.1:%d" % self.port
        namespace = None
        for line in self.board.lines:
            found = re.search(r"device netns (\S+),", line)
            if found:
                namespace = found.group(1)
        command = [sys.executable, "-c", SNTP_RESPONDER, str(bh.scaled(60))]
        if namespace:
            command = ["nsenter", "--net=" + namespace] + command
        responder = bh.spawn(command, stdout=subprocess.PIPE, text=True)
        self.addCleanup(bh.stop_process, responder, signal.SIGKILL)
        port = int(responder.stdout.readline())
        # The service fills in and writes back its settings file when it
        # starts; a file written before it is done would be overwritten.
        self.board.wait_for(r"\[SntpSvc\] Service started")
        settings = {"server_address": "udp://127.0.0.1:%d" % port}
        self.assertEqual(self.req("POST", "/api/storage/write?path=/ext/apps_data/sntp/settings.json",
                                  body=json.dumps(settings).encode()), ok())
        # The service reads its settings file at start.
        mark = self.board.mark()
        self.assertTrue(self.board.command("reset").startswith("ok"))
        self.board.wait_for(r"\[WebSrv\] .*Listening on port 80", start=mark, timeout=60)
        connect_wifi_static(self.dir, self.board)
        # Storing settings while enabled starts an attempt at once.
        self.assertEqual(self.req("POST", "/api/time/timezone?timezone=2:00"), ok())
        request = responder.stdout.readline().split()
        if not request:
            raise AssertionError("no SNTP request; the board said:\n" +
                                 "\n".join(l for l in self.board.lines if "Sntp" in l or "reset" in l))
        self.assertEqual(int(request[0]), 48)
        self.assertEqual(int(request[1]) & 7, 3)  # client mode
        self.board.wait_for(r"Exact UTC time: 2025-01-02 03:04:05\.000", timeout=60)
        stamp = json.loads(self.req("GET", "/api/time").split(b"\r\n\r\n")[1])["timestamp"]
        self.assertRegex(stamp, r"^2025-01-02T05:04:0\d\+02:00$")


if __name__ == "__main__":
    unittest.main()
