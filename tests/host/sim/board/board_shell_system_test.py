"""System tests of the firmware's command line through the launcher: the
control line "shell" turns a control connection into a shell session."""
import os
import pty
import select
import signal
import subprocess
import termios
import time
import unittest

from support.board_harness import CLI_DEADLINE, CTL, PROMPT, Board, BoardTestCase, Session  # noqa: F401
from support import board_harness as bh


class BoardShellTest(BoardTestCase):
    prefix = "orlume-shell-"

    def start(self, *extra):
        return self.boot("--no-coprocessor", *extra)

    def help_text(self, session):
        session.send(b"help\r")
        session.wait_for(b"Available commands:")
        return session.wait_for(PROMPT)

    def test_help_lists_the_commands_and_exit_closes_only_its_session(self):
        self.start()
        self.board.wait_cli()
        first = self.session()
        second = self.session()
        listed = self.help_text(first)
        for name in (b"help", b"exit", b"free", b"log"):
            self.assertIn(name, listed)
        second.send(b"exit\r")
        second.wait_for_close()
        self.assertIn(b"free", self.help_text(first))
        # Keys sent together with the control line are not lost.
        eager = self.keep(Session(self.dir, early=b"help\r"))
        eager.wait_for(b"Available commands:")

    def test_a_peer_leaving_mid_session_leaves_the_firmware_healthy(self):
        self.start()
        self.board.wait_cli()
        boots = self.board.command("boots")
        typing = self.session()
        typing.send(b"hel")
        typing.close()
        # "log" runs until Ctrl+C or until its pipe breaks.
        running = self.session()
        running.send(b"log\r")
        running.wait_for(b"Press CTRL+C to stop")
        running.close()
        stopping = self.session()
        stopping.send(b"log\r")
        stopping.wait_for(b"Press CTRL+C to stop")
        stopping.send(b"\x03")
        stopping.wait_for(PROMPT)
        self.assertIn(b"free", self.help_text(stopping))
        self.assertEqual(self.board.command("ping"), "ok pong")
        self.assertEqual(self.board.command("boots"), boots)

    def test_a_reset_ends_the_session(self):
        self.start()
        self.board.wait_cli()
        session = self.session()
        self.assertEqual(self.board.command("reset"), "ok")
        session.wait_for_close()
        self.board.wait_for("Startup complete", start=self.board.wait_for("reset pin") + 1)
        self.board.wait_cli()
        self.assertIn(b"free", self.help_text(self.session()))

    def test_shell_is_refused_without_the_firmware_command_line(self):
        # A "firmware" that never opens the command-line socket.
        self.board = Board(self.dir, "--no-coprocessor", "--firmware", "/bin/sleep", "--", "60")
        self.board.wait_for("control socket")
        self.assertIn("shell", self.board.command("help"))
        self.assertTrue(self.board.command("shell").startswith("error "))
        out = subprocess.run([CTL, "--board-dir", self.dir, "--shell"], input=b"", capture_output=True,
                             timeout=bh.scaled(30))
        self.assertEqual(out.returncode, 1)
        self.assertTrue(out.stdout.startswith(b"error "))
        # A connection that follows the debug port stays with it.
        with self.board.connect(10) as s:
            s.sendall(b"log\nshell\n")
            reply = b""
            while reply.count(b"\n") < 2:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
            self.assertEqual(reply.split(b"\n")[1], b"error this connection follows the debug port")

    def test_control_client_shell(self):
        self.start()
        self.board.wait_cli()
        out = subprocess.run([CTL, "--board-dir", self.dir, "--shell"], input=b"help\rexit\r",
                             capture_output=True, timeout=bh.scaled(30))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(b"Available commands:", out.stdout)
        self.assertIn(b"free", out.stdout)


    def test_control_client_shell_puts_the_terminal_back(self):
        self.start()
        self.board.wait_cli()
        for leave in ("exit", "signal"):
            with self.subTest(leave=leave):
                master, slave = pty.openpty()
                try:
                    before = termios.tcgetattr(slave)
                    self.assertTrue(before[3] & termios.ICANON)
                    ctl = subprocess.Popen([CTL, "--board-dir", self.dir, "--shell"], stdin=slave, stdout=slave,
                                           stderr=subprocess.DEVNULL)
                    seen = b""
                    deadline = bh.deadline(20)
                    while PROMPT not in seen and time.monotonic() < deadline:
                        if select.select([master], [], [], 1)[0]:
                            seen += os.read(master, 4096)
                    self.assertIn(PROMPT, seen)
                    # Raw while the session runs: keys go through one by one.
                    self.assertFalse(termios.tcgetattr(slave)[3] & termios.ICANON)
                    if leave == "exit":
                        os.write(master, b"exit\r")
                    else:
                        ctl.send_signal(signal.SIGTERM)
                    ctl.wait(20)
                    self.assertEqual(termios.tcgetattr(slave), before)
                finally:
                    os.close(master)
                    os.close(slave)


if __name__ == "__main__":
    unittest.main()
