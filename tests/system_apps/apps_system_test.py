"""The system applications on the simulated board: the first power-on flow
on battery and on USB power, the Off position's soft_off, the applications
menu on its switch position, and the clock opened from the command line."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import board_harness as bh  # noqa: E402

MARKER = os.path.join("emmc", "vol1", "apps_data", "power_on", "done.txt")
# Long enough for the input service to count a long press.
LONG_HOLD_S = 1.5


class AppsSystemTest(bh.BoardTestCase):
    prefix = "orlume-apps-"

    def marker(self):
        return os.path.exists(os.path.join(self.dir, MARKER))

    def key(self, name, hold_s=0.05):
        self.assertEqual(self.board.command("cop key %s press" % name), "ok")
        time.sleep(hold_s)
        self.assertEqual(self.board.command("cop key %s release" % name), "ok")

    def boot_into_power_on(self, *extra):
        board = self.start(*extra)
        board.wait_for(r"\[Loader\] Starting Power On")
        return board

    def finish_power_on(self):
        # The switch starts on the focus timer's position.
        start = self.board.mark()
        # A press made before the flow listens is lost: pressed until it ends.
        self.pass_first_start()
        self.board.wait_for(r"\[Loader\] Starting Vorn", start)
        return start

    def show_apps_menu(self):
        """Moves the switch to the applications position: its menu starts."""
        start = self.board.mark()
        self.assertEqual(self.board.command("cop switch apps"), "ok")
        self.board.wait_for(r"\[Loader\] Starting AppsMenu", start)

    def lit_back_pixels(self, first_column, end_column):
        """Lit pixels of the back display in columns [first, end)."""
        lit = 0
        for first_row in range(0, 80, 20):
            reply = self.board.command("oled rows %d 20" % first_row)
            self.assertTrue(reply.startswith("ok "), reply)
            data = reply[3:].strip()
            for row in range(20):
                line = data[row * 160:(row + 1) * 160]
                lit += sum(1 for c in line[first_column:end_column] if c != "0")
        return lit

    def wait_lit_back(self, first_column, end_column, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            lit = self.lit_back_pixels(first_column, end_column)
            if predicate(lit) or time.monotonic() > deadline:
                self.assertTrue(predicate(lit), lit)
                return lit
            time.sleep(0.1)

    def test_start_completes_the_flow_and_the_next_boot_skips_it(self):
        board = self.boot_into_power_on()
        self.assertFalse(self.marker())
        self.finish_power_on()
        self.assertTrue(self.marker())

        start = board.mark()
        self.assertEqual(board.command("reset"), "ok")
        board.wait_for(r"\[Loader\] Starting Power On", start)
        # Ended at once: nothing was pressed.
        board.wait_for(r"\[Loader\] Starting Vorn", start)

    def test_long_back_on_usb_power_ends_the_flow_without_the_marker(self):
        board = self.boot_into_power_on()
        # The status bar's USB icon tells when the firmware sees the cable.
        before = self.wait_lit_back(148, 160, lambda n: n > 0)
        self.assertTrue(board.command("usbpd typec 1500").startswith("ok"))
        self.wait_lit_back(148, 160, lambda n: n > before)
        start = board.mark()
        self.key("back", LONG_HOLD_S)
        board.wait_for(r"\[Loader\] Starting Vorn", start)
        self.assertFalse(self.marker())
        self.assertIsNone(board.proc.poll())

    def test_long_back_on_battery_switches_the_device_off(self):
        board = self.boot_into_power_on()
        # Switched off while the key is still held. A press made before the
        # flow listens is lost (a slow firmware): held again then.
        for _ in range(12):
            self.assertEqual(board.command("cop key back press"), "ok")
            try:
                self.assertEqual(board.finish(10), 0)
                break
            except subprocess.TimeoutExpired:
                if board.proc.poll() is None:
                    board.command("cop key back release")
        else:
            self.fail("the long Back never switched the device off")
        self.board = None
        self.assertFalse(self.marker())

    def test_off_position_darkens_the_back_display_until_the_switch_leaves_it(self):
        board = self.boot_into_power_on()
        self.finish_power_on()
        start = board.mark()
        self.assertEqual(board.command("cop switch off"), "ok")
        board.wait_for(r"\[Loader\] Starting Software Power Off", start)
        board.wait_fields("oled state", lambda f: f["display"] == "0")
        self.show_apps_menu()
        board.wait_fields("oled state", lambda f: f["display"] == "1")

    def test_loader_open_shows_the_clock_on_the_back_display(self):
        board = self.boot_into_power_on()
        self.finish_power_on()
        self.show_apps_menu()
        board.wait_cli()
        # The menu's title card lights the back; the clock draws something else.
        menu = self.wait_lit_back(0, 148, lambda n: n > 0)
        session = self.session()
        start = board.mark()
        session.send(b"loader open clock\r")
        board.wait_for(r"\[Loader\] Starting Clock", start)
        self.wait_lit_back(0, 148, lambda n: n >= 40 and n != menu)

if __name__ == "__main__":
    unittest.main()
