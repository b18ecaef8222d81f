#!/usr/bin/python3
"""A gallery of the device's screens: boots a fresh simulated board through
the launcher (as `make run` does), walks every application and scene that
the keys reach (the five mode switch positions, every menu row, the
settings and debug applications, the focus timer during work) and writes
a front and a back snapshot of each, with an index page.

    scripts/gallery.py [--build build] [--out gallery] [--board-dir DIR]
                       [--tour NAME ...]

Writes OUT/index.html, the pictures beside it and the board's output in
OUT/board.log. Each screen names the texts it must show whole (text that is
cut, wrapped or scrolled off is not found); the index marks the screens
where one was missing, and the script then exits 1. The walk is the one
tests/board/gallery/gallery_system_test.py checks, tour by tour.
"""
import argparse
import html
import os
import re
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from support import board_harness as bh
from support import screen_text

# Snapshot scales: the pictures of the index page at a size one can read.
FRONT_SCALE = 6
BACK_SCALE = 3
# The back display left of the status bar, whose clock and icons move.
BACK_CONTENT = 148


class Screen:
    """One screen of the walk: its file name, a title, the texts the front
    and the back display show whole, and the texts a known fault still
    cuts (shown in the index, not counted; see PENDING)."""

    def __init__(self, name, title, front=(), back=(), settle=None):
        self.name = name
        self.title = title
        self.front = list(front)
        self.back = list(back)
        # Seconds the picture is given after the step's log line before it
        # is taken (an animation on its way, a status the firmware shows a
        # moment later); a screen with texts waits for them instead unless
        # given one.
        self.settle = settle if settle is not None else 0.0 if self.front or self.back else 1.0


# Texts that the screen's own layout cuts on the 72x16 front display (a
# label that grows and wraps beside another, a clipped sub-label): the
# gallery shows them, the test does not count them.
PENDING = {
    "vorn_setup": {"front": ["Interval"]},
    "vorn_setup_timer": {"front": ["Mode"]},
    "settings_list_brightness": {"front": ["Brightness"]},
}


class Walker:
    """Keys, the switch and the board's log for the tours."""

    def __init__(self, board):
        self.board = board

    def command(self, line):
        reply = self.board.command(line)
        if not reply.startswith("ok"):
            raise AssertionError("%s: %s" % (line, reply))
        return reply

    def mark(self):
        return self.board.mark()

    def wait(self, pattern, start, timeout=60):
        return self.board.wait_for(pattern, start=start, timeout=timeout)

    def back_picture(self):
        rows = []
        for first in range(0, 80, 20):
            data = self.command("oled rows %d 20" % first)[3:].strip()
            rows += [data[r * 160:r * 160 + BACK_CONTENT] for r in range(20)]
        return rows

    def key(self, name, then=None, timeout=60, redraw=False):
        """A click of `name`; with `then`, waits for that log line after it,
        and with `redraw` also until the back display no longer shows what
        it showed before (a new application draws a moment after its start)."""
        before = self.back_picture() if redraw else None
        start = self.mark()
        self.board.click(name)
        if then is not None:
            start = self.wait(then, start, timeout)
        if redraw:
            bh.wait_until(lambda: self.back_picture() != before, "the back display did not change after %s" % name)
        if then is not None or redraw:
            # What the key opened takes the next key once it is drawn.
            self.steady()
        return start

    def hold(self, name, seconds):
        """`name` held down for `seconds` (a Long press)."""
        self.command("cop key %s press" % name)
        time.sleep(seconds)
        self.command("cop key %s release" % name)

    def steady(self):
        """The back display once it has stopped changing (a scene being
        drawn, a cursor on its way), or as it is after a few seconds when
        something on it keeps moving."""
        shown = self.back_picture()
        end = time.monotonic() + bh.probe(3)
        while time.monotonic() < end:
            time.sleep(0.15)
            now = self.back_picture()
            if now == shown:
                break
            shown = now
        return shown

    def turn(self, steps=1):
        """Encoder steps, one at a time, each once the back display shows it."""
        for _ in range(abs(steps)):
            before = self.steady()
            self.command("cop encoder %d" % (1 if steps > 0 else -1))
            bh.wait_until(lambda: self.back_picture() != before, "the back display did not follow the encoder")
        self.steady()

    def hold_clock(self, after_ms, line):
        """Arms a stop of the firmware's clock `after_ms` of its own time
        after it logs a line containing `line` ("A|B": B in a line after
        A's): a screen that shows for a bounded time then stays for its
        snapshots however slow the host. The stop is counted from the line,
        not from when it is read here. While the clock stands, the screen
        takes no keys that need a redraw: release it first."""
        self.command("fw clock hold %d %s" % (after_ms, line))

    def clock_held(self):
        """Waits until the armed stop has come."""
        bh.wait_until(lambda: self.command("fw clock").startswith("ok held"),
                      "the firmware's clock did not stop")

    def release_clock(self):
        self.command("fw clock release")

    def switch(self, position, started):
        """Moves the mode switch until the application starts (a report
        made before the desktop listens is lost)."""
        start = self.mark()
        end = bh.deadline()
        while time.monotonic() < end:
            self.command("cop switch %s" % position)
            try:
                return self.board.wait_for(started, start=start, try_s=5)
            except AssertionError:
                pass
        raise AssertionError("%s did not start" % position)


# Firmware milliseconds from the end of a scene's entry to the stop of its
# clock: a few refreshes of the displays to draw its last frame.
SHOWN_MS = 300


def started(name):
    return r"\[Loader\] Starting %s$" % re.escape(name)


# ---- The tours -------------------------------------------------------------
# Each is a generator over a Walker: it brings the board to a screen and
# yields it. The first begins on a fresh board; each of the others begins by
# moving the switch, so that each can also run on a board of its own.


def tour_first_start(g):
    g.wait(started("Power On"), 0)
    yield Screen("power_on", "First power-on (power_on)", settle=3.0)
    # Start ends the flow; the desktop then starts the focus timer.
    end = bh.deadline()
    while True:
        start = g.key("start")
        try:
            g.board.wait_for(r"\[Vorn\] Scene Start\b", start=start, try_s=5)
            break
        except AssertionError:
            if time.monotonic() > end:
                raise
    yield Screen("vorn_start", "Focus timer: start menu", back=["START", "SETUP"])


def tour_vorn(g):
    g.switch("apps", started("AppsMenu"))
    g.wait(r"\[Vorn\] Scene Start\b", g.switch("vorn", started("Vorn")))
    g.turn(1)
    g.key("ok", r"\[Vorn\] Scene Setup\b")
    yield Screen("vorn_setup", "Focus timer: setup", front=["Timer", "Interval"],
                 back=["SETUP", "TIMER", "Interval", "THEME"])
    g.key("ok", r"\[Vorn\] Scene SetupTimer\b")
    yield Screen("vorn_setup_timer", "Focus timer: timer setup", front=["Mode", "Interval"],
                 back=["TIMER", "Mode", "Interval", "Work", "20 m", "Rest", "5 m"])
    # Demo mode on (the last row), so that the intervals pass in seconds.
    g.turn(5)
    g.key("ok")
    g.turn(1)
    g.key("ok")
    yield Screen("vorn_setup_demo", "Focus timer: timer setup, demo mode on",
                 back=["Cycles", "Autostart", "Off", "Demo mode", "On"])
    g.key("back", r"\[Vorn\] Scene Setup\b")
    g.turn(1)
    g.key("ok", r"\[Vorn\] Scene SetupTheme\b")
    yield Screen("vorn_setup_theme", "Focus timer: theme", back=["THEME", "Not Implemented"])
    g.key("back", r"\[Vorn\] Scene Setup\b")
    g.key("back", r"\[Vorn\] Scene Start\b")
    # START in Interval mode: the overview (2.25 s of the firmware's time,
    # its entry taking 1.1 s of them), then work (some 25 s in demo mode).
    # The clock stops on each a moment after its entry has ended, for its
    # snapshots.
    g.hold_clock(SHOWN_MS, "[Vorn] Scene Overview|[TransitionOverlay] Ended")
    start = g.key("ok", r"\[Vorn\] Scene Overview\b")
    g.clock_held()
    yield Screen("vorn_overview", "Focus timer: overview of the plan", front=["20m", "5m"])
    g.hold_clock(SHOWN_MS, "[Vorn] Scene Timer|[TransitionOverlay] Ended")
    g.release_clock()
    g.wait(r"\[TransitionOverlay\] Ended", g.wait(r"\[Vorn\] Scene Timer\b", start))
    g.clock_held()
    yield Screen("vorn_timer_work", "Focus timer: work running", front=["LEFT"],
                 back=["ACTIVE", "LEFT"])
    g.release_clock()
    g.key("start", r"\[VornTimer\] Paused")
    yield Screen("vorn_timer_paused", "Focus timer: work paused", front=["PAUSED"])
    # Resumed, the work interval runs out: its progress (4 s), then the
    # wait for the rest.
    g.hold_clock(SHOWN_MS, "[Vorn] Scene Progress|[TransitionOverlay] Ended")
    start = g.key("start", r"\[VornTimer\] Resumed")
    g.wait(r"\[Vorn\] Scene Progress\b", start, timeout=120)
    g.clock_held()
    yield Screen("vorn_progress", "Focus timer: work interval done", front=["DONE", "1/3"])
    g.release_clock()
    start = g.wait(r"\[Vorn\] Scene Next\b", start)
    g.wait(r"\[TransitionOverlay\] Ended", start)
    yield Screen("vorn_next", "Focus timer: waiting for the rest", settle=1.0)
    g.key("back", r"\[Vorn\] Scene Start\b")


def tour_custom(g):
    g.wait(r"\[Custom\] Scene Start\b", g.switch("custom", started("Custom")))
    yield Screen("custom_start", "Custom mode: start menu", back=["START", "SETUP"])
    g.turn(1)
    g.key("ok", r"\[Custom\] Scene Setup\b")
    yield Screen("custom_setup", "Custom mode: setup", front=["Theme"], back=["SETUP", "THEME"])
    # Back on the start menu, which begins again on its first row.
    g.key("back", r"\[Custom\] Scene Start\b")
    start = g.key("ok", r"\[Custom\] Scene Timer\b")
    g.wait(r"\[TransitionOverlay\] Ended", start)
    yield Screen("custom_timer", "Custom mode: work indicator", back=["ACTIVE"])
    g.key("back", r"\[Custom\] Scene Start\b")


def tour_off(g):
    g.switch("off", started("Software Power Off"))
    yield Screen("soft_off", "Mode switch Off (soft_off)", settle=3.0)


def tour_apps(g):
    g.wait(r"\[AppsMenu\] Taking input", g.switch("apps", started("AppsMenu")))
    yield Screen("apps_title", "Applications menu: title", front=["APPS"], back=["APPS"])
    g.key("ok", r"\[AppsMenu\] List shown")
    yield Screen("apps_list", "Applications menu: list", front=["Clock"], back=["APPS", "CLOCK"])
    g.key("ok", started("Clock"))
    yield Screen("clock", "Clock", front=["01-01-2025"], back=["01-01-2025"])


def tour_charging(g):
    """The status bar on battery and on a USB cable (the charger's input):
    the cable is the board's, not a key."""
    g.wait(r"\[AppsMenu\] Taking input", g.switch("apps", started("AppsMenu")))
    yield Screen("status_bar_battery", "Status bar on battery", back=["APPS", "70"])
    start = g.mark()
    g.command("usb plug")
    g.wait(r"\[Power\] USB PD Mode", start)
    yield Screen("status_bar_charging", "Status bar charging from USB", back=["APPS", "70"], settle=2.0)
    g.command("usb unplug")


# Settings rows in table order: front title, application name, log tag,
# file name, and the texts of the application's first screen.
SETTINGS_ROWS = [
    ("Bluetooth", "Ble settings", "BleSettings", "settings_bluetooth",
     ["Enable"], ["Bluetooth", "Enable", "Disable", "Forget pairing"]),
    ("Brightness", "Brightness settings", "BrightnessSettings", "settings_brightness",
     ["Mode"], ["BRIGHTNESS", "Mode", "Auto"]),
    ("Sound", "Sound settings", "SoundSettings", "settings_sound", ["100%"], ["SOUND", "100%"]),
    ("Debug apps", "Debug app list", "DebugAppList", "settings_debug_apps",
     ["About"], ["DEBUG APPS", "ABOUT", "POWER", "ANIMATIONPLAYER", "LOTTIE PLAYER"]),
    ("FW update", "Firmware update", "FwUpdate", "settings_fw_update", [],
     ["FW UPDATE", "No WiFi connection", "Current version: 0.0.0"]),
    ("Smart home", "Matter settings", "MatterSettings", "settings_smart_home",
     [], ["SMART HOME", "Connect Orlume", "to Wi-Fi via PC", "or VORN App"]),
]

# The sub-labels the settings menu shows beside a row's title.
MENU_EXTRAS = {"Brightness": ["Auto"], "Sound": ["100%"]}

# Debug rows in table order: row name, log tag once it takes keys (None:
# only its start is logged), file name. The BLE test restarts the device
# and is left out.
DEBUG_ROWS = [
    ("About", "About", "debug_about"), ("Power", "PowerTest", "debug_power"),
    ("AnimationPlayer", "AnimationPlayer", "debug_animation_player"),
    ("Lottie Player", "LottiePlayer", "debug_lottie_player"), ("HTTPS Test", None, "debug_https_test"),
    ("Sound", "Sound", "debug_sound"), ("Input Test", "InputTest", "debug_input_test"),
    ("Gui Test", "GuiTest", "debug_gui_test"), ("LightSensorTest", "LightSensorTest", "debug_light_sensor"),
    ("FrontDisplayTest", "FrontDisplayTest", "debug_front_display"),
    ("BackDisplayTest", "BackDisplayTest", "debug_back_display"),
    ("StorageBenchmark", None, "debug_storage_benchmark"), ("Ble PER Test", None, None),
    ("WiFi PER Test", "WifiPerTest", "debug_wifi_per_test"),
    ("WiFi Adaptive Test", "WifiAdaptiveTest", "debug_wifi_adaptive_test"),
    ("MqttTest", "MqttTest", "debug_mqtt_test"), ("Dummy", "Dummy", "debug_dummy"),
]
# These run their job and end, showing nothing of their own.
NO_SCREEN = ("HTTPS Test", "StorageBenchmark")
# What each debug application's first screen shows whole: front, back.
DEBUG_TEXTS = {
    "debug_about": ([], ["Firmware version:", "Git branch:", "Git commit:"]),
    "debug_power": (["Off"], ["Off", "Reboot", "Info"]),
    "debug_animation_player": ([], ["Running animation"]),
    "debug_lottie_player": ([], ["Playing animation:"]),
    "debug_sound": ([], ["START", "beep_440", "BACK", "beep_330", "OK", "beep_660", "Hold 'Back' to exit"]),
    "debug_input_test": ([], ["Input Test", "OK: 0", "Start: 0", "Encoder: 0", "Switch: --",
                              "Hold 'Back' to exit"]),
    "debug_light_sensor": ([], ["600nm: 0", "840nm: 0", "Lux instant: 0.00", "Lux mean: 0.00",
                                "Light level: 0"]),
    "debug_front_display": ([], ["Encoder - change color", "Pattern: Chess", "Color: Red"]),
    "debug_back_display": (["Color: 100%", "Pattern: Fill"], []),
    "debug_wifi_per_test": ([], ["WifiPerTest", "Mode Work", "burst", "Channel", "2412", "Max Power"]),
    "debug_wifi_adaptive_test": ([], ["Please connect to AP", "and restart the app"]),
    "debug_mqtt_test": ([], ["Not connected"]),
    "debug_dummy": (["Hello There"], ["Hello There"]),
}


def settings_list(g):
    """From any position to the settings menu's list, first row selected."""
    g.switch("apps", started("AppsMenu"))
    start = g.switch("settings", started("Settings menu"))
    g.wait(r"\[SettingsMenu\] Taking input", start)
    g.key("ok", r"\[SettingsMenu\] Row \d+ selected")


def tour_settings(g):
    start = g.switch("settings", started("Settings menu"))
    g.wait(r"\[SettingsMenu\] Taking input", start)
    yield Screen("settings_title", "Settings menu: title", front=["SETTINGS"], back=["SETTINGS"])
    g.key("ok", r"\[SettingsMenu\] Row 0 selected")
    yield Screen("settings_list", "Settings menu: list", front=["Bluetooth"],
                 back=["SETTINGS", "Bluetooth", "BRIGHTNESS", "SOUND", "DEBUG APPS"])
    for index, (title, name, tag, shot, front, back) in enumerate(SETTINGS_ROWS):
        if index:
            g.turn(1)
            # The front menu's row: its label and sub-label.
            yield Screen("settings_list_%s" % shot.split("_", 1)[1], "Settings menu: %s selected" % title,
                         front=[title] + MENU_EXTRAS.get(title, []))
        start = g.key("ok", started(name), redraw=True)
        g.wait(r"\[%s\] (Taking input|Ready)" % tag, start)
        yield Screen(shot, "Settings: " + name, front=front, back=back)
        # Back: the menu again with the row selected.
        g.key("back", r"\[SettingsMenu\] Row %d selected" % index)


def tour_debug(g):
    for index, (row, tag, shot) in enumerate(DEBUG_ROWS):
        if shot is None:
            continue
        settings_list(g)
        g.turn(3)
        start = g.key("ok", started("Debug app list"))
        g.wait(r"\[DebugAppList\] Ready", start)
        g.turn(index)
        start = g.key("ok", started(row), redraw=True)
        if tag is not None:
            g.wait(r"\[%s\] Ready" % re.escape(tag), start)
        front, back = DEBUG_TEXTS.get(shot, ([], []))
        title = "Debug: " + row + ("" if row not in NO_SCREEN else " (no screen of its own)")
        yield Screen(shot, title, front=front, back=back, settle=1.5)
        if row == "Input Test":
            # It counts the switch instead of following it: a long Back ends it.
            start = g.mark()
            g.hold("back", 1.5)
            g.wait(r"\[Loader\] App returned", start)


TOURS = [("first_start", tour_first_start), ("vorn", tour_vorn), ("custom", tour_custom),
         ("off", tour_off), ("apps", tour_apps), ("charging", tour_charging), ("settings", tour_settings),
         ("debug", tour_debug)]


# ---- Snapshots ---------------------------------------------------------------


def pending(screen, side):
    return PENDING.get(screen.name, {}).get(side, [])


def snapshot(board, folder, screen):
    """Writes the screen's two pictures; their paths."""
    paths = {}
    for side, command, scale in (("front", "front", FRONT_SCALE), ("back", "oled", BACK_SCALE)):
        path = os.path.join(folder, "%s_%s.png" % (screen.name, side))
        reply = board.command("%s png %s %d" % (command, path, scale))
        if not reply.startswith("ok written"):
            raise AssertionError(reply)
        paths[side] = (path, scale)
    return paths


def look(board, folder, screen, timeout):
    """Snapshots of the screen once its texts are all shown, or when
    `timeout` has run out; the texts still missing by side, pending ones
    left out."""
    end = time.monotonic() + timeout
    time.sleep(screen.settle)
    while True:
        paths = snapshot(board, folder, screen)
        missing = {}
        for side in ("front", "back"):
            texts = [t for t in getattr(screen, side) if t not in pending(screen, side)]
            if texts:
                path, scale = paths[side]
                gone = screen_text.Screen.from_png(path, scale).missing(texts)
                if gone:
                    missing[side] = gone
        if not missing or time.monotonic() > end:
            return paths, missing
        time.sleep(0.2)


def write_index(folder, shots):
    rows = []
    for tour, screen, missing in shots:
        checks = []
        for side in ("front", "back"):
            for text in getattr(screen, side):
                state = "missing" if text in missing.get(side, []) else \
                    "pending" if text in pending(screen, side) else "shown"
                checks.append('<li class="%s">%s: %s (%s)</li>' % (state, side, html.escape(repr(text)), state))
        rows.append('<tr class="%s"><td><b>%s</b><br><code>%s</code> (%s)<ul>%s</ul></td>'
                    '<td><img src="%s_front.png"></td><td><img src="%s_back.png"></td></tr>'
                    % ("bad" if missing else "good", html.escape(screen.title), screen.name, tour,
                       "".join(checks), screen.name, screen.name))
    page = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Orlume screens</title>
<style>body{font-family:sans-serif;background:#222;color:#ddd} td{padding:6px;vertical-align:top}
tr.bad td:first-child{background:#622} li.missing{color:#f88} li.pending{color:#fc6} li.shown{color:#8c8}
img{border:1px solid #555;image-rendering:pixelated}</style></head>
<body><h1>Orlume screens on a fresh board</h1>
<p>%d screens; front display (72x16) at %dx, back display (160x80) at %dx.</p>
<table>%s</table></body></html>
""" % (len(shots), FRONT_SCALE, BACK_SCALE, "\n".join(rows))
    with open(os.path.join(folder, "index.html"), "w", encoding="utf-8") as f:
        f.write(page)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default="gallery")
    parser.add_argument("--board-dir", help="board folder to use (a fresh temporary one by default)")
    parser.add_argument("--tour", action="append", choices=[name for name, _ in TOURS],
                        help="walk only these tours (after the first start)")
    parser.add_argument("--wait", type=float, default=20, help="seconds a screen may take to show its texts")
    args = parser.parse_args()
    launcher = os.path.join(args.build, "host", "sim", "board", "orlume_board")
    firmware = os.path.join(args.build, "targets", "tarvo", "src", "orlume_firmware")
    for program in (launcher, firmware):
        if not os.access(program, os.X_OK):
            sys.exit("gallery: %s is not built (make build-run)" % program)
    os.makedirs(args.out, exist_ok=True)
    board_dir = args.board_dir or tempfile.mkdtemp(prefix="orlume-gallery-")
    board = bh.Board(board_dir, "--fresh", launcher=launcher, firmware=firmware)
    shots, failed = [], []
    try:
        g = Walker(board)
        for name, tour in TOURS:
            if args.tour and name not in args.tour and name != "first_start":
                continue
            try:
                for screen in tour(g):
                    _, missing = look(board, args.out, screen, args.wait)
                    shots.append((name, screen, missing))
                    print("%-28s %s" % (screen.name, "missing %r" % missing if missing else "ok"), flush=True)
                    write_index(args.out, shots)
            except AssertionError as e:
                # The next tour begins with the switch: it may still get on.
                lines = str(e).splitlines()
                failed.append(name)
                print("tour %s stopped: %s" % (name, "\n  ".join(lines[:1] + lines[-8:])), flush=True)
    finally:
        board.stop()
        with open(os.path.join(args.out, "board.log"), "w", encoding="utf-8") as f:
            f.write("\n".join(board.lines) + "\n")
        if not args.board_dir:
            shutil.rmtree(board_dir, ignore_errors=True)
    write_index(args.out, shots)
    bad = [s.name for _, s, missing in shots if missing]
    print("%d screens in %s; %s" % (len(shots), os.path.join(args.out, "index.html"),
                                     "texts missing on: " + ", ".join(bad) if bad else "every text shown"))
    if failed:
        print("tours that stopped: " + ", ".join(failed))
    return 1 if bad or failed else 0


if __name__ == "__main__":
    sys.exit(main())
