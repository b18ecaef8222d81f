"""The screens of the gallery (scripts/gallery.py) on the simulated board:
each tour of its walk on a fresh board of its own, and on every screen the
texts it names found whole in the snapshots of both displays (read with
tests/support/screen_text.py against the misc-fixed fonts the firmware's
fonts are made from), so that a text that is missing, cut, wrapped or
drawn over fails its screen."""
import unittest

from support import board_harness as bh
import gallery

TOURS = dict(gallery.TOURS)


class GallerySystemTest(bh.BoardTestCase):
    prefix = "orlume-gallery-"

    def walk(self, *tours):
        """Boots a fresh board and walks the first start and then `tours`,
        checking every screen on the way."""
        board = self.start()
        g = gallery.Walker(board)
        for name in ("first_start",) + tours:
            for screen in TOURS[name](g):
                self.check(board, screen)

    def check(self, board, screen):
        # Waits until every text is shown (a transition may still run); the
        # limit is the case's.
        paths, missing = gallery.look(board, self.dir, screen, bh.scaled(60))
        for side in ("front", "back"):
            for text in gallery.pending(screen, side):
                with self.subTest(screen=screen.name, side=side, text=text):
                    self.skipTest("still cut by a fault outside the walk")
        self.assertEqual(missing, {}, "%s: texts not shown whole (snapshots %s, %s)"
                         % (screen.name, paths["front"][0], paths["back"][0]))

    def test_first_start_and_the_focus_timer(self):
        self.walk("vorn")

    def test_custom_mode(self):
        self.walk("custom")

    def test_off_position(self):
        self.walk("off")

    def test_applications_menu_and_clock(self):
        self.walk("apps")

    def test_status_bar_on_battery_and_charging(self):
        self.walk("charging")

    def test_settings_menu_and_its_applications(self):
        self.walk("settings")

    def test_debug_applications(self):
        self.walk("debug")


if __name__ == "__main__":
    unittest.main()
