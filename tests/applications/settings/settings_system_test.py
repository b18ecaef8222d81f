"""The settings menu, the applications menu and the settings applications
on the simulated board, walked with the co-processor's key reports: the
rows and their preselection, Back on the title screens, quick Backs in the
applications menu, and the effect of each setting where it lands."""
import glob
import json
import os
import math
import re
import struct
import subprocess
import time
import unittest

from support import board_harness as bh

# In table order.
MODE_LINE = r"^board: network mode (\w)"
ROWS = ["Bluetooth", "Brightness", "Sound", "Debug apps", "FW update", "Smart home"]
KEYS = {"ok": "InputKeyOk", "back": "InputKeyBack", "start": "InputKeyStart"}
FRONT_HEIGHT = 16
VOLUME_SOUND = ("apps_assets", "sound_settings", "sounds", "volume_change.snd")


def front_scale(brightness):
    """The LED drive of a full channel at a front display brightness."""
    return brightness * 65535 // 100


def oled_contrast(brightness):
    """The panel contrast the back display sets for a brightness."""
    return brightness * 117 // 100 + 1


def single(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def played(samples, level):
    """The samples as the audio service scales them at a volume level:
    level times 0.01 and each product in single precision, rounded half
    away from zero."""
    volume = single(level * single(0.01))
    if volume >= 1.0:
        return list(samples)
    out = []
    for sample in samples:
        product = single(sample * volume)
        out.append(int(math.copysign(math.floor(abs(product) + 0.5), product)))
    return out


def pcm(samples):
    return struct.pack("<%dh" % len(samples), *samples)


class SettingsSystemTest(bh.BoardTestCase):
    prefix = "orlume-settings-"

    def key(self, name):
        """A press and release of a button, waited for until the input
        service has published its release: a key sent before the last one
        is taken could be given in another order."""
        self.board.click(name)
        self.taken(KEYS[name])

    def turn(self, delta):
        """One encoder step, waited for as a key is."""
        self.assertEqual(self.board.command("cop encoder %d" % delta), "ok")
        self.taken("InputKeyUp" if delta > 0 else "InputKeyDown")

    def taken(self, key):
        self.keys.wait_for(("key: %s type: InputTypeRelease" % key).encode())

    def watch_keys(self):
        """A command-line session that prints every key the input service publishes."""
        self.board.wait_cli()
        self.keys = self.session()
        self.keys.send(b"input dump\r")
        self.keys.wait_for(b"Press CTRL+C to stop")

    def ready(self):
        board = self.start()
        self.pass_first_start()
        board.wait_for(r"\[Loader\] Starting Vorn")
        self.watch_keys()
        return board

    def started(self, name, start):
        """Waits until the application `name` started after `start` takes keys."""
        at = self.board.wait_for(r"\[Loader\] Starting %s" % name, start)
        self.board.wait_for(r"\] Taking input", at)

    def settings_menu(self):
        start = self.board.mark()
        self.assertEqual(self.board.command("cop switch settings"), "ok")
        self.started("Settings menu", start)
        return start

    def rows(self, start):
        """The rows of the list shown after `start`, and the selected one."""
        self.board.wait_for(r"\[SettingsMenu\] Row \d+ selected", start)
        titles, selected = [], None
        for line in self.board.since(start):
            if "[SettingsMenu] Row " in line:
                text = line.split("[SettingsMenu] Row ", 1)[1]
                if text.endswith(" selected"):
                    selected = int(text.split()[0])
                    break
                titles.append(text.split(": ", 1)[1])
        return titles, selected

    def data_file(self, *parts):
        matches = glob.glob(os.path.join(self.dir, "emmc", "vol1", "apps_data", *parts))
        self.assertTrue(matches, parts)
        with open(matches[0]) as f:
            return json.load(f)

    def wait_json(self, parts, key, value, timeout=30):
        deadline = bh.deadline(timeout)
        while True:
            try:
                got = self.data_file(*parts).get(key)
            except (AssertionError, ValueError, OSError):
                got = None
            if got == value or time.monotonic() > deadline:
                self.assertEqual(got, value, parts)
                return
            time.sleep(0.1)

    def open_titled(self, title, name):
        """From the settings menu's title screen to the row titled `title`."""
        start = self.board.mark()
        self.key("ok")
        titles, _ = self.rows(start)
        for _ in range(titles.index(title)):
            self.turn(1)
        start = self.board.mark()
        self.key("ok")
        self.started(name, start)

    def front_peak(self):
        """The highest LED drive in the front display's frame (a full
        channel shows the scan brightness), once the matrix is lit."""
        peak, lit = 0, True
        for first in range(0, FRONT_HEIGHT, 4):
            reply = self.board.command("front rows %d 4" % first)
            self.assertTrue(reply.startswith("ok lit="), reply)
            lit = lit and reply[7] == "1"
            data = reply.split()[2]
            peak = max([peak] + [int(data[i:i + 4], 16) for i in range(0, len(data), 4)])
        return peak if lit else None

    def wait_front_peak(self, value, timeout=30):
        deadline = bh.deadline(timeout)
        while True:
            peak = self.front_peak()
            if peak == value or time.monotonic() > deadline:
                self.assertEqual(peak, value, "front display drive")
                return
            time.sleep(0.1)

    def wait_played(self, samples, start=0, timeout=30):
        """Waits until the amplifier's capture holds `samples` in a row at
        or after byte `start` of its data; returns where they end."""
        path = os.path.join(self.dir, "audio.wav")
        wanted = pcm(samples)
        deadline = bh.deadline(timeout)
        while True:
            try:
                with open(path, "rb") as f:
                    data = f.read()[44:]
            except OSError:
                data = b""
            at = data.find(wanted, start)
            while at >= 0 and at % 2:
                at = data.find(wanted, at + 1)
            if at >= 0:
                return at + len(wanted)
            self.assertLess(time.monotonic(), deadline, "the sound was not played at that volume")
            time.sleep(0.1)

    def ble_count(self, command):
        reply = self.board.command("cop ble log 64")
        self.assertTrue(reply.startswith("ok"), reply)
        return sum(1 for name in reply[3:].split(",") if name.split(" ")[0] == command)

    def open_row(self, index, name):
        """From the settings menu's title screen to the row's application."""
        start = self.board.mark()
        self.key("ok")
        self.rows(start)
        for _ in range(index):
            self.turn(1)
        start = self.board.mark()
        self.key("ok")
        self.started(name, start)

    def test_rows_in_table_order_and_back_on_the_title_does_nothing(self):
        board = self.ready()
        start = self.settings_menu()
        # Back on the title screen changes nothing: Ok still opens the list.
        self.key("back")
        self.key("ok")
        titles, selected = self.rows(start)
        self.assertEqual(titles, ROWS)
        self.assertEqual(selected, 0)
        started = [line for line in board.since(start) if "[Loader] Starting" in line]
        self.assertEqual(len(started), 1, started)

    def test_argument_opens_the_list_with_its_row_selected(self):
        board = self.ready()
        board.wait_cli()
        session = self.session()
        start = board.mark()
        session.send(b'loader open "Settings menu" sound_settings\r')
        self.started("Settings menu", start)
        titles, selected = self.rows(start)
        self.assertEqual(titles[selected], "Sound")
        self.assertEqual(selected, 2)

    def test_argument_text_after_a_settings_application_is_a_normal_start(self):
        """A settings application opened with text behind its name runs as
        from its menu row: the text is never taken for a describe call."""
        board = self.ready()
        board.wait_cli()
        session = self.session()
        start = board.mark()
        session.send(b'loader open "Sound settings" some text\r')
        self.started("Sound settings", start)
        start = board.mark()
        self.turn(-1)
        board.wait_for(r"\[SoundSettings\] Volume 95", start)
        self.wait_json(("audio", "*.json"), "volume", 0.95)
        start = board.mark()
        self.key("ok")
        self.started("Settings menu", start)
        titles, selected = self.rows(start)
        self.assertEqual(titles[selected], "Sound")

    def test_three_quick_backs_in_the_applications_menu_do_not_deadlock(self):
        board = self.ready()
        start = board.mark()
        self.assertEqual(board.command("cop switch apps"), "ok")
        self.started("AppsMenu", start)
        start = board.mark()
        self.key("ok")
        board.wait_for(r"\[AppsMenu\] List shown", start)
        # Sent back to back, not waited for one by one.
        start = board.mark()
        for _ in range(3):
            self.assertEqual(board.command("cop key back click"), "ok")
        for _ in range(3):
            self.taken("InputKeyBack")
        board.wait_for(r"\[AppsMenu\] Title shown", start)
        # Still taking keys: the title screen opens the list again, the
        # clock starts from it.
        start = board.mark()
        self.key("ok")
        board.wait_for(r"\[AppsMenu\] List shown", start)
        self.key("ok")
        board.wait_for(r"\[Loader\] Starting Clock", start)

    def test_brightness_reaches_all_three_outputs(self):
        board = self.ready()
        self.settings_menu()
        self.open_row(1, "Brightness settings")
        # A fresh board is automatic: Manual applies level 50.
        self.key("ok")
        self.turn(-1)
        self.key("ok")
        self.wait_json(("back_display", "config.json"), "brightness", 52)
        self.wait_json(("front_display", "config.json"), "brightness", 62)
        self.wait_json(("status_lights", "config.json"), "brightness", 50)
        # Where each lands: the front display's scan, the panel's contrast,
        # the level at the co-processor; the lights shine white meanwhile.
        self.wait_front_peak(front_scale(62))
        board.wait_fields("oled state", lambda f: int(f["contrast"]) == oled_contrast(52))
        board.wait_fields("cop lights", lambda f: f["brightness"] == "0.5")
        board.wait_fields("cop lights", lambda f: f["name"] == "static_color")
        # One step up on Level: 55 maps to 57, 66 and 55.
        self.turn(1)
        self.key("ok")
        self.turn(1)
        self.key("ok")
        board.wait_for(r"\[BrightnessSettings\] Level 55")
        self.wait_json(("back_display", "config.json"), "brightness", 57)
        self.wait_json(("front_display", "config.json"), "brightness", 66)
        self.wait_json(("status_lights", "config.json"), "brightness", 55)
        self.wait_front_peak(front_scale(66))
        board.wait_fields("oled state", lambda f: int(f["contrast"]) == oled_contrast(57))
        board.wait_fields("cop lights", lambda f: f["brightness"] == "0.55")
        # Back leaves for the menu with the row selected; the lights go off.
        start = board.mark()
        self.key("back")
        self.started("Settings menu", start)
        titles, selected = self.rows(start)
        self.assertEqual(titles[selected], "Brightness")
        board.wait_fields("cop lights", lambda f: f["name"] == "off")

    def test_volume_steps_are_stored_and_played(self):
        board = self.ready()
        self.settings_menu()
        self.open_row(2, "Sound settings")
        with open(os.path.join(self.dir, "emmc", "vol1", *VOLUME_SOUND), "rb") as f:
            raw = f.read()
        sound = list(struct.unpack("<%dh" % (len(raw) // 2), raw[:len(raw) // 2 * 2]))
        start = board.mark()
        self.turn(-1)
        board.wait_for(r"\[SoundSettings\] Volume 95", start)
        self.wait_json(("audio", "*.json"), "volume", 0.95)
        # Each step's sound reaches the amplifier at the new volume.
        at = self.wait_played(played(sound, 95))
        self.turn(-1)
        self.wait_json(("audio", "*.json"), "volume", 0.9)
        self.wait_played(played(sound, 90), at)
        # OK leaves as Back does, with the row selected.
        start = board.mark()
        self.key("ok")
        self.started("Settings menu", start)
        titles, selected = self.rows(start)
        self.assertEqual(titles[selected], "Sound")

    def test_ble_enable_disable_and_forget_reach_the_coprocessor(self):
        board = self.ready()
        self.settings_menu()
        self.open_row(0, "Ble settings")
        for steps, command in ((0, "enable"), (1, "disable"), (1, "forget")):
            before = self.ble_count(command)
            for _ in range(steps):
                self.turn(1)
            self.key("ok")
            deadline = bh.deadline(30)
            while self.ble_count(command) == before and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertGreater(self.ble_count(command), before, command)
        start = board.mark()
        self.key("back")
        board.wait_for(r"\[Loader\] Starting Settings menu", start)
        board.wait_fields("cop lights", lambda f: f["name"] == "off")

    def oled_lit(self, x0, x1, y0, y1):
        """Lit pixels of the back display in columns [x0, x1), rows [y0, y1)."""
        lit = 0
        for first in range(y0, y1, 20):
            count = min(20, y1 - first)
            reply = self.board.command("oled rows %d %d" % (first, count))
            self.assertTrue(reply.startswith("ok "), reply)
            data = reply[3:].strip()
            for r in range(count):
                lit += sum(1 for c in data[r * 160 + x0:r * 160 + x1] if c != "0")
        return lit

    def test_matter_wifi_prompt_shows_its_icon_and_text_beside_the_qr_card(self):
        """Without Wi-Fi the Matter settings ask for it: the column of the
        Wi-Fi icon and the three-line text at the left, the QR card at the
        right (from column 104: 33 pixels, spacing 4, 3 from the edge)."""
        board = self.ready()
        self.settings_menu()
        start = board.mark()
        self.open_titled("Smart home", "Matter settings")
        board.wait_for(r"\[MatterSettings\] Wi-Fi needed for pairing", start)
        # The card's white ground fills most of its place once the prompt is
        # drawn (the menu before it has rows of text there).
        card = 39 * 35
        bh.wait_until(lambda: self.oled_lit(105, 144, 20, 55) > card * 0.6, "the QR card")
        # Below the navigation bar, left of the card: the icon and the text.
        self.assertGreater(self.oled_lit(0, 100, 16, 80), 150,
                           "the icon and text left of the QR card")

    def test_matter_pairing_waits_for_wifi_then_shows_a_readable_qr_code(self):
        board = self.ready()
        mode = re.match(MODE_LINE, board.lines[board.wait_for(MODE_LINE)]).group(1)
        if mode != "a":
            self.skipTest("Wi-Fi needs the network namespaces of mode a (root)")
        self.assertEqual(board.command("cop ap add Home wpa2 secret123"), "ok")
        self.settings_menu()
        start = board.mark()
        self.open_titled("Smart home", "Matter settings")
        # Not commissioned and no Wi-Fi: the prompt.
        board.wait_for(r"\[MatterSettings\] Wi-Fi needed for pairing", start)
        board.wait_cli()
        session = self.session()
        start = board.mark()
        session.send(b"wifi connect Home wpa2 secret123\r")
        # The poller sees the link and pairing goes on by itself.
        line = board.lines[board.wait_for(r"\[MatterSettings\] Pairing codes shown: ", start, 60)]
        qr_text = line.split("Pairing codes shown: ", 1)[1].split(" ")[0]
        self.assertTrue(qr_text.startswith("MT:"), line)
        # The code is drawn at the display's next refresh: snapshots are
        # taken until one shows it.
        png = os.path.join(self.dir, "oled.png")
        deadline = bh.deadline(30)
        while True:
            self.assertTrue(board.command("oled png %s 4" % png).startswith("ok written"))
            decoded = subprocess.run(["zbarimg", "--raw", "-q", png], capture_output=True, text=True)
            if decoded.stdout.strip() == qr_text or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(decoded.stdout.strip(), qr_text, decoded.stderr)
        # Commissioning progress moves the screens; Back on the result leaves.
        start = board.mark()
        self.assertEqual(board.command("cop matter commissioning started"), "ok")
        board.wait_for(r"\[MatterSettings\] Commissioning started", start)
        self.assertEqual(board.command("cop matter commissioning complete"), "ok")
        board.wait_for(r"\[MatterSettings\] Commissioning complete", start)
        start = board.mark()
        self.key("back")
        self.started("Settings menu", start)
        titles, selected = self.rows(start)
        self.assertEqual(titles[selected], "Smart home")


    def test_forgetting_matter_pairings_resets_the_coprocessor_and_reboots_unpaired(self):
        board = self.ready()
        self.assertEqual(board.command("cop matter fabrics 1"), "ok")
        boots = board.command("boots")
        self.settings_menu()
        start = board.mark()
        self.open_titled("Smart home", "Matter settings")
        board.wait_for(r"\[MatterSettings\] Commissioned: yes", start)
        # Second item: "Forget all pairings".
        self.turn(1)
        start = board.mark()
        self.key("ok")
        board.wait_fields("cop matter status", lambda f: f["fabrics"] == "0")
        # The device restarts by itself and comes back unpaired.
        deadline = bh.deadline(60)
        while board.command("boots") == boots and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertNotEqual(board.command("boots"), boots)
        back = board.wait_for("Startup complete", start)
        # The desktop brings back the switch's application once the power-on
        # flow ends; one opened before that would be replaced by it. Which
        # one it is depends on whether the switch report the co-processor
        # sends at sync reached the input service yet, so any is waited for.
        # The application under test is then opened from the command line.
        board.wait_for(r"\[Loader\] Starting (?!Power On)", back)
        board.wait_cli()
        session = self.session()
        start = board.mark()
        session.send(b'loader open "Matter settings"\r')
        self.started("Matter settings", start)
        board.wait_for(r"\[MatterSettings\] Commissioned: no", start)
        board.wait_for(r"\[MatterSettings\] Wi-Fi needed for pairing", start)
        self.assertEqual(board.fields("cop matter status")["fabrics"], "0")

if __name__ == "__main__":
    unittest.main()
