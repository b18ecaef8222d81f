"""The debug and test applications on the simulated board: each started
through `loader open` and through the debug application list with keys,
one observable effect of each checked, and each left the way it is meant
to be left, with the heap back where it was for those that end without a
reboot."""
import os
import re
import sys
import time
import unittest

from support import board_harness as bh
from support import status_bar

# How long a key is held: short enough for a short press, long enough
# for the input service to count a long one.
LONG_HOLD_S = 1.5
# Generous limit for an effect of one step; only a broken build reaches it.
EFFECT_S = 60
# Bytes a debug application may leave behind in caches shared with later
# applications (fonts, images); an application object alone is larger.
HEAP_SLACK = 512
# A service may hold a worker's stack or a short-lived buffer just when the
# loader logs the heap. What an application kept never comes back, so a low
# reading is taken again this many times, each when nothing else runs.
HEAP_REREADS = 3
EXT = os.path.join("emmc", "vol1")
# The prompt as it follows a command's output.
PROMPT_AFTER = b"\n" + bh.PROMPT

# Log tags of the applications that take keys, by row name; each logs
# "Ready" once it takes them.
TAGS = {"About": "About", "Power": "PowerTest", "AnimationPlayer": "AnimationPlayer",
        "Lottie Player": "LottiePlayer", "Sound": "Sound", "Input Test": "InputTest",
        "Gui Test": "GuiTest", "LightSensorTest": "LightSensorTest",
        "FrontDisplayTest": "FrontDisplayTest", "BackDisplayTest": "BackDisplayTest",
        "Ble PER Test": "BlePerTest", "WiFi PER Test": "WifiPerTest",
        "WiFi Adaptive Test": "WifiAdaptiveTest", "MqttTest": "MqttTest", "Dummy": "Dummy"}

# Rows of the debug table, in table order.
DEBUG_ROWS = [("About", "about"), ("Power", "power_test"), ("AnimationPlayer", "animation_player"),
              ("Lottie Player", "lottie_player"), ("HTTPS Test", "https_test"), ("Sound", "sound"),
              ("Input Test", "input_test"), ("Gui Test", "gui_test"), ("LightSensorTest", "light_sensor_test"),
              ("FrontDisplayTest", "front_display_test"), ("BackDisplayTest", "back_display_test"),
              ("StorageBenchmark", "storage_benchmark"), ("Ble PER Test", "ble_per_test"),
              ("WiFi PER Test", "wifi_per_test"), ("WiFi Adaptive Test", "wifi_adaptive_test"),
              ("MqttTest", "mqtt_test"), ("Dummy", "dummy")]


class DebugAppsSystemTest(bh.BoardTestCase):
    prefix = "orlume-debug-"

    def key(self, name, hold_s=None):
        """A short press (a click, which stays short however busy the
        machine), or the key held for hold_s, long enough for a Long."""
        if hold_s is None:
            self.board.click(name)
            return
        self.assertEqual(self.board.command("cop key %s press" % name), "ok")
        time.sleep(hold_s)
        self.assertEqual(self.board.command("cop key %s release" % name), "ok")

    def encoder(self, steps):
        self.assertEqual(self.board.command("cop encoder %d" % steps), "ok")

    def ready(self, tag, start):
        """Waits until the application logged under tag takes keys."""
        self.board.wait_for(r"\[%s\] Ready$" % re.escape(tag), start, timeout=EFFECT_S)

    def wait_changed(self, read, before, what):
        """read()'s value once it differs from before."""
        deadline = bh.deadline(EFFECT_S)
        while True:
            now = read()
            if now != before:
                return now
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def wait_count(self, pattern, start, count):
        """Waits for the count-th line from start on matching pattern."""
        index = start
        for _ in range(count):
            index = self.board.wait_for(pattern, index, timeout=EFFECT_S) + 1
        return index - 1

    def up(self):
        self.board = self.start()
        self.pass_first_start()
        self.desktop_back(0)
        # Every baseline is taken once the Wi-Fi service has started: the
        # status bar builds its icons (about 5 kB) once the service exists,
        # the service its interface and settings once the co-processor
        # answers, and on a busy machine both come after the first application.
        self.board.wait_for(r"\[WifiSrv\] No SSID specified$", 0, timeout=EFFECT_S)
        status_bar.wait_icon(self.board, "wifi_disconnected_8x8.bin", EFFECT_S)
        self.board.wait_cli()
        self.shell = self.session()
        return self.board

    def free_heap_after(self, start):
        index = self.board.wait_for(r"Application stopped\. Free heap: \d+", start)
        return int(re.search(r"Free heap: (\d+)", self.board.lines[index]).group(1))

    def shell_command(self, line):
        """Sends one command line and waits for the prompt after it: the
        command has returned and freed what it held."""
        self.shell.send(line.encode() + b"\r")
        self.shell.wait_for(PROMPT_AFTER)

    def open(self, app, args=""):
        """Starts app from the command line. Returns where its start was
        logged and, as the baseline, the free heap once the application
        before it had ended."""
        mark = self.board.mark()
        self.shell_command(("loader open %s %s" % (app, args)).strip())
        start = self.board.wait_for(r"\[Loader\] Starting ", mark)
        return start, self.free_heap_after(mark)

    def kill(self):
        self.shell_command("loader kill")

    def expect_start(self, name, start):
        begun = self.board.wait_for(r"\[Loader\] Starting %s$" % re.escape(name), start)
        if name in TAGS:
            self.ready(TAGS[name], begun)
        return begun

    def desktop_back(self, returned):
        """Waits until the desktop's default application is up again and
        shows its first scene: stopping it any earlier, before it takes
        signals, makes the desktop halt the device."""
        begun = self.board.wait_for(r"\[Loader\] Starting Vorn$", returned)
        self.board.wait_for(r"\[Vorn\] Scene Start\b", begun)

    def expect_ended(self, start, baseline):
        returned = self.board.wait_for(r"\[Loader\] App returned: 0", start)
        heap = self.free_heap_after(returned)
        # The desktop follows with the position's default; the next start
        # waits for it so that it is not replaced by it.
        self.desktop_back(returned)
        self.assert_heap_back(heap, baseline, start)

    def heap_at_rest(self):
        """Opens About and leaves it. Returns the heap logged once the
        desktop before it had stopped, with no application running: the
        state every baseline is taken in."""
        start, heap = self.open("about")
        begun = self.expect_start("About", start)
        self.wait_back(lambda n: n > 50)
        self.key("back")
        returned = self.board.wait_for(r"\[Loader\] App returned: 0", begun)
        self.desktop_back(returned)
        return heap

    def assert_heap_back(self, heap, baseline, start):
        readings = [heap]
        while readings[-1] < baseline - HEAP_SLACK and len(readings) <= HEAP_REREADS:
            readings.append(self.heap_at_rest())
        if len(readings) > 1:
            print("heap read again: baseline %d, readings %s" % (baseline, readings),
                  file=sys.stderr)
        self.assertGreaterEqual(readings[-1], baseline - HEAP_SLACK,
                                "baseline %d, readings %s\n%s" %
                                (baseline, readings, "\n".join(self.board.since(start))))

    def expect_killed(self, start, baseline):
        """After the loader's stop: the command's own thread still holds
        memory when the loader logs the free heap, so the heap is compared
        at the next start from the command line, as the baseline was."""
        returned = self.board.wait_for(r"\[Loader\] App returned: 0", start)
        self.desktop_back(returned)
        again, heap = self.open("about")
        self.expect_start("About", again)
        self.check_about(again, heap)
        self.assert_heap_back(heap, baseline, start)

    def back_rows(self):
        rows = []
        for first in range(0, 80, 20):
            reply = self.board.command("oled rows %d 20" % first)
            self.assertTrue(reply.startswith("ok "), reply)
            data = reply[3:].strip()
            rows += [data[r * 160:(r + 1) * 160] for r in range(20)]
        return rows

    def list_rows(self):
        """The back display left of the status bar."""
        return [row[:148] for row in self.back_rows()]

    def lit_back(self, first=0, end=148):
        return sum(1 for row in self.back_rows() for c in row[first:end] if c != "0")

    def wait_back(self, predicate, timeout=EFFECT_S, first=0, end=148):
        deadline = bh.deadline(timeout)
        while True:
            lit = self.lit_back(first, end)
            if predicate(lit) or time.monotonic() > deadline:
                self.assertTrue(predicate(lit), lit)
                return lit
            time.sleep(0.1)

    def front_pixels(self, row):
        """(red, green, blue) drive levels of one LED row."""
        reply = self.board.command("front rows %d 1" % row)
        self.assertTrue(reply.startswith("ok lit="), reply)
        data = reply.split()[2]
        return [tuple(int(data[i + k * 4:i + k * 4 + 4], 16) for k in range(3))
                for i in range(0, 72 * 12, 12)]

    def wait_front(self, predicate, timeout=EFFECT_S):
        deadline = bh.deadline(timeout)
        while True:
            pixels = self.front_pixels(0)
            if predicate(pixels) or time.monotonic() > deadline:
                self.assertTrue(predicate(pixels), pixels[:8])
                return pixels
            time.sleep(0.1)

    # One observable effect per application, then the way out.

    def check_about(self, start, baseline):
        self.wait_back(lambda n: n > 50)
        self.key("back")
        self.expect_ended(start, baseline)

    def check_power(self, start, baseline):
        self.wait_back(lambda n: n > 20)
        # Off, Reboot, Info: two steps down to Info, each once the cursor moved.
        for _ in range(2):
            shown = self.list_rows()
            self.encoder(1)
            self.wait_changed(self.list_rows, shown, "the menu's cursor did not move")
        on_info = self.list_rows()
        self.key("ok")
        self.wait_changed(self.list_rows, on_info, "Info did not open")
        # Ok on the Info screen: the white canvas.
        self.key("ok")
        self.wait_front(lambda p: all(px[0] > 0 and px[1] > 0 and px[2] > 0 for px in p))
        # Back to Info (the canvas gone), to the menu, and out.
        self.key("back")
        self.wait_front(lambda p: not all(px[0] > 0 and px[1] > 0 and px[2] > 0 for px in p))
        info = self.list_rows()
        self.key("back")
        self.wait_changed(self.list_rows, info, "the menu did not come back")
        self.key("back")
        self.expect_ended(start, baseline)

    def check_animation_player(self, start, baseline):
        self.wait_front(lambda p: any(px[0] > 0 for px in p))
        self.key("back")
        self.expect_ended(start, baseline)
        self.assertNotIn("Failed to load animation", "\n".join(self.board.since(start)))

    def check_lottie_player(self, start, baseline):
        # The label says whether the file loaded; a file that did not load
        # refuses the slot.
        self.wait_back(lambda n: n > 20)
        # The default file moves: the lit columns of the frames shown
        # change (a still picture lists one extent only).
        self.assertEqual(self.board.command("front trace clear"), "ok cleared")
        bh.wait_until(lambda: len(set(self.board.command("front trace").split()[2:]) - {"none"}) >= 2,
                      "the Lottie player's animation never moved", timeout=EFFECT_S)
        self.encoder(1)
        self.board.wait_for(r"\[LottiePlayer\] (Offset 0\.2|Failed to override slot)", start,
                            timeout=EFFECT_S)
        self.key("back")
        self.expect_ended(start, baseline)
        self.assertNotIn("Failed to override slot", "\n".join(self.board.since(start)))

    def check_sound(self, start, baseline):
        self.wait_back(lambda n: n > 20)
        played = r"\[Sound\] Play "
        self.key("start")
        self.wait_count(played, start, 1)
        # A short Back plays its sound; only a held Back leaves.
        self.key("back")
        self.wait_count(played, start, 2)
        self.assertNotIn("App returned", "\n".join(self.board.since(start)))
        self.key("back", LONG_HOLD_S)
        self.expect_ended(start, baseline)
        self.assertNotIn("Cannot play", "\n".join(self.board.since(start)))

    def check_input_test(self, start, baseline):
        self.wait_back(lambda n: n > 20)
        rows = self.list_rows()
        for _ in range(3):
            self.key("ok")
            rows = self.wait_changed(self.list_rows, rows, "Ok was not counted")
        # Pinned: the switch is counted, not followed.
        self.assertEqual(self.board.command("cop switch apps"), "ok")
        rows = self.wait_changed(self.list_rows, rows, "the switch was not counted")
        # Back where it was, while still pinned.
        self.assertEqual(self.board.command("cop switch vorn"), "ok")
        rows = self.wait_changed(self.list_rows, rows, "the switch back was not counted")
        self.assertNotRegex("\n".join(self.board.since(start)), r"Starting (?!Input Test)")
        # A short Back clears the counts and stays.
        self.key("back")
        self.wait_changed(self.list_rows, rows, "Back did not clear the counts")
        self.assertNotIn("App returned", "\n".join(self.board.since(start)))
        self.key("back", LONG_HOLD_S)
        self.expect_ended(start, baseline)

    def front_lit(self):
        """Whether any LED of the front display is driven."""
        for first in range(0, 16, 4):
            reply = self.board.command("front rows %d 4" % first)
            self.assertTrue(reply.startswith("ok lit="), reply)
            if any(c not in "0 \n" for c in "".join(reply.split()[2:])):
                return True
        return False

    def front_rows(self):
        """The front display's drive levels, row by row."""
        rows = []
        for first in range(0, 16, 4):
            reply = self.board.command("front rows %d 4" % first)
            self.assertTrue(reply.startswith("ok lit="), reply)
            rows += reply.split()[2:]
        return rows

    def check_gui_test(self, start, baseline):
        deadline = bh.deadline(EFFECT_S)
        while not self.front_lit():
            self.assertLess(time.monotonic(), deadline, "the front display stays dark")
            time.sleep(0.1)
        # Onto a row, into its editor, one step: the change is logged.
        shown = self.front_rows()
        self.encoder(1)
        shown = self.wait_changed(self.front_rows, shown, "the cursor did not move")
        self.key("ok")
        self.wait_changed(self.front_rows, shown, "the editor did not open")
        self.encoder(1)
        self.board.wait_for(r"\[GuiTest\] \w[\w ]* set: ", start, timeout=EFFECT_S)
        # Back closes the editor, then leaves.
        shown = self.front_rows()
        self.key("back")
        self.wait_changed(self.front_rows, shown, "the editor did not close")
        self.key("back")
        self.expect_ended(start, baseline)

    def check_light_sensor_test(self, start, baseline):
        self.wait_back(lambda n: n > 50)
        self.key("back")
        self.expect_ended(start, baseline)

    def check_front_display_test(self, start, baseline):
        # Chess in red: the first 4x4 square lit, the next one dark.
        self.wait_front(lambda p: p[0][0] > 0 and p[0][1] == 0 and p[0][2] == 0 and p[4] == (0, 0, 0))
        # Up on Red goes to White.
        self.encoder(1)
        self.wait_front(lambda p: min(p[0]) > 0 and p[4] == (0, 0, 0))
        self.key("back")
        self.expect_ended(start, baseline)

    def check_back_display_test(self, start, baseline):
        # "Fill" at level 15 covers the status bar's column too.
        self.wait_back(lambda n: n == 160 * 80, first=0, end=160)
        self.assertTrue(all(set(row) == {"f"} for row in self.back_rows()))
        self.key("back")
        self.expect_ended(start, baseline)

    def check_storage_benchmark(self, start, baseline):
        self.board.wait_for(r"\[StorageBenchmark\] Read 131072 bytes took", start, timeout=120)
        self.expect_ended(start, baseline)
        path = os.path.join(self.dir, EXT, "benchmark.bin")
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 10 * 256 * 512)
        self.assertEqual(data[:512], bytes(i % 256 for i in range(512)))

    def check_ble_per_test(self, start, baseline):
        self.run_per_test(start, "tx", "ble_per_test", "BlePerTest")
        # Leaving restarts the device.
        self.key("back")
        self.board.wait_for(r"\[Loader\] Starting Power On", start, timeout=90)
        self.board.wait_for(r"\[Loader\] Starting Vorn$", start, timeout=90)

    def check_wifi_per_test(self, start, baseline):
        self.run_per_test(start, "tx_start", "wifi_rf_test", "WifiPerTest")
        self.key("back")
        self.expect_ended(start, baseline)

    def run_per_test(self, start, last_line, app_line, tag):
        self.wait_back(lambda n: n > 50)
        self.key("start", LONG_HOLD_S)
        # The co-processor's test application runs the last line sent.
        fields = self.board.wait_fields(
            "cop shell", lambda f: f.get("last") == last_line.encode().hex(), timeout=EFFECT_S)
        self.assertEqual(fields["connected"], "1")
        # The co-processor's log comes on the debug port, after its answer may.
        self.board.wait_for(re.escape("shell: %r" % app_line), start)
        # Back stops the test only.
        mark = self.board.mark()
        self.key("back")
        self.board.wait_for(r"\[%s\] Stop test$" % tag, mark, timeout=EFFECT_S)
        self.assertNotIn("App returned", "\n".join(self.board.since(start)))

    # The network tests against their peers: tests/applications/debug/network.
    def check_https_test(self, start, baseline):
        # The build's page is out of the board's reach: the test ends on the error.
        self.board.wait_for(r"\[HttpsTest\] Error occurred: ", start, timeout=120)
        self.expect_ended(start, baseline)

    def check_wifi_adaptive_test(self, start, baseline):
        self.wait_back(lambda n: n > 20)
        self.key("back")
        self.expect_ended(start, baseline)
        self.assertNotIn("Worker started", "\n".join(self.board.since(start)))

    def check_mqtt_test(self, start, baseline):
        self.board.wait_for(r"\[MqttTest\] Status: Not connected$", start)
        self.key("back")
        self.expect_ended(start, baseline)

    def check_dummy(self, start, baseline):
        self.wait_back(lambda n: n > 10)
        self.key("back")
        self.expect_ended(start, baseline)

    CHECKS = {
        "About": check_about, "Power": check_power, "AnimationPlayer": check_animation_player,
        "Lottie Player": check_lottie_player, "Sound": check_sound, "Input Test": check_input_test,
        "Gui Test": check_gui_test, "LightSensorTest": check_light_sensor_test,
        "FrontDisplayTest": check_front_display_test, "BackDisplayTest": check_back_display_test,
        "StorageBenchmark": check_storage_benchmark, "Ble PER Test": check_ble_per_test,
        "WiFi PER Test": check_wifi_per_test, "HTTPS Test": check_https_test,
        "WiFi Adaptive Test": check_wifi_adaptive_test, "MqttTest": check_mqtt_test,
        "Dummy": check_dummy,
    }

    def test_each_debug_app_through_loader_open(self):
        self.up()
        # The BLE test restarts the device: it comes last.
        rows = [row for row in DEBUG_ROWS if row[1] != "ble_per_test"]
        for name, appid in rows + [("Ble PER Test", "ble_per_test")]:
            with self.subTest(app=name):
                start, baseline = self.open(appid)
                # From its own start on: the desktop's may come first.
                start = self.expect_start(name, start)
                self.CHECKS[name](self, start, baseline)

    def test_a_click_whose_release_comes_late_is_still_a_short_press(self):
        """A click's two reports are two link frames; on a loaded host the
        release can come after the firmware's long press time. Here the
        link holds the release back 600 ms: the firmware still publishes a
        Short, and About ends on it."""
        self.up()
        keys = self.session()
        keys.send(b"input dump\r")
        keys.wait_for(b"Press CTRL+C to stop")
        start, baseline = self.open("about")
        start = self.expect_start("About", start)
        self.wait_back(lambda n: n > 50)
        # The next two frames: the press leaves at once, the release later.
        for delay_ms in (0, 600):
            self.assertEqual(self.board.command("cop fault delay %d" % delay_ms), "ok")
        self.key("back")
        events = keys.wait_for(b"key: InputKeyBack type: InputTypeRelease")
        self.assertIn(b"key: InputKeyBack type: InputTypeShort", events)
        self.assertNotIn(b"InputTypeLong", events)
        self.expect_ended(start, baseline)

    def test_each_debug_app_through_the_debug_list(self):
        self.up()
        for index, (name, appid) in enumerate(DEBUG_ROWS):
            if appid == "ble_per_test":
                continue
            with self.subTest(app=name):
                start, _ = self.open("debug_app_list")
                self.expect_start("Debug app list", start)
                self.ready("DebugAppList", start)
                self.wait_back(lambda n: n > 50)
                for _ in range(index):
                    # One step at a time, each once the cursor has moved.
                    shown = self.list_rows()
                    self.encoder(1)
                    self.wait_changed(self.list_rows, shown, "the cursor did not move")
                mark = self.board.mark()
                self.key("ok")
                begun = self.expect_start(name, mark)
                self.CHECKS[name](self, begun, self.free_heap_after(mark))

    def test_storage_benchmark_ends_on_the_loaders_stop(self):
        self.up()
        start, baseline = self.open("storage_benchmark")
        self.board.wait_for(r"\[StorageBenchmark\] SD card is alive", start)
        self.kill()
        self.expect_killed(start, baseline)
        self.assertNotIn("No signal handler", "\n".join(self.board.since(start)))

    def test_per_tests_end_their_driver_on_the_loaders_stop(self):
        self.up()
        for name, last_line, tag in (("wifi_per_test", "tx_start", "WifiPerTest"),
                                     ("ble_per_test", "tx", "BlePerTest")):
            with self.subTest(app=name):
                start, baseline = self.open(name)
                self.ready(tag, start)
                self.wait_back(lambda n: n > 50)
                self.key("start", LONG_HOLD_S)
                self.board.wait_fields("cop shell", lambda f: f.get("last") == last_line.encode().hex(),
                                       timeout=EFFECT_S)
                mark = self.board.mark()
                if name == "ble_per_test":
                    # The device restarts: the session ends with it.
                    self.shell.send(b"loader kill\r")
                else:
                    self.kill()
                # The tunnel is given back: the shell closes.
                self.board.wait_fields("cop shell", lambda f: f["connected"] == "0", timeout=EFFECT_S)
                if name == "ble_per_test":
                    self.board.wait_for(r"\[Loader\] Starting Power On", mark, timeout=90)
                else:
                    self.expect_killed(start, baseline)

    def test_per_test_without_an_answer_fails_and_gives_the_shell_back(self):
        self.up()
        self.assertEqual(self.board.command("cop shell mute on"), "ok")
        start, baseline = self.open("wifi_per_test")
        self.ready("WifiPerTest", start)
        self.wait_back(lambda n: n > 50)
        self.key("start", LONG_HOLD_S)
        # Logged once the application has given up and takes Start again.
        self.board.wait_for(r"\[WifiPerTest\] Start test failed", start, timeout=EFFECT_S)
        self.board.wait_fields("cop shell", lambda f: f["connected"] == "0", timeout=EFFECT_S)
        self.assertEqual(self.board.command("cop shell mute off"), "ok")
        # A second try finds the shell free and answering.
        self.key("start", LONG_HOLD_S)
        self.board.wait_fields("cop shell", lambda f: f.get("last") == b"tx_start".hex(),
                               timeout=EFFECT_S)
        mark = self.board.mark()
        self.key("back")
        self.board.wait_for(r"\[WifiPerTest\] Stop test$", mark, timeout=EFFECT_S)
        self.key("back")
        self.expect_ended(start, baseline)

    def test_dummy_with_an_argument_ignores_back_until_the_loaders_stop(self):
        self.up()
        start, baseline = self.open("dummy", "Hi")
        self.ready("Dummy", start)
        self.wait_back(lambda n: n > 5)
        self.key("back")
        self.board.wait_for(r"\[Dummy\] Back ignored$", start, timeout=EFFECT_S)
        self.assertNotIn("App returned", "\n".join(self.board.since(start)))
        self.kill()
        self.expect_killed(start, baseline)


if __name__ == "__main__":
    unittest.main()
