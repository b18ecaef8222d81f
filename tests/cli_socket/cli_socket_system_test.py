"""System tests of the firmware's TCP command line through the launcher,
which says where it listens (--cli-addr, --cli-port)."""
import os
import socket
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_harness import FIRMWARE, LAUNCHER, Board, BoardTestCase, Stream  # noqa: E402
import board_harness as bh  # noqa: E402

PROMPT = b"\r\n>: "


class TcpSession(Stream):
    def __init__(self, port, timeout=20):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=bh.scaled(timeout)))

    def local_port(self):
        return self.sock.getsockname()[1]


class CliSocketSystemTest(BoardTestCase):
    prefix = "orlume-tcpcli-"

    def start(self):
        super().start("--no-coprocessor", "--cli-addr", "127.0.0.1", "--cli-port", "0")
        self.port = self.board.listening_port("cli")
        self.board.wait_for(r"\[CliSocketServer\] Started", timeout=30)

    def session(self):
        session = self.keep(TcpSession(self.port))
        session.wait_for(PROMPT)
        return session

    def test_help_over_tcp_and_exit_closes_only_its_session(self):
        self.start()
        first = self.session()
        second = self.session()
        self.board.wait_for(r"\[CliSocketServer\] Accepted 127\.0\.0\.1:%d$" % first.local_port())
        first.send(b"help\r")
        first.wait_for(b"Available commands:")
        listed = first.wait_for(PROMPT)
        for name in (b"help", b"exit", b"free", b"log", b"uptime"):
            self.assertIn(name, listed)
        first.send(b"exit\r")
        first.wait_for_close()
        second.send(b"help\r")
        self.assertIn(b"Available commands:", second.wait_for(PROMPT))

    def test_boards_without_a_port_each_get_their_own(self):
        other_dir = tempfile.mkdtemp(prefix="orlume-tcpcli-")
        boards = []
        try:
            for folder in (self.dir, other_dir):
                board = Board(folder, "--no-coprocessor")
                boards.append(board)
            ports = []
            for board in boards:
                line = board.lines[board.wait_for(r"^board: command line on tcp 127\.0\.0\.1:\d+$")]
                ports.append(int(line.rsplit(":", 1)[1]))
                board.wait_for(r"\[CliSocketServer\] Started", timeout=30)
            self.assertNotEqual(ports[0], ports[1])
            for port in ports:
                session = self.keep(TcpSession(port))
                session.wait_for(PROMPT)
                session.send(b"help\r")
                self.assertIn(b"Available commands:", session.wait_for(PROMPT))
        finally:
            for board in boards:
                board.stop()
            shutil.rmtree(other_dir, ignore_errors=True)

    def test_the_port_is_kept_across_a_reset(self):
        self.start()
        first = self.session()
        self.assertTrue(self.board.command("reset").startswith("ok"))
        first.wait_for_close()
        started = self.board.wait_for(r"\[CliSocketServer\] Started")
        self.board.wait_for(r"\[CliSocketServer\] Started", start=started + 1, timeout=30)
        again = self.session()
        again.send(b"help\r")
        self.assertIn(b"Available commands:", again.wait_for(PROMPT))

    def test_launcher_refuses_a_bad_listen_address_or_port(self):
        for option, value in (("--cli-port", "65536"), ("--cli-port", "23x"),
                              ("--cli-addr", "localhost"), ("--cli-addr", "1.2.3")):
            with self.subTest(option=option, value=value):
                result = subprocess.run([LAUNCHER, "--firmware", FIRMWARE, "--board-dir", self.dir,
                                         option, value], capture_output=True, timeout=bh.scaled(20))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(b"usage: orlume_board", result.stderr)


if __name__ == "__main__":
    unittest.main()
