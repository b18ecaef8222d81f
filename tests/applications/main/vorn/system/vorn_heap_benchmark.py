#!/usr/bin/python3
"""Heap use of a whole focus-timer session at the device's heap size: boot,
the start menu, the setup scenes, an interval sequence through overview,
timer, progress and next (demo mode), back to the start menu, twice. Prints the
free heap at the boot baseline, the session's minimum and the free heap at
the end; it measures, it does not judge."""

import json
import os
import re
import unittest

from support.board_harness import BoardTestCase, PROMPT
from vorn_system_test import SETTINGS, own_start, press, scene_line, step, wait_lights

DEVICE_HEAP = 2275344


def heap(session):
    session.send(b"free\r")
    text = session.wait_for(PROMPT).decode("utf-8", "replace")
    values = {k: int(v) for k, v in re.findall(r"(Free|Minimum) heap size: (\d+)", text)}
    return values["Free"], values["Minimum"]


class VornHeapBenchmark(BoardTestCase):
    prefix = "orlume-vorn-heap-"

    def test_session_heap(self):
        os.environ["ORLUME_HEAP_BYTES"] = str(DEVICE_HEAP)
        board = self.boot()
        mark = board.mark()
        self.pass_first_start()
        own_start(board, start=mark)
        board.wait_for("Loading default settings")
        self.assertEqual(board.stop(), 0)
        with open(os.path.join(self.dir, SETTINGS), "w") as f:
            json.dump({"version": 0, "timer": {
                "mode": "interval", "time": 5, "work_time": 5, "rest_time": 5,
                "cycle_count": 2, "enable_autostart": False, "enable_demo_mode": True}}, f)
        board = self.boot()
        mark = board.mark()
        self.pass_first_start()
        # The desktop's own start, with the switch left where it stands: the
        # baseline is of one instance, started once.
        own_start(board, start=mark)
        session = self.session()
        baseline, _ = heap(session)
        lowest = baseline
        visited = []

        def sample():
            nonlocal lowest
            free, minimum = heap(session)
            lowest = min(lowest, free)
            return free, minimum

        def visit(action, scene):
            step(board, action, scene)
            visited.append(scene)
            sample()

        def setup():
            # Setup, its timer page and the theme page, and back.
            board.command("cop encoder 1")  # SETUP
            visit(lambda: press(board, "ok"), "Setup")
            visit(lambda: press(board, "ok"), "SetupTimer")
            visit(lambda: press(board, "back"), "Setup")
            board.command("cop encoder 1")  # Theme
            visit(lambda: press(board, "ok"), "SetupTheme")
            visit(lambda: press(board, "back"), "Setup")
            visit(lambda: press(board, "back"), "Start")  # built anew on START

        def sequence():
            # A whole interval sequence: work, progress, next, rest, progress,
            # next, work, progress, the closing next screen, back to the menu.
            mark = start = board.mark()
            press(board, "ok")
            for scene in ("Overview", "Timer", "Progress", "Next", "Timer", "Progress", "Next",
                          "Timer", "Progress", "Next"):
                mark = board.wait_for(scene_line(scene), start=mark, timeout=120) + 1
                visited.append(scene)
                sample()
                if scene == "Next":
                    press(board, "start")
            board.wait_for("session_completed.snd", start=start)
            board.wait_for(scene_line("Start"), start=mark)
            wait_lights(board, "off")

        setup()
        sequence()
        first_end, _ = heap(session)
        # A second run tells one-time caches from what each session keeps.
        setup()
        sequence()
        end, minimum = heap(session)
        print("\nscenes visited: %s" % " ".join(sorted(set(visited))))
        print("heap bytes: device %d, boot baseline free %d, session lowest free %d, "
              "minimum ever %d, free after the first session %d (%+d against the baseline), "
              "after the second %d (%+d against the first)"
              % (DEVICE_HEAP, baseline, lowest, minimum, first_end, first_end - baseline, end,
                 end - first_end))


if __name__ == "__main__":
    unittest.main()
