#!/usr/bin/python3
"""The Matter service and its command on the whole simulated board: the
`matter` shell over the TCP command line, against the co-processor
program's channel 8."""

import socket
import time
import unittest

from support.board_harness import BoardTestCase, Stream
from support import board_harness as bh

MAIN_PROMPT = b"\r\n>: "
PROMPT = b"matter>: "


class TcpSession(Stream):
    def __init__(self, port, timeout=30):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=bh.scaled(timeout)))


class MatterSystemTest(BoardTestCase):
    prefix = "orlume-matter-"

    def boot_with_tcp(self):
        board = self.boot("--cli-addr", "127.0.0.1", "--cli-port", "0")
        self.port = board.listening_port("cli")
        board.wait_for(r"\[CliSocketServer\] Started", timeout=60)
        return board

    def matter_shell(self):
        session = self.keep(TcpSession(self.port))
        session.wait_for(MAIN_PROMPT)
        session.send(b"matter\r")
        return session, session.wait_for(PROMPT)

    def run_line(self, session, line):
        session.send(line.encode() + b"\r")
        return session.wait_for(PROMPT)

    def matter_state(self):
        return self.board.fields("cop matter status")

    def test_the_matter_shell(self):
        self.boot_with_tcp()
        session, banner = self.matter_shell()
        self.assertIn("\033[30m\033[107m   ↓  Matter  \033[0m\r\n".encode(), banner)
        self.assertIn("\033[30m\033[107m  ↗ ↖ CLI     \033[0m\r\n".encode(), banner)
        self.assertIn(b"  Switch: \033[31mOFF\033[0m\r\n", banner)

        cases = [
            ("switch ON", {"switch": "on"}),
            ("switch off", {"switch": "off"}),
            ("switch on", {"switch": "on"}),
            ("startup Toggle", {"startup": "toggle"}),
            ("startup last", {"startup": "last"}),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.run_line(session, line)
                # The frame is on its way when the command returns.
                self.board.wait_fields("cop matter status",
                                       lambda state: all(state[key] == value for key, value in expected.items()))

        usages = [
            ("switch", b"Usage: switch <state>\r\n  state: on|off\r\n"),
            ("switch maybe", b"Usage: switch <state>\r\n  state: on|off\r\n"),
            ("startup", b"Usage: startup <mode>\r\n  mode: off|on|toggle|last\r\n"),
            ("startup sometimes", b"Usage: startup <mode>\r\n  mode: off|on|toggle|last\r\n"),
        ]
        for line, text in usages:
            with self.subTest(line=line):
                self.assertIn(text, self.run_line(session, line))
        # A frame after the usage lines: once it is in, nothing came between.
        self.run_line(session, "switch off")
        state = self.board.wait_fields("cop matter status", lambda state: state["switch"] == "off")
        self.assertEqual(state["frames"], "6", "a usage line sends nothing")

        self.assertIn(b"device is not commissioned to any fabric\r\n", self.run_line(session, "fabrics"))
        self.assertEqual(self.board.command("cop matter fabrics 2"), "ok")
        bh.wait_until(lambda: b"one or more fabrics" in self.run_line(session, "fabrics"),
                      "the fabric count never arrived", interval=0)

        output = self.run_line(session, "comm")
        self.assertIn(b"Manual pairing code : 34970112332\r\n", output)
        self.assertIn(b"QR code payload     : MT:Y.K9042C00KA0648G00\r\n", output)
        self.assertIn(b"Ready to pair for   : 900 seconds\r\n", output)

        # A controller's change shows up in the shell.
        self.assertEqual(self.board.command("cop matter switch off"), "ok")
        session.wait_for(b"Switch: \033[31mOFF\033[0m")
        session.wait_for(PROMPT)  # redrawn after the notification
        self.assertEqual(self.board.command("cop matter commissioning complete"), "ok")
        session.wait_for(b"Commissioning status: complete")
        session.wait_for(PROMPT)

        self.assertIn(b"Done. Please do a manual hardware reset of both chips.\r\n", self.run_line(session, "reset"))
        self.board.wait_fields("cop matter status", lambda state: state["fabrics"] == "0")

        session.send(b"exit\r")
        session.wait_for(MAIN_PROMPT)
        session.send(b"uptime\r")
        session.wait_for(MAIN_PROMPT)

    def test_commissioning_without_an_answer(self):
        board = self.boot_with_tcp()
        self.assertEqual(board.command("cop matter commission-delay none"), "ok")
        mark = board.mark()
        session, _ = self.matter_shell()
        self.assertIn(b"\033[31mfailed to enable commissioning\r\n\033[0m", self.run_line(session, "comm"))
        board.wait_for(r"\[MatterSrv\] Commissioning response timeout", start=mark)
        # The next one, answered, works.
        self.assertEqual(board.command("cop matter commission-delay 300"), "ok")
        self.assertIn(b"Ready to pair for   : 900 seconds", self.run_line(session, "comm"))

    def test_a_commissioned_coprocessor_says_so_after_a_firmware_restart(self):
        board = self.boot_with_tcp()
        self.assertEqual(board.command("cop matter fabrics 1"), "ok")
        mark = board.mark()
        self.assertTrue(board.command("reset").startswith("ok"))
        board.wait_for(r"\[CliSocketServer\] Started", start=mark, timeout=60)
        session, _ = self.matter_shell()
        # The co-processor reports its count a moment after the link is up,
        # and again for a while, in case the service was not yet listening.
        deadline = bh.deadline(120)
        while b"one or more fabrics" not in self.run_line(session, "fabrics"):
            if time.monotonic() > deadline:
                self.fail("the restarted firmware never learnt the fabric count")
            time.sleep(0.05)

    def test_a_restarted_coprocessor_gets_the_switch_back_and_a_reset_leaves_no_fabric(self):
        board = self.boot_with_tcp()
        session, _ = self.matter_shell()
        self.run_line(session, "startup off")
        self.run_line(session, "switch on")
        board.wait_fields("cop matter status", lambda s: s["switch"] == "on" and s["startup"] == "off")
        self.assertEqual(board.command("cop matter fabrics 1"), "ok")
        bh.wait_until(lambda: b"one or more fabrics" in self.run_line(session, "fabrics"),
                      "the fabric count never arrived", interval=0)
        # Restarted, the co-processor takes its start-up mode (off); the
        # firmware's switch is on, and tells it so once the link is up again.
        syncs = bh.count(bh.coprocessor_stats(board), "syncs")
        self.assertEqual(board.command("cop reset"), "ok")
        bh.wait_coprocessor(board, lambda stats: bh.count(stats, "syncs") > syncs)
        board.wait_fields("cop matter status", lambda s: s["switch"] == "on" and s["startup"] == "off")
        bh.wait_until(lambda: b"one or more fabrics" in self.run_line(session, "fabrics"),
                      "the restarted co-processor's count never arrived", interval=0)
        # A factory reset leaves no fabric, and the co-processor reports none.
        self.assertIn(b"Done.", self.run_line(session, "reset"))
        self.assertIn(b"device is not commissioned to any fabric\r\n", self.run_line(session, "fabrics"))
        session.send(b"exit\r")
        session.wait_for(MAIN_PROMPT)


if __name__ == "__main__":
    unittest.main()
