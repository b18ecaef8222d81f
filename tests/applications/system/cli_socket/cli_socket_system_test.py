"""System tests of the firmware's TCP command line through the launcher,
which says where it listens (--cli-addr, --cli-port)."""
import socket
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from support.board_harness import FIRMWARE, LAUNCHER, Board, BoardTestCase, Session, Stream, scaled
from support import board_harness as bh

PROMPT = b"\r\n>: "


class TcpSession(Stream):
    def __init__(self, port, timeout=20):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=bh.scaled(timeout)))
        self.port = self.sock.getsockname()[1]
        self.reset = False

    def _read(self):
        try:
            return super()._read()
        except ConnectionResetError:
            self.reset = True
            raise

    def local_port(self):
        return self.port


class TopWatcher:
    """Reads a session that runs "top" for as long as it is open: counts the
    refreshes (each begins with its "Threads:" line), keeps the latest whole
    one and the last bytes."""

    MARK = b"Threads: "

    def __init__(self, session):
        self.sock = session.sock
        # What the session read past the first mark is the first refresh's.
        self.pending = self.MARK + session.data[session.seen:]
        self.refreshes = 0
        self.latest = b""
        self.recent = b""
        self.closed = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.recent = (self.recent + chunk)[-4096:]
                pieces = (self.pending + chunk).split(self.MARK)
                # pieces[0] is empty: what is pending starts at a mark.
                for whole in pieces[1:-1]:
                    self.refreshes += 1
                    self.latest = whole
                self.pending = self.MARK + pieces[-1]
                self.cond.notify_all()

    def wait(self, predicate, what):
        with self.cond:
            while not predicate():
                if self.closed:
                    raise AssertionError("the session running top closed before %s: %r"
                                         % (what, self.recent[-400:]))
                self.cond.wait()

    def wait_listed_fewer(self, name, count):
        """Until a refresh from now on lists fewer than `count` threads
        called `name`."""
        with self.cond:
            start = self.refreshes
        self.wait(lambda: self.refreshes > start and self.latest.count(name) < count,
                  "fewer than %d threads %r" % (count, name))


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

    def test_top_holds_beside_sessions_that_open_and_close(self):
        """Each refresh of "top" reads every thread's figures while sessions
        over TCP and through the launcher open and close beside it, each
        with threads of its own that start and end. For a minute of that
        the device does not halt and the list keeps coming."""
        self.start()
        top = self.session()
        top.send(b"top 50\r")
        top.wait_for(TopWatcher.MARK)
        watcher = TopWatcher(top)
        stop = threading.Event()
        failed = threading.Event()
        errors = []
        opened = {}
        refused = {}

        def turned_away(session, start):
            """Waits for the device's line that it refused the session as
            one too many, which it logs before it resets the connection."""
            self.board.wait_for(r"\[CliSocketServer\] Refused 127\.0\.0\.1:%d: 8 sessions open$"
                                % session.local_port(), start)

        def churn(name, open_session, leaves_abruptly):
            try:
                n = 0
                while not stop.is_set():
                    tcp = name.startswith("tcp")
                    if tcp:
                        # The device takes 8 TCP sessions at a time and lets
                        # one go a little after it closed; top shows them.
                        # Its list can lag behind: on a loaded host the
                        # refreshes read here were sent a while ago and the
                        # sessions that closed are slow to let go, so a
                        # session may still be one too many. The device then
                        # refuses it, as it should.
                        watcher.wait_listed_fewer(b"CliSocketClient", 6)
                    start = self.board.mark()
                    session = open_session()
                    try:
                        try:
                            session.wait_for(b">: ")
                        except (ConnectionResetError, AssertionError):
                            if not tcp or not (session.closed or session.reset):
                                raise
                            turned_away(session, start)
                            refused[name] = refused.get(name, 0) + 1
                            continue
                        if not (leaves_abruptly and n % 2):
                            session.send(b"exit\r")
                            session.wait_for_close()
                    finally:
                        session.close()
                    n += 1
                    opened[name] = n
            except BaseException as e:  # handed to the case below
                errors.append("%s: %r" % (name, e))
                failed.set()

        limit = scaled(60)
        churners = [
            threading.Thread(target=churn, args=("tcp %d" % i, lambda: TcpSession(self.port, limit), False))
            for i in range(2)]
        churners.append(threading.Thread(
            target=churn, args=("launcher", lambda: Session(self.dir, timeout=limit), True)))
        for t in churners:
            t.start()
        # The stress lasts a minute; nothing is measured against it.
        failed.wait(60)
        stop.set()
        for t in churners:
            t.join()
        halts = [line for line in self.board.lines if "halted" in line or "Assert" in line]
        self.assertEqual(halts, [])
        self.assertEqual(errors, [])
        after = watcher.refreshes
        watcher.wait(lambda: watcher.refreshes >= after + 2, "two refreshes after the last session")
        top.send(b"\x03")
        watcher.wait(lambda: watcher.recent.endswith(PROMPT), "the prompt after Ctrl+C")
        for name in ("tcp 0", "tcp 1", "launcher"):
            self.assertGreater(opened.get(name, 0), 0, name)
        print("sessions opened and closed: %s; refused as one too many: %s; refreshes of top: %d"
              % (", ".join("%s %d" % item for item in sorted(opened.items())),
                 ", ".join("%s %d" % item for item in sorted(refused.items())) or "none",
                 watcher.refreshes),
              file=sys.stderr)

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
