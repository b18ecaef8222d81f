"""The greeting as a terminal shows it, rendered by a terminal emulator."""
import os
import subprocess
import sys
import unittest

import pyte

PROGRAM = sys.argv.pop(1)

ORANGE = "ff8200"
# pyte names the bright colours (90-97) as the plain ones.
RED, GREEN, YELLOW, WHITE = (pyte.graphics.FG_AIXTERM[code] for code in (91, 92, 93, 97))


class GreetingOnATerminal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, ORLUME_TEST_QUIET_LOG="1")
        cls.raw = subprocess.run([PROGRAM], capture_output=True, check=True, env=env,
                                 timeout=60).stdout
        cls.screen = pyte.Screen(100, 30)
        pyte.ByteStream(cls.screen).feed(cls.raw)
        cls.lines = [line.rstrip() for line in cls.screen.display]

    def test_box_closes_around_the_letters(self):
        top, slash, *rest = self.lines[:8]
        bars, bottom = rest[:5], rest[5]
        self.assertTrue(top.startswith("  ___"))
        self.assertEqual(slash[1], "/")
        self.assertEqual(slash[len(top)], "\\")
        for bar in bars:
            self.assertEqual(bar[0], "|")
            self.assertEqual(len(bar), len(top) + 2, bar)
            self.assertEqual(bar[-1], "|")
        self.assertEqual(bottom[1], "\\")
        self.assertEqual(bottom[len(top)], "/")
        self.assertEqual(bottom[2:len(top)], "_" * (len(top) - 2))

    def test_colours(self):
        buffer = self.screen.buffer
        self.assertEqual(buffer[0][2].fg, ORANGE)
        self.assertEqual(buffer[2][0].fg, ORANGE)
        letter = next(x for x in range(4, 60) if buffer[3][x].data != " ")
        self.assertEqual(buffer[3][letter].fg, RED)
        cli = self.lines[4].index("> CLI")
        self.assertEqual(buffer[4][cli].fg, GREEN)
        self.assertEqual(buffer[4][len(self.lines[4]) - 1].fg, ORANGE)
        welcome = self.lines[8]
        self.assertEqual(welcome, "Welcome to Orlume U5 Command Line Interface!")
        self.assertEqual(buffer[8][0].fg, WHITE)
        self.assertEqual(buffer[8][welcome.index("U5")].fg, YELLOW)
        self.assertEqual(buffer[8][welcome.index("Command")].fg, WHITE)

    def test_texts_and_version(self):
        self.assertEqual(self.lines[9], "Read the manual: [insert docs link here]")
        self.assertEqual(self.lines[10], "Run `help` or `?` to list available commands")
        self.assertEqual(self.lines[11], "")
        self.assertRegex(self.lines[12], r"^Firmware version: \S+ \S* \(\S+ built on \S+\)$")
        self.assertEqual(self.screen.buffer[12][0].fg, "default")
        self.assertTrue(self.raw.endswith(b")\r\n"))


if __name__ == "__main__":
    unittest.main()
