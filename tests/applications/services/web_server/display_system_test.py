"""System tests of the display routes and the screen streaming routes
against the running simulator: curl and raw requests to draw and to read
back, and a WebSocket client that decodes both displays' streams."""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import websocket

from screen_stream import BACK_SIZE, FRONT_SIZE, Frame, Viewer, rle_decode
from web_api import JSON_HEADERS, error, free_heap, ok, reply, request
from support.board_harness import BoardTestCase
from support import board_harness as bh

OTHER = "127.0.0.2"  # not admitted by address
BAD = error(400, b"Bad Request")


def png(width, height, rgba=None, pixels=None):
    """An RGBA PNG of one colour, or of the given pixel bytes, written here
    so the test needs no image library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    pixels = pixels if pixels is not None else bytes(rgba) * (width * height)
    rows = b"".join(b"\x00" + pixels[y * width * 4:(y + 1) * width * 4] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# The load-error placeholder, row by row, at an image placed at (30, 3).
PLACEHOLDER_ROWS = ["#########",
                    "#.......#",
                    "#.#...#.#",
                    "#..#.#..#",
                    "#...#...#",
                    "#..#.#..#",
                    "#.#...#.#",
                    "#.......#",
                    "#########"]
PLACEHOLDER = {(30 + x, 3 + y) for y, row in enumerate(PLACEHOLDER_ROWS) for x, c in enumerate(row) if c == "#"}


def magenta(frame):
    """Where the front frame shows magenta ((b, g, r) = (255, 0, 255))."""
    return {(x, y) for x in range(72) for y in range(16) if frame.pixel(x, y) == (255, 0, 255)}


def text(id_, value, x, y, display="front", **extra):
    element = {"id": id_, "type": "text", "text": value, "font": "big", "x": x, "y": y, "display": display}
    element.update(extra)
    return element


class DisplaySystemTest(BoardTestCase):
    prefix = "orlume-display-"

    def setUp(self):
        super().setUp()
        self.start("--cli-port", "0", "--http-port", "0")
        self.port = self.board.listening_port("http")
        self.board.wait_for(r"\[WebSrv\] .*Listening on port 80")
        # The switch starts on the focus timer's position; the status
        # position's application is one the canvas replaces.
        self.pass_first_start()
        self.board.wait_for(r"\[Loader\] Starting Vorn")
        if not self._testMethodName.startswith("test_the_focus_timer"):
            mark = self.board.mark()
            self.assertEqual(self.board.command("cop switch status"), "ok")
            self.board.wait_for(r"\[Loader\] Starting Custom", start=mark)
        self.url = "http://127.0.0.1:%d" % self.port
        self.viewers = []

    def tearDown(self):
        for viewer in self.viewers:
            try:
                viewer.close()
            except Exception:
                pass
        super().tearDown()

    def req(self, method, target, **kw):
        return request(self.port, method, target, **kw)

    def curl(self, *args):
        out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", *args], capture_output=True, timeout=bh.scaled(60))
        body, _, status = out.stdout.rpartition(b"\n")
        return int(status), body

    def draw(self, elements, app_id="demo"):
        return self.curl("-X", "POST", "-H", "Content-Type: application/json",
                         "--data-binary", json.dumps({"app_id": app_id, "elements": elements}),
                         self.url + "/api/display/draw")

    def viewer(self, display=None, **kw):
        viewer = Viewer(self.port, **kw)
        self.viewers.append(viewer)
        if display is not None:
            self.assertEqual(viewer.choose(display), "Start streaming...")
        return viewer

    def snapshot(self, display):
        got = self.req("GET", "/api/screen?display=%d" % display)
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n" + JSON_HEADERS + b"Content-Type: image/bmp\r\n"), head)
        return Frame.from_snapshot(display, body)

    def test_drawn_elements_show_where_placed_on_both_streams(self):
        self.assertEqual(self.req("POST", "/api/assets/upload?app_id=demo&file=red.png",
                                  body=png(6, 5, (255, 0, 0, 255))), ok())
        front = self.viewer(0)
        back = self.viewer(1)
        status, body = self.draw([
            text("label", "8", 4, 3),
            {"id": "pic", "type": "image", "path": "red.png", "x": 50, "y": 6},
            {"id": "count", "type": "countdown", "timestamp": str(int(time.time()) + 3 * 3600),
             "direction": "time_left", "show_hours": "always", "display": "back", "x": 20, "y": 30},
        ])
        self.assertEqual((status, body), (200, b'{"result":"OK"}\n'))
        # The first front frame with the whole picture: its 6 x 5 red pixels
        # (blue, green, red order) at 50, 6, nothing beside them. Frames
        # before it may show it half uncovered by the opening mask.
        box = [(x, y) for x in range(50, 56) for y in range(6, 11)]
        shot = front.frame_where(lambda f: all(f.pixel(x, y) == (0, 0, 255) for x, y in box))
        for x, y in [(49, 8), (56, 8), (52, 5), (52, 11)]:
            self.assertFalse(shot.lit(x, y), (x, y))
        # The label: white pixels from its x on, one big glyph wide, below its y.
        x0, y0, x1, y1 = shot.lit_box(0, 0, 40, 16)
        self.assertEqual(x0, 4)
        self.assertLessEqual(x1, 4 + 7)
        self.assertGreaterEqual(y0, 3)
        self.assertEqual({shot.pixel(x, y) for x in range(x0, x1) for y in range(y0, y1)} - {(0, 0, 0)},
                         {(255, 255, 255)})
        # The countdown on the back, grey at 4 bits, from its x on (the
        # status bar keeps the right edge).
        def countdown_shown(f):
            box = f.lit_box(0, 0, 140, 80)
            return box is not None and box[0] >= 20 and box[1] >= 28
        frame = back.frame_where(countdown_shown)
        bx0, by0, bx1, _ = frame.lit_box(0, 0, 140, 80)
        self.assertLess(bx0, 24)
        self.assertGreater(bx1 - bx0, 20)
        self.assertEqual(max(frame.pixel(x, y) for x in range(140) for y in range(80)), 15)
        # The snapshot route gives the same front frame.
        self.assertEqual(self.snapshot(0).raw[50 * 3:56 * 3], shot.raw[50 * 3:56 * 3])
        self.assertEqual(len(self.snapshot(1).raw), BACK_SIZE)

        # Another client's clear leaves the canvas alone; ours clears it.
        self.assertEqual(self.req("DELETE", "/api/display/draw?app_id=other"), ok())
        self.assertEqual(self.snapshot(0).pixel(52, 8), (0, 0, 255))
        self.assertEqual(self.req("DELETE", "/api/display/draw?app_id=demo"), ok())
        front.frame_where(lambda f: f.pixel(52, 8) != (0, 0, 255))
        # Nothing runs the canvas now: a clear is answered and does nothing.
        self.assertEqual(self.req("DELETE", "/api/display/draw"), ok())

    def test_a_draw_right_after_a_clear_starts_a_new_canvas(self):
        shown = (200, b'{"result":"OK"}\n')
        self.assertEqual(self.draw([text("t", "0", 4, 3)]), shown)
        # Back to back: each clear ends the canvas, and the draw after it
        # meets that canvas on its way out.
        for attempt in range(30):
            with self.subTest(attempt=attempt):
                self.assertEqual(self.req("DELETE", "/api/display/draw?app_id=demo"), ok())
                self.assertEqual(self.draw([text("t", str(attempt % 10), 4, 3)]), shown)
        # The last draw is on the screen.
        front = self.viewer(0)
        front.frame_where(lambda f: any(f.lit(x, y) for x in range(4, 12) for y in range(3, 16)))

    def test_the_focus_timer_is_not_replaced_by_a_draw(self):
        mark = self.board.mark()
        self.assertEqual(self.draw([text("t", "x", 0, 0)]), (423, b'{"error":"Loader is busy with another app"}\n'))
        # Nothing else is started; a clear has nothing to do either.
        self.assertEqual(self.req("DELETE", "/api/display/draw"), ok())
        self.assertEqual(self.req("GET", "/api/version")[:15], b"HTTP/1.1 200 OK")
        self.assertFalse([line for line in self.board.since(mark) if "[Loader] Starting" in line])

    def test_an_element_with_a_timeout_goes_by_itself(self):
        front = self.viewer(0)
        self.assertEqual(self.draw([text("stay", "1", 2, 3), text("brief", "8", 40, 3, timeout=1)])[0], 200)

        def canvas(f, brief):
            # The two glyphs from their x on and nothing else: frames of the
            # application before the canvas may light the same areas.
            stay, rest = f.lit_box(0, 0, 20, 16), f.lit_box(20, 0, 72, 16)
            if stay is None or stay[0] < 2 or stay[2] > 2 + 8:
                return False
            return rest is not None and rest[0] >= 40 and rest[2] <= 40 + 8 if brief else rest is None

        front.frame_where(lambda f: canvas(f, brief=True))
        gone = front.frame_where(lambda f: f.lit_box(40, 0, 72, 16) is None)
        self.assertTrue(canvas(gone, brief=False), gone.lit_box())

    def test_an_image_over_the_byte_budget_shows_the_placeholder(self):
        # 256 x 255 pixels decode to more than the budget; the device keeps going.
        self.assertEqual(self.req("POST", "/api/assets/upload?app_id=demo&file=big.png",
                                  body=png(256, 255, (0, 255, 0, 255))), ok())
        self.assertEqual(self.req("POST", "/api/assets/upload?app_id=demo&file=junk.png",
                                  body=b"\x89PNG\r\n\x1a\nnot an image"), ok())
        front = self.viewer(0)
        for name in ["big.png", "junk.png"]:
            with self.subTest(name=name):
                self.assertEqual(self.draw([{"id": "pic", "type": "image", "path": name, "x": 30, "y": 3}]),
                                 (200, ok().split(b"\r\n\r\n")[1]))
                frame = front.next_frame()
                # No green picture: at most the small placeholder.
                self.assertNotIn((0, 255, 0), {frame.pixel(x, y) for x in range(72) for y in range(16)})
                # The placeholder itself: a 9 x 9 magenta square with a cross, where the image goes.
                shown = front.frame_where(lambda f: magenta(f) == PLACEHOLDER)
                self.assertNotIn((0, 255, 0), {shown.pixel(x, y) for x in range(72) for y in range(16)})
        self.assertEqual(self.req("GET", "/api/version")[:15], b"HTTP/1.1 200 OK")

    def test_bad_draw_requests_are_refused(self):
        good = text("t", "x", 0, 0)
        future = str(int(time.time()) + 3600)
        cases = [
            ("not json", b"hello"),
            ("no app id", json.dumps({"elements": [good]}).encode()),
            ("no elements", json.dumps({"app_id": "demo"}).encode()),
            ("empty elements", json.dumps({"app_id": "demo", "elements": []}).encode()),
            ("elements object", json.dumps({"app_id": "demo", "elements": {"a": good}}).encode()),
        ]
        bad_elements = {
            "unknown type": {"id": "a", "type": "video"},
            "no type": {"id": "a", "text": "x", "font": "big"},
            "no id": {"type": "text", "text": "x", "font": "big"},
            "timeout and until": dict(good, timeout=10, display_until=future),
            "unknown align": dict(good, align="middle"),
            "unknown display": dict(good, display="side"),
            "no font": {"id": "a", "type": "text", "text": "x"},
            "unknown font": dict(good, font="huge"),
            "width 0": dict(good, width=0),
            "width -1": dict(good, width=-1),
            "scroll -1": dict(good, scroll_rate=-1),
            "bad color": dict(good, color="#zz0000ff"),
            "image both": {"id": "a", "type": "image", "path": "a.png", "builtin_image": "clock/x"},
            "image neither": {"id": "a", "type": "image"},
            "builtin without slash": {"id": "a", "type": "image", "builtin_image": "clock"},
            "path up": {"id": "a", "type": "image", "path": "../x.png"},
            "builtin up": {"id": "a", "type": "image", "builtin_image": "../bkp/x"},
            "countdown no timestamp": {"id": "a", "type": "countdown", "direction": "time_left",
                                       "show_hours": "always"},
        }
        for name, element in bad_elements.items():
            cases.append((name, json.dumps({"app_id": "demo", "elements": [good, element]}).encode()))
        for name, body in cases:
            with self.subTest(name=name):
                self.assertEqual(self.req("POST", "/api/display/draw", body=body), BAD)
        accepted = [dict(good, timeout=-5), dict(good, display_until=int(future)), dict(good, align="center"),
                    dict(good, width=0.5), {"id": "c", "type": "countdown", "timestamp": future,
                                            "direction": "sideways", "show_hours": "always"}]
        for element in accepted:
            with self.subTest(element=element):
                self.assertEqual(self.req("POST", "/api/display/draw",
                                          body=json.dumps({"app_id": "demo", "elements": [element]}).encode()), ok())
        # An id shown as a text cannot become an image.
        self.assertEqual(self.req("POST", "/api/display/draw", body=json.dumps(
            {"app_id": "demo", "elements": [{"id": "t", "type": "image", "path": "x.png"}]}).encode()), BAD)

    def test_brightness_set_and_read(self):
        def read_becomes(expected):
            # The setters queue the value to the display services.
            deadline = bh.deadline(30)
            while True:
                got = json.loads(self.req("GET", "/api/display/brightness").split(b"\r\n\r\n")[1])
                if got == expected or time.monotonic() > deadline:
                    self.assertEqual(got, expected)
                    return
                time.sleep(0.05)
        self.assertEqual(self.req("POST", "/api/display/brightness?front=40&back=auto"), ok())
        read_becomes({"front": "40", "back": "auto"})
        self.assertEqual(self.req("POST", "/api/display/brightness?back=7"), ok())
        read_becomes({"front": "40", "back": "7"})
        for query in ["", "?", "?front=101", "?front=-1", "?back=x", "?front=10000", "?side=4", "?front="]:
            with self.subTest(query=query):
                self.assertEqual(self.req("POST", "/api/display/brightness" + query), BAD)
        # A good front value is applied before a bad back value is refused.
        self.assertEqual(self.req("POST", "/api/display/brightness?front=auto&back=150"), BAD)
        read_becomes({"front": "auto", "back": "7"})
        self.assertEqual(self.req("GET", "/api/display/brightness"), reply(200, b'{"front":"auto","back":"7"}\n'))

    def test_the_snapshot_route(self):
        self.assertEqual(len(self.snapshot(0).raw), FRONT_SIZE)
        self.assertEqual(len(self.snapshot(1).raw), BACK_SIZE)
        for query in ["", "?display=2", "?display=01", "?display=", "?display=a"]:
            with self.subTest(query=query):
                self.assertEqual(self.req("GET", "/api/screen" + query), error(400, b"Wrong display"))

    def test_stream_messages_and_the_client_limit(self):
        first = self.viewer()
        for message, answer in [({"display": 0}, "Start streaming..."), ({"display": 0}, "Same screen ignore"),
                                ({"display": 1}, "Change screen"), ({"display": 5}, "Wrong display value"),
                                ({"other": 1}, "Wrong display value")]:
            with self.subTest(message=message):
                first.ws.send(json.dumps(message))
                self.assertEqual(first.next_text(), answer)
        first.display = 1
        self.assertEqual(len(first.next_frame().raw), BACK_SIZE)
        for _ in range(3):
            self.viewer()
        refused = self.req("GET", "/api/screen/ws", headers=b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                            b"Sec-WebSocket-Version: 13\r\n")
        self.assertEqual(refused, error(400, b"Exceed max clients count"))
        # A place is free again once a client has gone.
        self.viewers.pop().close()
        deadline = bh.deadline(30)
        while True:
            try:
                self.viewer(0)
                break
            except websocket.WebSocketBadStatusException:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)

    def test_two_displays_stream_side_by_side(self):
        front = self.viewer(0)
        back = self.viewer(1)
        for _ in range(5):
            self.assertEqual(len(front.next_frame().raw), FRONT_SIZE)
            self.assertEqual(len(back.next_frame().raw), BACK_SIZE)

    def test_key_access_mode_takes_the_token_in_the_query(self):
        self.assertEqual(self.req("POST", "/api/access?mode=key&key=s3cret"), ok())
        with self.assertRaises(websocket.WebSocketBadStatusException):
            Viewer(self.port, source=OTHER)
        viewer = self.viewer(0, query="?x-api-token=s3cret", source=OTHER)
        self.assertEqual(len(viewer.next_frame().raw), FRONT_SIZE)

    def test_a_client_that_stops_reading_stalls_nothing(self):
        # Grey noise over the whole back display: frames that hardly compress.
        noise = bytes(b for _ in range(160 * 80) for b in (os.urandom(1) * 3 + b"\xff"))
        self.assertEqual(self.req("POST", "/api/assets/upload?app_id=demo&file=noise.png",
                                  body=png(160, 80, pixels=noise)), ok())
        self.assertEqual(self.draw([{"id": "noise", "type": "image", "path": "noise.png", "display": "back"}])[0],
                         200)
        stalled = Viewer(self.port, sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
        self.viewers.append(stalled)
        self.assertEqual(stalled.choose(1), "Start streaming...")
        live = self.viewer(1)
        self.assertGreater(len(live.next_frame().raw), 0)
        live.next_frame()
        before, _ = free_heap(self.dir)
        # 14 s of frames, far more than the stalled socket holds; it is
        # closed for its unanswered ping only after 20 s.
        frames = 0
        start = time.monotonic()
        while time.monotonic() - start < 14:
            live.next_frame()
            frames += 1
            if frames % 50 == 0:
                self.assertEqual(self.req("GET", "/api/version")[:15], b"HTTP/1.1 200 OK")
        after, _ = free_heap(self.dir)
        self.assertGreater(frames, 20)
        # What waits for the stalled client stays a few frames' worth.
        self.assertGreater(after, before - 64 * 1024)
        self.assertEqual(self.draw([text("scroll", "still drawn", 0, 3)])[0], 200)


if __name__ == "__main__":
    unittest.main()
