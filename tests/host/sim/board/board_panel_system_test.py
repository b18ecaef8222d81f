"""System tests of the simulated board as a person uses it: the live front
panel under a pseudo-terminal (its screen read with pyte), PNG snapshots of
both displays (read with PIL), one launcher per board folder, and the
control client's exit codes."""
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import pyte
from PIL import Image

from support.board_harness import CLI_DEADLINE, CTL, FIRMWARE, LAUNCHER, PROMPT, Board, Session
from support import board_harness as bh

STOP_HINT = b"Press CTRL+C to stop\r\n"
FRONT_W, FRONT_H = 72, 16
BRIGHTNESS = 50
# The panel's layout: a title line, then the front display from this row.
FRONT_ROW = 1
# The image shown on the front display: three colour bands, and in the
# right one white over mid grey.
BANDS = ((0, 24, (255, 0, 0)), (24, 48, (0, 255, 0)))
WHITE, GREY = (255, 255, 255), (128, 128, 128)


def seen(pwm):
    """The documented mapping of an LED's PWM duty to what the eye sees."""
    return round(255 * (pwm / 65535) ** (1 / 2.2))


def image_colour(x, y):
    for start, end, colour in BANDS:
        if start <= x < end:
            return colour
    return WHITE if y < 8 else GREY


def front_drive(board):
    """The frame model's PWM values (red, green, blue) by pixel, and whether
    the matrix is lit."""
    pixels, lit = [], True
    for first in range(0, FRONT_H, 4):
        reply = board.command("front rows %d 4" % first)
        assert reply.startswith("ok lit="), reply
        lit = lit and reply[7] == "1"
        data = reply[9:]
        for p in range(FRONT_W * 4):
            word = data[p * 12:(p + 1) * 12]
            pixels.append(tuple(int(word[c * 4:(c + 1) * 4], 16) for c in range(3)))
    return pixels, lit


def oled_levels(board):
    levels = []
    for first in range(0, 80, 20):
        reply = board.command("oled rows %d 20" % first)
        assert reply.startswith("ok "), reply
        levels.extend(int(c, 16) for c in reply[3:])
    return levels


def hex_colour(rgb):
    return "%02x%02x%02x" % rgb


class Panel:
    """orlume_board_ctl panel on a pseudo-terminal of its own."""

    def __init__(self, board_dir, columns, rows, *args, colorterm="truecolor"):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.before = termios.tcgetattr(self.slave)
        env = dict(os.environ, TERM="xterm-256color", COLORTERM=colorterm)
        self.proc = subprocess.Popen([CTL, "--board-dir", board_dir, "panel", *args], stdin=self.slave,
                                     stdout=self.slave, stderr=self.slave, env=env)
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.lock = threading.Lock()
        self.raw = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.raw += chunk
                self.stream.feed(chunk)

    def cell(self, row, column):
        with self.lock:
            char = self.screen.buffer[row][column]
            return char.data, char.fg, char.bg

    def text(self, row):
        with self.lock:
            return "".join(self.screen.buffer[row][c].data for c in range(self.screen.columns)).rstrip()

    def wait_until(self, predicate, what, timeout=30):
        deadline = bh.deadline(timeout)
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        with self.lock:
            shown = "\n".join(self.screen.display)
        raise AssertionError("the panel never showed %s; screen:\n%s" % (what, shown))

    def type(self, data):
        os.write(self.master, data)

    def wait_end(self, timeout=30):
        return self.proc.wait(bh.scaled(timeout))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.slave)
        self.reader.join(5)
        os.close(self.master)


class BoardPanelTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orlume-panel-")
        self.board = None
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        if self.board is not None:
            self.board.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        self.board = Board(self.dir)
        self.board.wait_for("Startup complete")
        deadline = bh.deadline(CLI_DEADLINE)
        while self.board.command("fw cli") != "ok cli ready":
            self.assertLess(time.monotonic(), deadline, "the firmware published no command line")
            time.sleep(0.1)
        return self.board

    def session(self):
        session = Session(self.dir)
        self.cleanups.append(session.close)
        session.wait_for(PROMPT)
        return session

    def show_image(self):
        """The test image on the front display at a fixed brightness; the
        session that shows it stays open."""
        image = Image.new("RGB", (FRONT_W, FRONT_H))
        for y in range(FRONT_H):
            for x in range(FRONT_W):
                image.putpixel((x, y), image_colour(x, y))
        image.save(os.path.join(self.dir, "emmc", "vol1", "panel.png"))
        session = self.session()
        session.send(b"display front brightness %d\r" % BRIGHTNESS)
        session.wait_for(PROMPT)
        session.send(b"display front show /ext/panel.png\r")
        # Shown once the frame model has the red band at the chosen level.
        full = BRIGHTNESS * 65535 // 100
        deadline = bh.deadline(30)
        while True:
            pixels, lit = front_drive(self.board)
            if lit and pixels[0] == (full, 0, 0) and pixels[FRONT_W - 1] == (full, full, full):
                return session
            self.assertLess(time.monotonic(), deadline, "the image never reached the front display: %r"
                            % (pixels[:1],))
            time.sleep(0.1)

    def panel(self, *args, columns=170, rows=80, colorterm="truecolor"):
        panel = Panel(self.dir, columns, rows, *args, colorterm=colorterm)
        self.cleanups.append(panel.close)
        return panel

    def expected_front(self):
        """What each front pixel should look like: the image's colours at the
        brightness set (full-on channels), through the mapping of the drive."""
        pixels, _ = front_drive(self.board)
        full = seen(BRIGHTNESS * 65535 // 100)
        expected = {}
        for y in range(FRONT_H):
            for x in range(FRONT_W):
                colour = image_colour(x, y)
                drive = pixels[y * FRONT_W + x]
                if colour == GREY:
                    # Between dark and full, as the drive says.
                    shown = tuple(seen(v) for v in drive)
                    self.assertTrue(all(0 < v < full for v in shown), shown)
                else:
                    shown = tuple(full if c == 255 else 0 for c in colour)
                    self.assertEqual(tuple(seen(v) for v in drive), shown)
                expected[(x, y)] = shown
        return expected

    def assert_front_cells(self, panel, expected, scale, colour_of=hex_colour):
        """Each pixel spans scale x scale half-cells from FRONT_ROW on."""
        def matches():
            for (x, y), rgb in expected.items():
                if x % 5 or y % 3:
                    continue
                row, half = divmod(y * scale, 2)
                char, fg, bg = panel.cell(FRONT_ROW + row, x * scale)
                if char != "\u2580" or (bg if half else fg) != colour_of(rgb):
                    return False
            return True
        panel.wait_until(matches, "the front image")

    def test_panel_shows_the_front_display_as_seen_and_presses_keys(self):
        self.start()
        self.show_image()
        expected = self.expected_front()
        panel = self.panel("--scale", "2")
        self.assert_front_cells(panel, expected, 2)
        self.assertEqual(expected[(0, 0)], (seen(32767), 0, 0))
        # The keys are listed on the screen.
        panel.wait_until(lambda: any("Enter OK" in panel.text(r) for r in range(80)), "the keys")
        # The status line below the displays.
        for what in ("status LEDs:", "battery: present", "USB:", "mode switch: vorn"):
            self.wait_text(panel, what)

        dump = self.session()
        dump.send(b"input dump\r")
        dump.wait_for(STOP_HINT)
        # The dump listens once an encoder step typed in the panel shows.
        dump.sock.settimeout(bh.probe(2))
        end = bh.deadline()
        while True:
            panel.type(b"+")
            try:
                dump.wait_for(b"key: InputKeyUp type: InputTypeRelease\r\n")
                break
            except TimeoutError:
                if time.monotonic() > end:
                    self.fail("no key typed in the panel reached the input service")
        dump.sock.settimeout(bh.scaled(20))
        panel.type(b"\r")
        dump.wait_for(b"key: InputKeyOk type: InputTypePress\r\n")
        dump.wait_for(b"key: InputKeyOk type: InputTypeRelease\r\n")
        # A capital letter holds the key for a second: long enough for Long.
        panel.type(b"O")
        held = dump.wait_for(b"key: InputKeyOk type: InputTypeRelease\r\n")
        self.assertIn(b"key: InputKeyOk type: InputTypeLong\r\n", held)
        # The switch as the co-processor program keeps it, however it was set.
        self.assertEqual(self.board.command("cop switch settings"), "ok")
        self.wait_text(panel, "mode switch: settings")
        panel.type(b"4")
        dump.wait_for(b"key: InputKeyApps type: InputTypePress\r\n")
        self.wait_text(panel, "mode switch: apps")

        panel.type(b"q")
        self.assertEqual(panel.wait_end(), 0)
        self.assert_terminal_back(panel)

    def wait_text(self, panel, what):
        panel.wait_until(lambda: any(what in panel.text(r) for r in range(panel.screen.lines)), what)

    def assert_terminal_back(self, panel):
        self.assertEqual(termios.tcgetattr(panel.slave), panel.before)
        # Cursor shown, colours reset, the main screen back.
        panel.wait_until(lambda: panel.raw.endswith(b"\x1b[0m\x1b[?25h\x1b[?1049l"), "the terminal put back")
        with panel.lock:
            self.assertFalse(panel.screen.cursor.hidden)

    def test_panel_in_256_colours_and_leaving_on_a_signal(self):
        self.start()
        self.show_image()
        expected = self.expected_front()
        # The colour cube and the grey ramp (16..255): the first sixteen
        # differ from terminal to terminal.
        palette = [tuple(int(c[i:i + 2], 16) for i in (0, 2, 4)) for c in pyte.graphics.FG_BG_256[16:]]

        def nearest(rgb):
            # The palette entry nearest to the colour: no entry is further.
            best = min(palette, key=lambda p: sum((a - b) ** 2 for a, b in zip(p, rgb)))
            return hex_colour(best)

        # Without COLORTERM the panel falls back to the 256 colours.
        panel = self.panel(colorterm="", columns=100, rows=60)
        self.assert_front_cells(panel, expected, 1, colour_of=nearest)
        panel.proc.send_signal(signal.SIGTERM)
        panel.wait_end()
        self.assert_terminal_back(panel)

    def test_png_snapshots_match_the_frame_models(self):
        self.start()
        self.show_image()
        # A grey ramp on the OLED (the back display).
        ramp = Image.new("L", (160, 80))
        for y in range(80):
            for x in range(160):
                ramp.putpixel((x, y), (x * 255) // 159)
        ramp.save(os.path.join(self.dir, "emmc", "vol1", "ramp.png"))
        back = self.session()
        back.send(b"display back show /ext/ramp.png\r")
        os.makedirs(os.path.join(self.dir, "snap"))
        for attempt in range(5):
            before, _ = front_drive(self.board)
            reply = self.board.command("front png snap/front.png 3")
            after, _ = front_drive(self.board)
            if before == after:
                break
        path = os.path.join(self.dir, "snap", "front.png")
        self.assertTrue(reply.startswith("ok written "), reply)
        self.assertTrue(reply.endswith(" 216x48"), reply)
        with Image.open(path) as image:
            self.assertEqual((image.mode, image.size), ("RGB", (216, 48)))
            for y in range(FRONT_H):
                for x in range(FRONT_W):
                    want = tuple(seen(v) for v in after[y * FRONT_W + x])
                    for dx, dy in ((0, 0), (2, 2)):
                        self.assertEqual(image.getpixel((x * 3 + dx, y * 3 + dy)), want, (x, y))
            self.assertEqual(image.getpixel((0, 0)), (seen(32767), 0, 0))

        oled_path = os.path.join(tempfile.gettempdir(), "orlume-oled-%d.png" % os.getpid())
        self.addCleanup(lambda: os.path.exists(oled_path) and os.unlink(oled_path))
        deadline = bh.deadline(30)
        while True:
            levels = oled_levels(self.board)
            reply = self.board.command("oled png %s" % oled_path)
            # Once the ramp is there and held still across the snapshot.
            if oled_levels(self.board) == levels and levels[159] > levels[0]:
                break
            self.assertLess(time.monotonic(), deadline, "the ramp never reached the OLED")
            time.sleep(0.1)
        self.assertEqual(reply, "ok written %s 160x80" % oled_path)
        with Image.open(oled_path) as image:
            self.assertEqual((image.mode, image.size), ("L", (160, 80)))
            self.assertEqual(list(image.getdata()), [level * 17 for level in levels])
        for bad in ("front png", "front png x.png 0", "oled png x.png 17", "front png /no/such/dir/x.png"):
            self.assertTrue(self.board.command(bad).startswith("error"), bad)

    def test_the_front_matrix_goes_dark_while_its_power_line_is_low(self):
        self.start()
        self.show_image()
        snapshot = os.path.join(self.dir, "front.png")

        def picture():
            reply = self.board.command("front png %s" % snapshot)
            self.assertTrue(reply.startswith("ok written "), reply)
            with Image.open(snapshot) as image:
                return image.getextrema()

        self.assertNotEqual(picture(), ((0, 0), (0, 0), (0, 0)))
        # Held low from outside: the drivers lose their power and forget.
        self.assertEqual(self.board.command("pin B12 low"), "ok 0")
        state = self.board.fields("front state")
        self.assertEqual((state["power"], state["outputs"], state["scan"]), ("0", "0", "0"))
        self.assertEqual(picture(), ((0, 0), (0, 0), (0, 0)))
        # Released: the firmware sets the chips up again and shows the image.
        # The firmware's own reset pulse on the line may still hold it low
        # for a moment on a loaded machine.
        self.assertIn(self.board.command("pin B12 release"), ("ok 0", "ok 1"))
        bh.wait_until(lambda: self.board.command("pin B12") == "ok 1", "the power line back high")
        full = BRIGHTNESS * 65535 // 100
        bh.wait_until(lambda: front_drive(self.board)[1] and front_drive(self.board)[0][0] == (full, 0, 0),
                      "the image came back after the power line was released")
        state = self.board.fields("front state")
        self.assertEqual((state["power"], state["outputs"], state["scan"], state["configs"]),
                         ("1", "1", "1", "4"))
        self.assertNotEqual(picture(), ((0, 0), (0, 0), (0, 0)))

    @staticmethod
    def processes_naming(path):
        """Command lines of the running processes that mention path."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode(errors="replace")
                with open("/proc/%s/stat" % pid) as f:
                    zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                continue
            if path in line and not zombie:
                found.append(line.strip())
        return found

    def test_a_second_launcher_is_refused_and_a_killed_ones_folder_is_free(self):
        first = self.start()
        second = subprocess.run([LAUNCHER, "--firmware", FIRMWARE, "--board-dir", self.dir, "--fresh"],
                                capture_output=True, text=True, timeout=bh.scaled(60))
        self.assertEqual(second.returncode, 2)
        lines = second.stdout.splitlines() + second.stderr.splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("in use by the launcher with pid %d" % first.proc.pid, lines[0])
        # Its --fresh threw nothing away and the first keeps its control socket.
        self.assertEqual(first.command("status").split()[1], "running")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "chip.bin")))

        firmware_pid = int(first.command("status").split("pid=")[1])
        first.proc.kill()
        first.finish()
        # The firmware went with its launcher: nothing runs on the folder.
        deadline = bh.deadline(30)
        while True:
            try:
                os.kill(firmware_pid, 0)
            except ProcessLookupError:
                break
            self.assertLess(time.monotonic(), deadline, "the firmware outlived its launcher")
            time.sleep(0.05)
        # So did every other process it started for the folder (the access
        # point's DHCP server names its lease file there).
        while self.processes_naming(self.dir):
            self.assertLess(time.monotonic(), deadline,
                            "outlived the launcher: %s" % self.processes_naming(self.dir))
            time.sleep(0.05)
        self.board = Board(self.dir)
        self.board.wait_for("Startup complete")
        self.assertEqual(self.board.command("boots"), "ok 1")

    def test_control_client_exit_codes_and_piped_shell_lines(self):
        missing = subprocess.run([CTL, "--board-dir", os.path.join(self.dir, "none"), "status"],
                                 capture_output=True, timeout=bh.scaled(30))
        self.assertEqual(missing.returncode, 2)
        self.start()
        for lines, code in ((b"status\nboots\n", 0), (b"status\nno-such-command\nboots\n", 1)):
            out = subprocess.run([CTL, "--board-dir", self.dir], input=lines, capture_output=True, timeout=bh.scaled(30))
            self.assertEqual(out.returncode, code, lines)
            self.assertEqual(len(out.stdout.splitlines()), lines.count(b"\n"))
        # LF and CR LF line ends both run the line, once.
        for ends in (b"\n", b"\r\n"):
            out = subprocess.run([CTL, "--board-dir", self.dir, "shell"], input=b"help" + ends + b"exit" + ends,
                                 capture_output=True, timeout=bh.scaled(30))
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout.count(b"Available commands:"), 1, ends)
            self.assertEqual(out.stdout.count(PROMPT), 2, out.stdout)


if __name__ == "__main__":
    unittest.main()
