#!/usr/bin/python3
"""The status lights on the whole simulated board: the firmware boots, the
service applies the stored brightness and the co-processor program shows
what arrived on channel 3."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host_board"))
import board_system_test as board_test  # noqa: E402

SETTINGS = os.path.join("emmc", "vol1", "apps_data", "status_lights", "config.json")
# Automatic percentages of the light levels 0..10, as fractions.
AUTOMATIC = {"%.6g" % (p * 0.01) for p in (5, 13, 22, 30, 39, 47, 56, 64, 73, 81, 90)}


def lights(board):
    reply = board.command("cop lights")
    if not reply.startswith("ok "):
        raise AssertionError("cop lights: " + reply)
    return dict(item.split("=", 1) for item in reply[3:].split())


def wait_lights(board, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        state = lights(board)
        if predicate(state):
            return state
        if time.monotonic() > deadline:
            raise AssertionError("the lights never got there: %r" % state)
        time.sleep(0.05)


class LightsSystemTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orlume-lights-")
        self.board = None

    def tearDown(self):
        if self.board is not None:
            self.board.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def boot(self):
        self.board = board_test.Board(self.dir)
        self.board.wait_for("Startup complete")
        return self.board

    def settings(self):
        with open(os.path.join(self.dir, SETTINGS)) as f:
            return json.load(f)

    def test_fresh_board_starts_automatic_and_writes_its_setting(self):
        board = self.boot()
        state = wait_lights(board, lambda s: s["brightness"] != "none")
        self.assertIn(state["brightness"], AUTOMATIC)
        self.assertEqual(self.settings()["brightness"], 255)

    def test_stored_brightness_is_applied_at_the_next_start(self):
        board = self.boot()
        wait_lights(board, lambda s: s["brightness"] != "none")
        self.assertEqual(board.stop(), 0)
        with open(os.path.join(self.dir, SETTINGS), "w") as f:
            json.dump({"brightness": 40}, f)
        self.assertEqual(self.boot().command("cop clear"), "ok")
        wait_lights(self.board, lambda s: s["brightness"] == "0.4")
        self.assertEqual(self.settings()["brightness"], 40)


if __name__ == "__main__":
    unittest.main()
