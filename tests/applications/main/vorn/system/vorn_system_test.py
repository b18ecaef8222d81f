#!/usr/bin/python3
"""The focus timer and the custom mode on the whole simulated board, driven
by keys from the co-processor program: the status lights' channel-3 state,
the Matter channel-8 frames, the sounds the application plays and the
front display's picture follow the phases."""

import json
import os
import time
import unittest

from support.board_harness import BoardTestCase, scaled
from support import board_harness as bh

SETTINGS = os.path.join("emmc", "vol1", "apps_data", "vorn", "settings.json")
# Colours as the program reports them: red, green, blue, alpha.
WORK = "960000ff"
REST = "0a9605ff"
MATTER_CHANNEL = 8


def wait_lights(board, name, color=None, timeout=60):
    def ok(s):
        return s["name"] == name and (color is None or s["color"] == color)

    return board.wait_fields("cop lights", ok, timeout=timeout)


def switch_to(board, position, started):
    """Moves the mode switch once the desktop listens; the report is sent
    again until the application starts."""
    mark = board.mark()
    end = bh.deadline()
    while time.monotonic() < end:
        board.command("cop switch %s" % position)
        try:
            return board.wait_for(started, start=mark, try_s=3)
        except AssertionError:
            pass
    raise AssertionError("%s did not start" % position)


def scene_line(name):
    return r"\[Vorn\] Scene %s\b" % name


# A scene's transition has revealed it wholly.
TRANSITION_ENDED = r"\[TransitionOverlay\] Ended"


def own_start(board, start=0):
    """The desktop's own start of the focus timer, on whose position the
    switch of a fresh board stands, until its start menu takes keys.
    Moving the switch there again would start it a second time, and a key
    could go to the first. Gives the mark of the start."""
    begun = board.wait_for(r"\[Loader\] Starting Vorn$", start=start)
    board.wait_for(scene_line("Start"), start=begun)
    return begun


def entered_and_shown(board, scene, start):
    """Waits until `scene` has been entered after `start` and its
    transition has ended, so the front display shows the scene alone."""
    entered = board.wait_for(scene_line(scene), start=start)
    board.wait_for(TRANSITION_ENDED, start=entered)


def press(board, key):
    board.click(key)


def matter_frames(board):
    frames = board.command("cop frames 64").split()
    return [f for f in frames if f.startswith("%d:" % MATTER_CHANNEL)]


def wait_matter_frames(board, what, timeout=60):
    """The Matter channel's frames once there is one: the application sets
    the switch after the lights, and each goes out through its own service."""
    deadline = bh.deadline(scaled(timeout))
    while not (frames := matter_frames(board)):
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.05)
    return frames


class VornSystemTest(BoardTestCase):
    prefix = "orlume-vorn-"

    def boot_vorn(self):
        board = self.boot()
        mark = board.mark()
        self.pass_first_start()
        own_start(board, start=mark)
        return board

    def boot_with_settings(self, timer):
        board = self.boot_vorn()
        board.wait_for("Loading default settings")
        self.assertEqual(board.stop(), 0)
        with open(os.path.join(self.dir, SETTINGS), "w") as f:
            json.dump({"version": 0, "timer": timer}, f)
        return self.boot_vorn()

    def snapshot(self, board, name):
        path = os.path.join(self.dir, name + ".ppm")
        board.command("front ppm %s" % path)
        with open(path, "rb") as f:
            return f.read()

    def test_interval_session_follows_the_phases(self):
        board = self.boot_with_settings({
            "mode": "interval", "time": 5, "work_time": 5, "rest_time": 5, "cycle_count": 2,
            "enable_autostart": False, "enable_demo_mode": True})
        board.command("cop clear")
        mark = board.mark()
        press(board, "ok")  # START: overview, then the work interval
        wait_lights(board, "static_color", WORK)
        wait_matter_frames(board, "the switch went on over channel 8")
        entered_and_shown(board, "Timer", mark)
        work_picture = self.snapshot(board, "work")

        # Demo mode counts 300 s in 13 s; the progress screen shows the work
        # lights, then the next screen waits with the lights off.
        board.wait_for("countdown_finish.snd", start=mark, timeout=60)
        # The waiting rest starts with Start once the next screen takes keys
        # (they are ignored while the ended interval waits for it).
        board.wait_for(scene_line("Next"), start=mark, timeout=60)
        wait_lights(board, "off", timeout=60)
        board.command("cop clear")
        resting = board.mark()
        press(board, "start")
        wait_lights(board, "static_color", REST)
        entered_and_shown(board, "Timer", resting)
        rest_picture = self.snapshot(board, "rest")
        self.assertNotEqual(work_picture, rest_picture)
        wait_matter_frames(board, "the switch went off over channel 8")
        for sound in ("countdown_tick.snd", "countdown_finish.snd"):
            board.wait_for("/ext/apps_assets/vorn/sounds/" + sound, start=mark)

        press(board, "back")  # leave: engine stopped, lights off
        wait_lights(board, "off")


def step(board, action, scene, timeout=60):
    """Runs `action` and waits until the application has entered `scene`."""
    mark = board.mark()
    action()
    board.wait_for(scene_line(scene), start=mark, timeout=timeout)


def screen(board):
    """The back display left of the status bar, whose clock moves."""
    rows = []
    for first in range(0, 80, 20):
        reply = board.command("oled rows %d 20" % first)
        if not reply.startswith("ok "):
            raise AssertionError("oled rows: %s" % reply)
        data = reply[3:].strip()
        rows += [data[r * 160:r * 160 + 148] for r in range(20)]
    return rows


def taken(board, action, timeout=60):
    """Runs `action` (one key) and waits until the screen shows it: the
    next key then goes to what this one opened."""
    before = screen(board)
    action()
    deadline = bh.deadline(scaled(timeout))
    while screen(board) == before:
        if time.monotonic() > deadline:
            raise AssertionError("the screen did not change after a key")
        time.sleep(0.02)


def wait_settings(path, predicate, timeout=60):
    """The stored timer plan once `predicate` holds for it."""
    deadline = bh.deadline(scaled(timeout))
    timer = None
    while True:
        try:
            with open(path) as f:
                timer = json.load(f)["timer"]
        except (OSError, ValueError, KeyError):
            pass
        if timer is not None and predicate(timer):
            return timer
        if time.monotonic() > deadline:
            raise AssertionError("the settings file never got there: %r" % timer)
        time.sleep(0.05)


class VornSetupSystemTest(BoardTestCase):
    prefix = "orlume-vorn-setup-"

    def turn(self, board, steps):
        for _ in range(abs(steps)):
            taken(board, lambda: board.command("cop encoder %d" % (1 if steps > 0 else -1)))

    def test_setup_lists_write_the_smallest_plan_and_it_runs(self):
        board = self.boot()
        self.pass_first_start()
        own_start(board)
        board.wait_for("Loading default settings")
        self.turn(board, 1)  # SETUP on the animated menu
        step(board, lambda: press(board, "ok"), "Setup")
        step(board, lambda: press(board, "ok"), "SetupTimer")  # the lists, focus on Mode
        # In the lists Up goes to the next row and, in a row's editor,
        # raises the value; Down goes back or lowers it.
        self.turn(board, 1)  # Work
        taken(board, lambda: press(board, "ok"))
        self.turn(board, -3)  # 20 -> 5 minutes
        taken(board, lambda: press(board, "ok"))
        self.turn(board, 2)  # Rest stays 5; Cycles
        taken(board, lambda: press(board, "ok"))
        self.turn(board, -1)  # 3 -> 2
        taken(board, lambda: press(board, "ok"))
        self.turn(board, 2)  # Autostart stays off; Demo mode
        taken(board, lambda: press(board, "ok"))
        self.turn(board, 1)
        taken(board, lambda: press(board, "ok"))
        step(board, lambda: press(board, "back"), "Setup")  # leaving the lists saves them
        plan = ("interval", 5, 5, 2, False, True)

        def fields(timer):
            return (timer["mode"], timer["work_time"], timer["rest_time"], timer["cycle_count"],
                    timer["enable_autostart"], timer["enable_demo_mode"])

        timer = wait_settings(os.path.join(self.dir, SETTINGS), lambda t: fields(t) == plan)
        self.assertEqual(fields(timer), plan)
        # The start menu is built anew on START: a turn towards START would
        # change nothing on the screen, so none is made.
        step(board, lambda: press(board, "back"), "Start")
        # Interval mode: the overview, then the work interval.
        mark = board.mark()
        press(board, "ok")
        for scene in ("Overview", "Timer", "Progress", "Next"):
            # Demo mode ends the work; the progress screen, then the next
            # screen waits with the lights off until Start.
            mark = board.wait_for(scene_line(scene), start=mark, timeout=120)
            if scene == "Timer":
                wait_lights(board, "static_color", WORK)
        wait_lights(board, "off")
        step(board, lambda: press(board, "start"), "Timer")
        wait_lights(board, "static_color", REST)


CUSTOM_START = r"\[Custom\] Scene Start\b"


def timer_card(board):
    """The timer card as the back display shows it: the rows where the
    white card reaches both edges of the screen left of the status bar,
    those of them where the black mirror fills the card's inside, and
    whether a row above the mirror holds dark text amid the white."""
    rows = screen(board)
    card = [y for y, r in enumerate(rows) if r[0] != "0" and r[147] != "0"]
    mirror = [y for y in card if rows[y][10] == "0" and rows[y][137] == "0"]
    header = bool(mirror) and any(
        "0" in rows[y][40:108] and rows[y][40:108] != "0" * 68 for y in card if y < mirror[0])
    return card, mirror, header


class CustomSystemTest(BoardTestCase):
    prefix = "orlume-custom-"

    def test_keep_out_lights_and_switch_while_its_timer_shows(self):
        board = self.boot()
        mark = board.mark()
        self.pass_first_start()
        own_start(board, start=mark)  # the switch is moved once that has started
        begun = switch_to(board, "custom", r"Starting Custom")
        board.wait_for(CUSTOM_START, start=begun)
        board.command("cop clear")
        press(board, "ok")
        wait_lights(board, "static_color", WORK)
        wait_matter_frames(board, "the switch went on over channel 8")
        # The back display: the card with its "ACTIVE" header over the
        # front display's picture at double size (32 rows and its spacing).
        seen = []

        def card_shown():
            card, mirror, header = timer_card(board)
            seen[:] = [len(card), len(mirror), header]
            return len(card) >= 50 and len(mirror) >= 32 and header

        try:
            bh.wait_until(card_shown, "the timer card's header and mirror")
        except AssertionError as e:
            raise AssertionError("%s: card rows, mirror rows, header %r" % (e, seen))
        board.command("cop clear")
        mark = board.mark()
        press(board, "back")
        wait_lights(board, "off")
        wait_matter_frames(board, "the switch went off over channel 8")
        board.wait_for(CUSTOM_START, start=mark)  # the menu takes keys again
        press(board, "ok")
        wait_lights(board, "static_color", WORK)
        board.command("cop switch vorn")
        wait_lights(board, "off")


# The start menu's logo, shown by the focus timer as the board comes up.
START_LOGO = "/ext/apps_assets/vorn/animations/start_logo_41x16.anim"
# The heap of the device itself.
DEVICE_HEAP = 2275344


def anim_file(width, height, bpp, frames):
    """A valid ".anim": the 28-byte header and zeroed frames."""
    header = b"".join(v.to_bytes(4, "little") for v in (105, 0, 10, bpp, width, height, frames))
    return header + bytes(width * height * bpp * frames)


class OversizedAnimationSystemTest(BoardTestCase):
    prefix = "orlume-vorn-anim-"

    def test_an_oversized_boot_animation_leaves_the_board_up_with_the_placeholder(self):
        previous = os.environ.get("ORLUME_HEAP_BYTES")
        os.environ["ORLUME_HEAP_BYTES"] = str(DEVICE_HEAP)
        self.addCleanup(lambda: os.environ.__setitem__("ORLUME_HEAP_BYTES", previous)
                        if previous is not None else os.environ.pop("ORLUME_HEAP_BYTES", None))
        board = self.boot("--http-port", "0")
        mark = board.mark()
        self.pass_first_start()
        own_start(board, start=mark)
        port = board.listening_port("http")
        # The focus timer holds its logo open while it shows it: the file is
        # replaced while another mode runs.
        switch_to(board, "custom", r"Starting Custom")
        board.wait_for(CUSTOM_START, start=mark)
        # One 2400x2400 frame: more than twice the whole heap.
        body = anim_file(2400, 2400, 1, 1)
        head = (b"POST /api/storage/write?path=%s HTTP/1.1\r\nHost: d\r\nConnection: close\r\n"
                b"Content-Length: %d\r\n\r\n" % (START_LOGO.encode(), len(body)))
        reply = bh_exchange(port, head + body)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:200])
        self.assertEqual(os.path.getsize(self.ext("apps_assets", "vorn", "animations",
                                                  "start_logo_41x16.anim")), len(body))
        # Back on the focus timer's position, then a reset: the board comes
        # up on it.
        switch_to(board, "vorn", r"\[Loader\] Starting Vorn$")
        mark = board.mark()
        self.assertTrue(board.command("reset").startswith("ok"))
        board.wait_for(r"\[Loader\] Starting Vorn$", start=mark)
        refused = board.wait_for(r"\[AnimImage\] .*start_logo_41x16\.anim needs 5760000 bytes",
                                 start=mark)
        # The start menu is up with the placeholder in the logo's place and
        # takes keys; the firmware neither halted nor started again.
        board.wait_for(scene_line("Start"), start=refused)
        press(board, "ok")
        board.wait_for(scene_line("Overview"), start=refused)
        lines = board.since(mark)
        self.assertFalse([line for line in lines if "[CRASH]" in line], lines[-20:])
        self.assertEqual(sum("Startup complete" in line for line in lines), 1)


class HeldAnimationWriteSystemTest(BoardTestCase):
    prefix = "orlume-vorn-held-"

    def test_a_write_over_the_logo_on_show_replaces_it_whole_or_is_refused(self):
        board = self.boot("--http-port", "0")
        mark = board.mark()
        self.pass_first_start()
        own_start(board, start=mark)
        port = board.listening_port("http")
        local = self.ext("apps_assets", "vorn", "animations", "start_logo_41x16.anim")
        with open(local, "rb") as f:
            old = f.read()
        # The start menu holds its logo open while it shows it. Another valid
        # logo, of other bytes and another length than the one shown.
        body = anim_file(41, 16, 3, 2)
        body = body[:28] + bytes(range(256)) * ((len(body) - 28) // 256) + bytes((len(body) - 28) % 256)
        self.assertNotEqual(len(body), len(old))
        head = (b"POST /api/storage/write?path=%s HTTP/1.1\r\nHost: d\r\nConnection: close\r\n"
                b"Content-Length: %d\r\n\r\n" % (START_LOGO.encode(), len(body)))
        reply = bh_exchange(port, head + body)
        read = bh_exchange(port, b"GET /api/storage/read?path=%s HTTP/1.1\r\nHost: d\r\n"
                           b"Connection: close\r\n\r\n" % START_LOGO.encode())
        self.assertTrue(read.startswith(b"HTTP/1.1 200"), read[:200])
        got = read.split(b"\r\n\r\n", 1)[1]
        with open(local, "rb") as f:
            on_disk = f.read()
        if reply.startswith(b"HTTP/1.1 200"):
            self.assertEqual((len(got), got), (len(body), body))
        else:
            self.assertTrue(reply.startswith(b"HTTP/1.1 500"), reply[:200])
            self.assertTrue(reply.endswith(b'{"error":"Failed to open file for writing"}\n'), reply[-200:])
            self.assertEqual((len(got), got), (len(old), old))
        self.assertEqual(on_disk, got)
        # The menu still takes keys.
        press(board, "ok")
        board.wait_for(scene_line("Overview"), start=mark)


def bh_exchange(port, raw, timeout=60):
    """Sends raw bytes to the board's HTTP port; everything until it closes."""
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(scaled(timeout))
        s.connect(("127.0.0.1", port))
        s.sendall(raw)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


if __name__ == "__main__":
    unittest.main()
