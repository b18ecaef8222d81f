"""What the system tests share: the board launcher on a temporary board
folder, its control socket, the debug port's lines and command-line
sessions.

CTest hands the programs over in the environment (ORLUME_BOARD,
ORLUME_FIRMWARE, ORLUME_BOARD_CTL, ORLUME_COPROCESSOR_SCRIPT) and the
case's own limit (ORLUME_CASE_TIMEOUT); a script may give its own paths to
Board instead.

Waits wait for a condition. Inside a CTest case each one lasts until its
condition holds or the case's limit is near, whatever figure a test gives
(that figure is how long the wait takes on an idle machine); outside one,
as in the scripts, the figures given are the limits. Every process started
here (boards, servers, peers) ends with the case: it is stopped when the
case ends, fails or is interrupted, and is killed by the kernel should this
process die first."""
import atexit
import ctypes
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import weakref

LAUNCHER = os.environ.get("ORLUME_BOARD")
FIRMWARE = os.environ.get("ORLUME_FIRMWARE")
CTL = os.environ.get("ORLUME_BOARD_CTL")
COPROCESSOR_SCRIPT = os.environ.get("ORLUME_COPROCESSOR_SCRIPT")

# The command line's prompt; after a command it follows a line break.
PROMPT = b">: "
# Bytes of a frame of the co-processor's link.
LINK_FRAME = 1024
# The firmware publishes its command registry a little after start-up.
CLI_DEADLINE = 60
# The launcher's answer to a shell asked for before the firmware published its command line.
CLI_NOT_READY = b"error the firmware's command line is not there"
# CTest's limit for this case, seconds; None outside CTest.
CASE_LIMIT = float(os.environ["ORLUME_CASE_TIMEOUT"]) if os.environ.get("ORLUME_CASE_TIMEOUT") else None
_case_started = time.monotonic()
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def _slowdown():
    """How much longer every wait may take: a sanitizer build of the
    firmware runs several times slower, and the limits here and in the
    tests are set for a plain one. ORLUME_TIMEOUT_SCALE overrides what the
    firmware's build folder says."""
    given = os.environ.get("ORLUME_TIMEOUT_SCALE")
    if given:
        return float(given)
    folder = os.path.dirname(os.path.abspath(FIRMWARE)) if FIRMWARE else None
    while folder and folder != os.path.dirname(folder):
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.exists(cache):
            with open(cache, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith("ORLUME_SANITIZE:"):
                        value = line.split("=", 1)[1].strip().upper()
                        return 1.0 if value in ("", "OFF", "0", "NO", "FALSE") else 4.0
            return 1.0
        folder = os.path.dirname(folder)
    return 1.0


SLOWDOWN = _slowdown()


def case_started():
    """The case's clock starts now (a script running several cases calls it
    for each; a CTest case runs alone in its process)."""
    global _case_started
    _case_started = time.monotonic()


def _case_left(reserve):
    return max(1.0, _case_started + CASE_LIMIT - reserve - time.monotonic())


def _reserve():
    # What a failed wait leaves the case to report and to stop its processes.
    return min(60.0, max(20.0, CASE_LIMIT * 0.15))


def scaled(timeout):
    """How long a wait given `timeout` may last: inside a CTest case, until
    the case's limit is near; outside, `timeout` stretched for the build
    under test."""
    if CASE_LIMIT is not None:
        return _case_left(_reserve())
    return timeout * SLOWDOWN


def probe(timeout):
    """The wait of one try in a loop that tries again (a key pressed again,
    a report sent again): never stretched to the case's limit, as the loop
    around it is."""
    return timeout * SLOWDOWN


def deadline(timeout=60):
    """The monotonic time at which a wait given `timeout` gives up."""
    return time.monotonic() + scaled(timeout)


def wait_until(predicate, what, timeout=60, interval=0.05):
    """`predicate()`'s first true value, asked again every `interval`
    seconds; AssertionError naming `what` once the wait gives up."""
    end = deadline(timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("%s (waited %.0f s)" % (what, time.monotonic() - end + scaled(timeout)))
        time.sleep(interval)


def _stop_limit():
    """How long stopping a process may take before it is killed: the time
    the case has left, short of its end."""
    if CASE_LIMIT is not None:
        return _case_left(5.0)
    return 60 * SLOWDOWN


# Every process started here that may still run, stopped at exit.
_live = weakref.WeakSet()
_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent(sig):
    def set_it():
        _libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
    return set_it


def spawn(args, death_signal=signal.SIGKILL, **options):
    """subprocess.Popen(args, **options) for a process that must not
    outlive the case: the kernel sends it `death_signal` when the thread
    that started it (here, the case's) ends, and stop_process() ends it at
    exit at the latest."""
    proc = subprocess.Popen(args, preexec_fn=_die_with_parent(death_signal), **options)
    _live.add(proc)
    return proc


def stop_process(proc, sig=signal.SIGTERM):
    """Ends `proc` with `sig`, then kills it if it has not gone once the
    case's stop limit is near; its exit code."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(_stop_limit())
        except subprocess.TimeoutExpired:
            proc.kill()
    code = proc.wait()
    _live.discard(proc)
    return code


def _stop_all():
    for proc in list(_live):
        if isinstance(getattr(proc, "board", None), Board):
            proc.board.stop()
        else:
            stop_process(proc)


atexit.register(_stop_all)


def _end_on_signal(number, frame):
    # Unwinds the case, so that its cleanups and the exit handler run.
    raise SystemExit(128 + number)


if threading.current_thread() is threading.main_thread():
    for _number in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(_number) in (signal.SIG_DFL, None):
            signal.signal(_number, _end_on_signal)


class Stream:
    """Bytes from a connected socket, read as far as a test waits for them."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.seen = 0
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def _read(self):
        chunk = self.sock.recv(4096)
        if not chunk:
            self.closed = True
        self.data += chunk
        return chunk

    def wait_for(self, text):
        """Everything up to and including `text`, after what was seen."""
        while True:
            found = self.data.find(text, self.seen)
            if found >= 0:
                start, self.seen = self.seen, found + len(text)
                return self.data[start:self.seen]
            if self.closed or not self._read():
                raise AssertionError("no %r in %r" % (text, self.data[self.seen:]))

    def wait_for_close(self):
        while not self.closed:
            self._read()

    def close(self):
        self.sock.close()


class Session(Stream):
    """One session of the firmware's command line over the launcher's
    control socket; `early` goes out together with the control line."""

    def __init__(self, board_dir, timeout=60, early=b""):
        # A board still starting has not published its command line yet:
        # asked again until it has, within the limit.
        deadline = time.monotonic() + scaled(timeout)
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            super().__init__(sock)
            try:
                sock.settimeout(scaled(timeout))
                sock.connect(os.path.join(board_dir, "control.sock"))
                sock.sendall(b"shell\n" + early)
                line = self.wait_for(b"\n").rstrip(b"\r\n")
            except BaseException:
                sock.close()
                raise
            if line == b"ok shell":
                return
            sock.close()
            if not line.startswith(CLI_NOT_READY) or time.monotonic() >= deadline:
                raise AssertionError("shell: %r" % line)
            time.sleep(0.1)


class Board:
    """One launcher on a board folder. Every line of its output (the debug
    port and the launcher's own lines) is kept in `lines`."""

    def __init__(self, board_dir, *extra, launcher=None, firmware=None, stdin=None, cwd=None):
        self.board_dir = board_dir
        self.control_path = os.path.join(board_dir, "control.sock")
        self.lines = []
        self.ended = False  # its output has closed
        self.cond = threading.Condition()
        # SIGTERM on our end: the launcher then stops its board in order.
        self.proc = spawn(
            [launcher or LAUNCHER, "--firmware", firmware or FIRMWARE, "--board-dir", board_dir, *extra],
            death_signal=signal.SIGTERM, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=stdin, cwd=cwd)
        self.proc.board = self
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = ANSI.sub("", raw.decode("utf-8", "replace")).rstrip("\r\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def mark(self):
        """Where the lines from now on start."""
        with self.cond:
            return len(self.lines)

    def since(self, mark):
        with self.cond:
            return list(self.lines[mark:])

    def wait_for(self, pattern, start=0, timeout=60, try_s=None):
        """Index of the first line from `start` on that matches; `try_s`
        instead of `timeout` for one try of a loop that tries again (see
        probe())."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + (scaled(timeout) if try_s is None else probe(try_s))
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if regex.search(self.lines[i]):
                        return i
                start = max(start, len(self.lines))
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, "\n".join(self.lines)))
                self.cond.wait(left)

    def listening_port(self, what):
        """The port the launcher took for "cli" or "http". Tests ask for port
        0 and read it here: a port picked beforehand may be gone by then, or
        be the one the launcher takes for the other listener."""
        pattern = {"cli": r"^board: command line on tcp [\d.]+:(\d+)$",
                   "http": r"^board: http api at http://127\.0\.0\.1:(\d+)$"}[what]
        return int(re.search(pattern, self.lines[self.wait_for(pattern, timeout=30)]).group(1))

    def connect(self, timeout=60):
        """A connection to the control socket, once the launcher has opened it."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(scaled(timeout))
            try:
                s.connect(self.control_path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.05)

    def command(self, line, timeout=60):
        """The reply line to one control line."""
        with self.connect(timeout) as s:
            s.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode("utf-8", "replace").strip()

    def click(self, key):
        """A click of `key` ("cop key KEY click") that the firmware reads
        as a short press however slow the host: its two reports travel as
        two link frames, and a loaded host can take longer between them
        than the firmware's long press. The firmware's clock stands from
        before the press until its link has taken both frames (its side of
        the wire grants two frames beyond the release's, so its reception
        is armed again after it, whatever else the link carries), so the
        release reaches the input service at the press's tick."""
        # Frames wait for a link that is not up; its set-up needs the
        # firmware's time, so the clock is not held for such a click. A
        # click that makes the firmware reset the link ends the hold too.
        held = self.fields("cop stats").get("state") == "frames"
        if held:
            reply = self.command("fw clock hold")
            if reply != "ok":
                raise AssertionError("fw clock hold: %s" % reply)
        try:
            reply = self.command("cop key %s click" % key)
            if reply != "ok":
                raise AssertionError("cop key %s click: %s" % (key, reply))
            if held:
                self.wait_fields("cop stats", lambda f: f.get("state") != "frames"
                                 or f.get("credit_epoch") != f.get("key_epoch")
                                 or int(f["granted"]) >= int(f["key_end"]) + 2 * LINK_FRAME)
        finally:
            if held:
                self.command("fw clock release")

    def fields(self, line):
        """The name=value pairs of an "ok" reply."""
        reply = self.command(line)
        if not reply.startswith("ok "):
            raise AssertionError("%s: %s" % (line, reply))
        return dict(item.split("=", 1) for item in reply[3:].split())

    def wait_fields(self, line, predicate, timeout=60):
        """The pairs of `line`'s reply once `predicate` holds for them."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            fields = self.fields(line)
            if predicate(fields):
                return fields
            if time.monotonic() > deadline:
                raise AssertionError("%s never got there: %r" % (line, fields))
            time.sleep(0.05)

    def wait_cli(self, timeout=CLI_DEADLINE):
        """Waits until the firmware's command line is published."""
        deadline = time.monotonic() + scaled(timeout)
        reply = ""
        while time.monotonic() < deadline:
            reply = self.command("fw cli")
            if reply == "ok cli ready":
                return
            time.sleep(0.1)
        raise AssertionError("the firmware published no command line (record \"cli\"): %s" % reply)

    def reach_prompt(self, timeout):
        """True once a command-line session shows the prompt within `timeout`;
        tries again while the command line is not up yet."""
        end = deadline(timeout)
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                session = Session(self.board_dir, timeout=max(0.1, min(probe(5), end - time.monotonic())))
            except (OSError, AssertionError):
                time.sleep(0.05)
                continue
            try:
                session.sock.settimeout(max(0.1, end - time.monotonic()))
                session.wait_for(PROMPT)
                return True
            except (OSError, AssertionError):
                time.sleep(0.05)
            finally:
                session.close()
        return False

    def finish(self, timeout=60):
        """The launcher's exit code once it has ended by itself."""
        try:
            code = self.proc.wait(scaled(timeout))
            _live.discard(self.proc)
            return code
        finally:
            self.reader.join(probe(5))

    def stop(self, timeout=60):
        """Quits the launcher (or ends it) and returns its exit code; one
        that does not end before the case's limit is near is killed (its
        board goes with it) and the wait's error raised. Safe to call again."""
        if self.proc.poll() is None:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(_stop_limit())
                    s.connect(self.control_path)
                    s.sendall(b"quit\n")
                    s.recv(4096)
            except OSError:
                self.proc.terminate()
        try:
            code = self.proc.wait(_stop_limit())
            _live.discard(self.proc)
            return code
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            _live.discard(self.proc)
            raise
        finally:
            self.reader.join(probe(5))


def coprocessor_stats(board):
    return board.fields("cop stats")


def wait_coprocessor(board, predicate, timeout=60):
    """The co-processor's counters once `predicate` holds for them."""
    return board.wait_fields("cop stats", predicate, timeout)


def count(stats, name):
    return int(stats.get(name, "0"))


class BoardTestCase(unittest.TestCase):
    """A temporary board folder per case; the launcher started in it and
    the sessions opened are ended after the case."""

    prefix = "orlume-board-"

    def setUp(self):
        case_started()
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        self.board = None
        self.boards = []
        self.sessions = []
        # Also when setUp fails half-way, which skips tearDown.
        self.addCleanup(self._end_case)

    def tearDown(self):
        self._end_case()

    def _end_case(self):
        for session in self.sessions:
            session.close()
        self.sessions = []
        # Every board of the case, also one a later start() replaced.
        boards, self.boards = self.boards, []
        if self.board is not None and self.board not in boards:
            boards.append(self.board)
        try:
            for board in boards:
                board.stop()
        finally:
            for board in boards:
                if board.proc.poll() is None:
                    board.proc.kill()
                    board.proc.wait()
            shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *extra):
        self.board = Board(self.dir, *extra)
        self.boards.append(self.board)
        return self.board

    def spawn(self, args, death_signal=signal.SIGKILL, stop_signal=signal.SIGTERM, **options):
        """A server or peer for this case (see spawn()), stopped with it."""
        proc = spawn(args, death_signal=death_signal, **options)
        self.addCleanup(stop_process, proc, stop_signal)
        return proc

    def ext(self, *parts):
        """Host path of a file on the eMMC's "/ext" volume."""
        return os.path.join(self.dir, "emmc", "vol1", *parts)

    def put(self, path, data):
        """Writes a file on "/ext" behind the firmware's back (folders made
        as needed)."""
        full = self.ext(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    def hold_host_usb_addresses(self):
        """Until the case ends, no other case puts the USB pool's addresses
        on the host's end of a cable: those ends all live in the host's own
        namespace, where two boards would answer each other's connections.
        A lock file, as a second test run on the machine may be beside this
        one."""
        lock = open(os.path.join(tempfile.gettempdir(), "orlume-host-usb-addresses.lock"), "a")
        fcntl.flock(lock, fcntl.LOCK_EX)
        self.addCleanup(lock.close)

    def boot(self, *extra):
        """The board started, once the firmware's start-up is complete
        (a case may give start() a meaning of its own)."""
        self.board = Board(self.dir, *extra)
        self.boards.append(self.board)
        self.board.wait_for("Startup complete")
        return self.board

    def pass_first_start(self):
        """Ends the first power-on flow of a fresh board with a short Start;
        on a board past it the flow ends by itself."""
        self.board.wait_for(r"\[Loader\] Starting Power On")
        marker = os.path.join(self.dir, "emmc", "vol1", "apps_data", "power_on", "done.txt")
        if os.path.exists(marker):
            return
        # A press made before the flow listens is lost: press again then.
        # The flow ends on a short press only, so the click is one however
        # slow the host.
        end = deadline()
        while time.monotonic() < end:
            self.board.click("start")
            again = time.monotonic() + probe(5)
            while time.monotonic() < again:
                if os.path.exists(marker):
                    return
                time.sleep(0.05)
        raise AssertionError("the first power-on flow did not end")

    def keep(self, session):
        """Closes `session` with the case."""
        self.sessions.append(session)
        return session

    def session(self, **options):
        """A command-line session at its first prompt, once the firmware has
        published its command line (a case that only waited for the start-up
        line may get here first on a loaded machine)."""
        self.board.wait_cli()
        session = self.keep(Session(self.dir, **options))
        session.wait_for(PROMPT)
        return session

    def plug_usb_power(self):
        """USB power on the charger, once the power service has read it: the
        model answers at once, the service learns of it on the charger's
        interrupt or its next reading, and until then the device is on
        battery alone."""
        self.assertEqual(self.board.command("charger usb on"), "ok done")
        shell = self.session(timeout=120)

        def seen():
            shell.send(b"power info\r")
            info = ANSI.sub("", shell.wait_for(PROMPT).decode("latin-1"))
            found = re.search(r"USB\.voltage\s*:\s*(\d+) mV", info)
            return found is not None and int(found.group(1)) > 0

        wait_until(seen, "the power service never saw USB power", interval=0.1)
