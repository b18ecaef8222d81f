"""Resets the board again and again while settings are being written (the
device name and the front display's brightness, through the HTTP API): after
every reset the files hold a whole setting, the old or the new one, or a
whole replacement beside them that the next boot takes; the booted device
reads a setting that was written, never the default.

ORLUME_RESETS sets the number of resets (200)."""
import http.client
import json
import os
import random
import re
import threading
import time
import unittest

from support.board_harness import BoardTestCase, scaled

RESETS = int(os.environ.get("ORLUME_RESETS", "200"))
NAME = ("apps_data", "settings", "name.txt")
BRIGHTNESS = ("apps_data", "front_display", "config.json")
NAME_RE = re.compile(r"^Desk \d+$")
BOOT_NAME_RE = re.compile(r"\[Name\] Device name: Desk \d+$")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def name_of(data):
    text = data.decode("utf-8", "replace") if data is not None else None
    return text if text is not None and NAME_RE.match(text) else None


def brightness_of(data):
    try:
        value = json.loads(data)["brightness"]
    except (TypeError, ValueError, KeyError):
        return None
    return value if isinstance(value, int) and 0 <= value <= 100 else None


class Writer(threading.Thread):
    """Writes the two settings in turn over one connection until it breaks."""

    def __init__(self, port, first):
        super().__init__(daemon=True)
        self.port = port
        self.count = first
        self.done = 0
        self.answered = threading.Semaphore(0)

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            while True:
                self.count += 1
                body = json.dumps({"name": "Desk %d" % self.count})
                conn.request("POST", "/api/name", body=body, headers={"Content-Type": "application/json"})
                conn.getresponse().read()
                conn.request("POST", "/api/display/brightness?front=%d" % (self.count % 101))
                conn.getresponse().read()
                self.done += 2
                self.answered.release()
        except (OSError, http.client.HTTPException):
            pass
        finally:
            conn.close()


class SettingsResetSystemTest(BoardTestCase):
    prefix = "orlume-settings-reset-"

    def whole(self, parts, parse):
        """The setting a reader finds: the file's, or, when the file is
        missing or cut, its whole replacement's; None when it is lost."""
        path = self.ext(*parts)
        value = parse(read(path))
        if value is None:
            value = parse(read(path + ".new"))
        return value

    def wait_held(self):
        deadline = time.monotonic() + scaled(60)
        while not self.board.command("status").startswith("ok held"):
            self.assertLess(time.monotonic(), deadline, "the reset never came")
            time.sleep(0.01)

    def answered(self, writer):
        """Waits for the writer's next answer. A connection that broke
        before the reset (a reply slower than the client's limit on a loaded
        machine) ends its writer: a new one goes on. The writer that
        answered, and what the ended ones had written."""
        deadline = time.monotonic() + scaled(60)
        ended = 0
        while True:
            if writer.answered.acquire(timeout=0.05):
                return writer, ended
            if not writer.is_alive():
                if writer.answered.acquire(timeout=0):
                    return writer, ended
                ended += writer.done
                writer = Writer(writer.port, writer.count)
                writer.start()
            self.assertLess(time.monotonic(), deadline, "no setting was written")

    def booted(self, start):
        self.board.wait_for(r"\[WebSrv\] .*Listening on port 80", start, timeout=120)
        self.board.wait_for(r"\[Name\] Device name: ", start, timeout=120)

    def test_settings_written_through_resets_are_never_lost(self):
        self.start("--no-coprocessor", "--cli-port", "0", "--http-port", "0")
        port = self.board.listening_port("http")
        self.booted(0)
        # Both settings stored once before the first reset.
        first = Writer(port, 0)
        first.start()
        self.assertTrue(first.answered.acquire(timeout=scaled(60)))
        deadline = time.monotonic() + scaled(60)
        while self.whole(NAME, name_of) is None or self.whole(BRIGHTNESS, brightness_of) is None:
            self.assertLess(time.monotonic(), deadline, "the settings were never stored")
            time.sleep(0.05)
        rng = random.Random(43)
        count = 1000
        written = 0
        lost = []
        for reset in range(RESETS):
            writer = Writer(port, count)
            writer.start()
            # A few settings in, then the reset lands in the middle of one.
            for _ in range(rng.randint(1, 8)):
                writer, done = self.answered(writer)
                written += done
            self.assertEqual(self.board.command("restart hold"), "ok")
            self.assertEqual(self.board.command("reset"), "ok")
            self.wait_held()
            writer.join(scaled(30))
            count = writer.count
            written += writer.done
            name = self.whole(NAME, name_of)
            brightness = self.whole(BRIGHTNESS, brightness_of)
            if name is None or brightness is None:
                lost.append((reset, read(self.ext(*NAME)), read(self.ext(*BRIGHTNESS))))
            start = self.board.mark()
            self.assertEqual(self.board.command("restart release"), "ok")
            self.booted(start)
            # What the device read at boot is a setting that was written.
            line = self.board.lines[self.board.wait_for(r"\[Name\] Device name: ", start)]
            if not BOOT_NAME_RE.search(line):
                lost.append((reset, line, None))
        print("resets: %d, settings answered: %d, resets that lost a setting: %d"
              % (RESETS, written, len({entry[0] for entry in lost})))
        for entry in lost[:5]:
            print("lost at reset %d: %r %r" % entry)
        self.assertEqual(lost, [])


if __name__ == "__main__":
    unittest.main()
