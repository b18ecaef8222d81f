#!/usr/bin/python3
"""What a person sees: the shell's output rendered by a terminal emulator.

Runs cli_shell_terminal (a shell on stdin/stdout), types keys into it and
checks the screen of a pyte terminal fed with everything the shell wrote.
"""
import os
import select
import subprocess
import sys
import time
import unittest

import pyte

from support import board_harness as bh

BINARY = None
COLUMNS, ROWS = 100, 30
# Only a broken build waits this long: a loaded machine may be slow.
TIMEOUT = 60.0

UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
HOME, END = "\x1b[H", "\x1b[F"
CTRL_LEFT, CTRL_RIGHT = "\x1b[1;5D", "\x1b[1;5C"


class Terminal:
    def __init__(self):
        self.proc = subprocess.Popen(
            [BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.screen = pyte.Screen(COLUMNS, ROWS)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = b""

    def pump(self, seconds=0.0):
        deadline = time.monotonic() + seconds
        while True:
            left = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                return
            self.raw += data
            self.stream.feed(data)

    def wait_for(self, condition, what):
        deadline = bh.deadline(TIMEOUT)
        while time.monotonic() < deadline:
            self.pump(0.02)
            if condition():
                return
        raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, self.dump()))

    def type(self, text):
        self.proc.stdin.write(text.encode("latin-1"))
        self.proc.stdin.flush()

    def row(self, y=None):
        return self.screen.display[self.screen.cursor.y if y is None else y].rstrip()

    def cursor(self):
        return self.screen.cursor.x, self.screen.cursor.y

    def dump(self):
        return "\n".join("%2d|%s|" % (i, line.rstrip()) for i, line in enumerate(self.screen.display))

    def eventually(self, check):
        """Runs check (assertions on the screen) until it passes, reading
        output meanwhile; past the time-out its failure stands."""
        deadline = bh.deadline(TIMEOUT)
        while True:
            try:
                check()
                return
            except AssertionError:
                if time.monotonic() >= deadline:
                    raise
            self.pump(0.02)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class ShellOnATerminal(unittest.TestCase):
    def setUp(self):
        self.t = Terminal()
        self.t.wait_for(lambda: self.t.row() == ">:", "the first prompt")

    def tearDown(self):
        self.t.close()

    def edit(self, keys, line, x):
        """Types keys and checks the prompt line and the cursor column."""
        y = self.t.screen.cursor.y
        self.t.type(keys)
        self.expect(y, line, x)

    def expect(self, y, line, x):
        def check():
            self.assertEqual(self.t.row(y), (">: " + line).rstrip(), self.t.dump())
            self.assertEqual(self.t.cursor(), (x, y), self.t.dump())

        self.t.eventually(check)

    def test_greeting_then_prompt(self):
        self.assertEqual(self.t.row(0), "Orlume test shell")
        self.assertEqual(self.t.cursor(), (3, 2))

    def test_line_editing(self):
        self.edit("echo hello world", "echo hello world", 19)
        self.edit(LEFT * 5, "echo hello world", 14)
        self.edit("big ", "echo hello big world", 18)
        self.edit(HOME, "echo hello big world", 3)
        self.edit(CTRL_RIGHT, "echo hello big world", 7)
        self.edit(END, "echo hello big world", 23)
        self.edit(CTRL_LEFT, "echo hello big world", 18)
        self.edit("\x7f", "echo hello bigworld", 17)
        self.edit("\x17", "echo hello world", 14)
        self.edit(RIGHT * 20, "echo hello world", 19)
        self.t.type("\x0c")

        def check():
            self.assertEqual(self.t.row(0), ">: echo hello world", "Ctrl+L redraws at the top")
            self.assertEqual(self.t.cursor(), (19, 0))
            self.assertEqual(self.t.row(2), "", "and clears the rest")

        self.t.eventually(check)

    def test_utf8_text_does_not_move_the_cursor(self):
        self.edit("ab", "ab", 5)
        # The key after them shows that they were taken, and dropped.
        self.edit("\u00e9\u0416".encode("utf-8").decode("latin-1") + "c", "abc", 6)

    def test_command_runs_and_history_recalls_it(self):
        y = self.t.screen.cursor.y
        self.t.type("echo one two\r")
        self.t.wait_for(lambda: self.t.row() == ">:" and self.t.screen.cursor.y > y + 1, "the next prompt")
        self.assertEqual(self.t.row(y + 1), "one two")
        self.edit(UP, "echo one two", 15)
        self.edit(DOWN, "", 3)

    def test_ctrl_c_discards_the_line(self):
        y = self.t.screen.cursor.y
        self.t.type("abc\x03")

        def check():
            self.assertEqual(self.t.row(y), ">: abc^C")
            self.assertEqual(self.t.cursor(), (3, y + 1))
            self.assertEqual(self.t.row(y + 1), ">:")

        self.t.eventually(check)

    def test_unknown_command_is_red(self):
        y = self.t.screen.cursor.y
        self.t.type("nope\r")
        self.t.wait_for(lambda: self.t.screen.cursor.y == y + 2, "the next prompt")
        self.assertEqual(self.t.row(y + 1), "could not find command `nope`, try `help`")
        self.assertEqual(self.t.screen.buffer[y + 1][0].fg, "red")

    def test_completion_menu(self):
        y = self.t.screen.cursor.y
        self.t.type("s\t")

        def cells():
            return [self.t.screen.display[y + 1][i * 30:(i + 1) * 30].rstrip() for i in range(3)]

        def highlighted():
            return [i for i in range(3) if self.t.screen.buffer[y + 1][i * 30].reverse]

        def menu_open():
            self.assertEqual(sorted(cells()), ["status_lights", "storage", "sysctl"], self.t.dump())
            self.assertEqual(self.t.cursor(), (4, y), "the cursor stays on the line")
            self.assertEqual(highlighted(), [0])

        self.t.eventually(menu_open)
        names = cells()
        self.t.type(RIGHT)
        self.t.eventually(lambda: self.assertEqual(highlighted(), [1]))
        self.t.type(LEFT + LEFT)
        self.t.eventually(lambda: self.assertEqual(highlighted(), [2], "left from the first wraps to the last"))
        self.t.type("\r")

        def taken():
            self.assertEqual(self.t.row(y), ">: " + names[2])
            self.assertEqual(self.t.row(y + 1), "", "the menu is erased")
            self.assertEqual(self.t.cursor(), (3 + len(names[2]), y))

        self.t.eventually(taken)

    def test_lone_escape_closes_the_menu(self):
        y = self.t.screen.cursor.y
        self.t.type("sy\t")  # one match: completed in place
        self.t.eventually(lambda: self.assertEqual(self.t.row(y), ">: sysctl"))
        self.t.type("\x7f" * 6 + "x\t")
        self.t.eventually(lambda: self.assertIn("no completions", self.t.row(y + 1)))
        self.t.type("\x1b")

        def closed():
            self.assertEqual(self.t.row(y + 1), "")
            self.assertEqual(self.t.cursor(), (4, y))

        self.t.eventually(closed)

    def test_help_lists_the_commands(self):
        self.t.type("help\r")
        self.t.wait_for(lambda: "Find out more" in "\n".join(self.t.screen.display), "help")
        text = " ".join(self.t.screen.display)
        for name in ("echo", "storage", "status_lights", "sysctl", "help", "?", "exit"):
            self.assertIn(name, text.split())

    def test_ctrl_d_leaves(self):
        y = self.t.screen.cursor.y
        self.t.type("\x04")
        self.assertEqual(self.t.proc.wait(timeout=bh.scaled(TIMEOUT)), 0)
        self.t.pump(0.1)
        self.assertEqual(self.t.row(y), ">: ^D")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
