#!/usr/bin/python3
"""The status lights on the whole simulated board: the firmware boots, the
service applies the stored brightness and the co-processor program shows
what arrived on channel 3."""

import json
import os
import unittest

from support.board_harness import BoardTestCase, wait_until

SETTINGS = os.path.join("emmc", "vol1", "apps_data", "status_lights", "config.json")
# Automatic percentages of the light levels 0..10, as fractions.
AUTOMATIC = {"%.6g" % (p * 0.01) for p in (5, 13, 22, 30, 39, 47, 56, 64, 73, 81, 90)}


def wait_lights(board, predicate):
    return board.wait_fields("cop lights", predicate)


class LightsSystemTest(BoardTestCase):
    prefix = "orlume-lights-"

    def settings(self):
        with open(os.path.join(self.dir, SETTINGS)) as f:
            return json.load(f)

    def test_fresh_board_starts_automatic_and_writes_its_setting(self):
        board = self.boot()
        state = wait_lights(board, lambda s: s["brightness"] != "none")
        self.assertIn(state["brightness"], AUTOMATIC)
        # The service writes its setting after it has applied it.
        path = os.path.join(self.dir, SETTINGS)
        wait_until(lambda: os.path.exists(path), "the status lights' settings file")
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
