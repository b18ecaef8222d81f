"""A board case that goes wrong as HARNESS_LEAK_MODE says, for
harness_test.py: "setup raises", "case raises", or it waits in the case
for the signal that the outer test sends ("terminated", "killed"). It
prints "ready" once its board is up and its server runs, and goes on once
a line comes on its input."""
import faulthandler
import os
import signal
import sys
import time
import unittest

from support import board_harness as bh

MODE = os.environ.get("HARNESS_LEAK_MODE", "")
# The outer test asks for the stacks of a case that does not end.
faulthandler.register(signal.SIGUSR1, all_threads=True)


class LeakCase(bh.BoardTestCase):
    prefix = "orlume-leak-"

    def setUp(self):
        super().setUp()
        self.spawn(["sleep", "3600"])
        board = self.start("--cli-port", "0", "--http-port", "0")
        board.wait_for("Startup complete")
        print("ready", flush=True)
        sys.stdin.readline()
        if MODE == "setup raises":
            raise AssertionError("the set-up fails half-way")

    def test_case(self):
        if MODE == "case raises":
            raise AssertionError("the case fails half-way")
        # Until the signal ends it. Not signal.pause(): a signal that comes
        # just before it is handled only at the next one.
        while True:
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
