"""System tests of the input service on the simulated board: control lines
of the co-processor become input events that the command line's
"input dump" shows, and "input send" reaches every dump."""
import time
import unittest

from support.board_harness import PROMPT, BoardTestCase, count, wait_coprocessor
from support import board_harness as bh

STOP_HINT = b"Press CTRL+C to stop\r\n"
USAGE = (b"Usage: input <command>\r\n"
         b"Commands:\r\n"
         b"\tdump - Dumps incoming input events\r\n"
         b"\tsend <key> <type> - Inject input\r\n")


def without_vorn(text):
    """The co-processor repeats the switch position (Vorn here) after every
    synchronisation of the link, and the firmware may synchronise again
    while it starts: those strokes are no part of a case."""
    return b"".join(part for part in text.splitlines(keepends=True) if b"InputKeyVorn " not in part)


def line(key, kind):
    return b"key: InputKey%s type: InputType%s\r\n" % (key.encode(), kind.encode())


class InputSystemTest(BoardTestCase):
    prefix = "orlume-input-"

    def start(self):
        board = self.boot()
        board.wait_cli()
        wait_coprocessor(board, lambda s: s["state"] == "frames" and count(s, "syncs") >= 1)

    def dump(self):
        """A session running "input dump", past everything the link brought
        before: the co-processor sends its switch position once it is in
        sync itself, and reports are dropped until the service listens. An
        encoder step queued behind them marks the start."""
        session = self.session()
        session.send(b"input dump\r")
        session.wait_for(STOP_HINT)
        session.sock.settimeout(bh.probe(2))
        end = bh.deadline()
        try:
            while time.monotonic() < end:
                self.cop("encoder 1")
                try:
                    session.wait_for(line("Up", "Release"))
                    return session
                except TimeoutError:
                    continue
            self.fail("no input event reaches the dump; co-processor: %s\n%s"
                      % (self.board.command("cop stats"), "\n".join(self.board.lines)))
        finally:
            session.sock.settimeout(bh.scaled(20))

    def wait(self, session, text):
        return without_vorn(session.wait_for(text))

    def cop(self, text):
        self.assertEqual(self.board.command("cop " + text), "ok", text)

    def test_coprocessor_reports_show_in_the_dump(self):
        self.start()
        dump = self.dump()
        self.cop("key ok press")
        self.assertEqual(self.wait(dump, line("Ok", "Press")), line("Ok", "Press"))
        self.cop("key ok release")
        # Short or Long and Repeats depend on how long the key was held.
        held = self.wait(dump, line("Ok", "Release"))
        for text in held.split(b"\r\n")[:-2]:
            self.assertIn(text + b"\r\n", (line("Ok", "Short"), line("Ok", "Long"), line("Ok", "Repeat")))
        # A click is a short press, as late as the machine may run it.
        self.cop("key back click")
        self.assertEqual(self.wait(dump, line("Back", "Release")),
                         line("Back", "Press") + line("Back", "Short") + line("Back", "Release"))
        # One stroke at a time: the dump drops events its reader has not
        # taken yet rather than hold up the keys.
        for command, key in (("switch apps", "Apps"), ("encoder -3", "Down"), ("encoder 2", "Up")):
            self.cop(command)
            expected = b"".join(line(key, kind) for kind in ("Press", "Short", "Release"))
            self.assertEqual(self.wait(dump, line(key, "Release")), expected, command)
        dump.send(b"\x03")
        dump.wait_for(PROMPT)

    def test_a_malformed_report_is_dropped_and_logged(self):
        self.start()
        dump = self.dump()
        mark = len(self.board.lines)
        self.cop("send 0 00000300")  # a button index past Start
        self.board.wait_for(r"\[W\]\[Input\] Report of button 3 ignored", mark)
        self.cop("send 0 010003")  # three bytes
        self.board.wait_for(r"\[W\]\[Input\] Input report of 3 bytes ignored", mark)
        self.cop("switch off")
        self.assertEqual(self.wait(dump, line("Off", "Release")),
                         line("Off", "Press") + line("Off", "Short") + line("Off", "Release"))

    def test_input_send_reaches_a_dump_of_another_session(self):
        self.start()
        dump = self.dump()
        sender = self.session()
        sender.send(b"input send InputKeyOk InputTypeLong\r")
        self.assertEqual(self.wait(dump, line("Ok", "Long")), line("Ok", "Long"))
        sender.wait_for(PROMPT)
        sender.send(b"input send InputKeyOk inputtypelong\r")
        sender.wait_for(USAGE)
        sender.wait_for(PROMPT)
        sender.send(b"input send InputKeySettings InputTypeRepeat\r")
        self.assertEqual(self.wait(dump, line("Settings", "Repeat")), line("Settings", "Repeat"),
                         "the wrong send published nothing")
        dump.send(b"\x03")
        dump.wait_for(PROMPT)


if __name__ == "__main__":
    unittest.main()
