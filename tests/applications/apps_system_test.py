"""The system applications on the simulated board: the first power-on flow
on battery and on USB power, the Off position's soft_off, the applications
menu on its switch position, the desktop's mask between two screens, the
clock opened from the command line and the message for an unknown name.

Texts on the displays are checked against the bitmap fonts the firmware's
are converted from (Debian's misc-fixed), read here with PIL."""
import datetime
import gzip
import io
import os
import re
import subprocess
import time
import unittest

from PIL import PcfFontFile

from support import board_harness as bh

MARKER = os.path.join("emmc", "vol1", "apps_data", "power_on", "done.txt")
# Long enough for the input service to count a long press.
LONG_HOLD_S = 1.5
FONTS = "/usr/share/fonts/X11/misc"
FRONT_WIDTH, FRONT_HEIGHT = 72, 16
BACK_WIDTH, BACK_HEIGHT = 160, 80


class Font:
    """A fixed-width misc-fixed font: each line of text as rows of lit bits."""

    def __init__(self, name):
        with gzip.open(os.path.join(FONTS, name)) as f:
            self.glyphs = PcfFontFile.PcfFontFile(io.BytesIO(f.read())).glyph

    def line(self, text):
        images = [self.glyphs[ord(c)][3] for c in text]
        height = max(image.size[1] for image in images)
        rows = [[] for _ in range(height)]
        for image in images:
            for y in range(height):
                rows[y] += [bool(image.getpixel((x, y))) for x in range(image.size[0])]
        return rows


def find(picture, strip):
    """Every (x, y) where `strip`'s lit bits match the picture's exactly."""
    height, width = len(strip), len(strip[0])
    return [(x, y) for y in range(len(picture) - height + 1)
            for x in range(len(picture[0]) - width + 1)
            if all(picture[y + r][x:x + width] == strip[r] for r in range(height))]


def lit_columns(picture):
    return [x for x in range(len(picture[0])) if any(row[x] for row in picture)]


class AppsSystemTest(bh.BoardTestCase):
    prefix = "orlume-apps-"

    def marker(self):
        return os.path.exists(os.path.join(self.dir, MARKER))

    def key(self, name, hold_s=None):
        """A short press (a click, which stays short however busy the
        machine), or the key held for hold_s, long enough for a Long."""
        if hold_s is None:
            self.board.click(name)
            return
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
        deadline = bh.deadline(timeout)
        while True:
            lit = self.lit_back_pixels(first_column, end_column)
            if predicate(lit) or time.monotonic() > deadline:
                self.assertTrue(predicate(lit), lit)
                return lit
            time.sleep(0.1)

    def front_picture(self):
        """The front display's lit pixels, 16 rows of 72."""
        picture = []
        for first in range(0, FRONT_HEIGHT, 4):
            reply = self.board.command("front rows %d 4" % first)
            self.assertTrue(reply.startswith("ok lit="), reply)
            lit, data = reply[3:].split(" ", 1)
            for row in range(4):
                line = data[row * FRONT_WIDTH * 12:(row + 1) * FRONT_WIDTH * 12]
                picture.append([lit == "lit=1" and line[x * 12:(x + 1) * 12] != "0" * 12
                                for x in range(FRONT_WIDTH)])
        return picture

    def back_picture(self):
        """The back display's lit pixels, 80 rows of 160."""
        picture = []
        for first in range(0, BACK_HEIGHT, 20):
            reply = self.board.command("oled rows %d 20" % first)
            self.assertTrue(reply.startswith("ok "), reply)
            data = reply[3:].strip()
            picture += [[c != "0" for c in data[row * BACK_WIDTH:(row + 1) * BACK_WIDTH]]
                        for row in range(20)]
        return picture

    def wait_front_extent(self, first, last):
        """Waits until the lit columns of the front display run from within
        `first` to within `last` (inclusive ranges): the screen of that
        extent shows (nearly) open."""
        deadline = bh.deadline(bh.scaled(30))
        while True:
            columns = lit_columns(self.front_picture())
            if (columns and first[0] <= columns[0] <= first[1] and
                    last[0] <= columns[-1] <= last[1]):
                return
            self.assertLess(time.monotonic(), deadline, columns)

    @staticmethod
    def partial(extent, from_left):
        """A frame of the screen from column 13 to 65 part open: the near
        side shows its edge, the far side is still dark over at least five
        columns of its content. How far the first such frame is open depends
        on how many frames a loaded machine draws during the mask: the
        side it opens from does not."""
        first, last = extent
        return (first <= 20 and last <= 60) if from_left else (last >= 60 and first >= 18)

    def front_trace(self):
        """The lit column extents (first, last), or None for a dark frame,
        of every frame the front display has shown since the trace was
        cleared, each change once: the model keeps them as the frames come,
        however slowly the test looks."""
        reply = self.board.command("front trace")
        self.assertTrue(reply.startswith("ok frames="), reply)
        extents = []
        for item in reply.split()[2:]:
            if item == "none":
                extents.append(None)
            else:
                first, last = item.split("-")
                extents.append((int(first), int(last)))
        return extents

    @staticmethod
    def spans(extent):
        return extent is not None and extent[0] <= 20 and extent[1] >= 60

    def follow_curtain(self, position, name, from_left):
        """Moves the switch to `position` and follows the front display until
        the new screen (content from column 13 to 65) is open; the lit column
        extents (first, last) of the frames that opened it, in order: the
        frames before the open one whose far side grows towards the screen's
        while their near side stays on the screen's edge. Open means spanning
        again after a partial frame of the new screen; until then the old
        screen, or the new one through the fade, may still span the
        display."""
        start = self.board.mark()
        self.assertEqual(self.board.command("front trace clear"), "ok cleared")
        self.assertEqual(self.board.command("cop switch %s" % position), "ok")
        self.board.wait_for(r"\[Loader\] Starting %s$" % name, start=start, timeout=20)
        deadline = bh.deadline(bh.scaled(20))
        while True:
            extents = self.front_trace()
            partial = next((i for i, e in enumerate(extents)
                            if e is not None and self.partial(e, from_left)), None)
            if partial is not None:
                opened_at = next((i for i in range(partial + 1, len(extents))
                                  if self.spans(extents[i])), None)
                if opened_at is not None:
                    break
            self.assertLess(time.monotonic(), deadline, extents)
            time.sleep(0.05)
        opened = extents[opened_at]
        curtain = [opened]
        for extent in reversed(extents[:opened_at]):
            if extent is None:
                break
            far, later_far = (extent[1], curtain[0][1]) if from_left else (-extent[0], -curtain[0][0])
            near, open_near = (extent[0], opened[0]) if from_left else (extent[1], opened[1])
            if far > later_far or abs(near - open_near) > 4:
                break
            curtain.insert(0, extent)
        return curtain, extents

    def test_the_mask_opens_the_new_screen_from_the_side_of_the_move(self):
        self.boot_into_power_on()
        self.finish_power_on()
        # A move down (to a greater position) opens from the left, up from
        # the right; the screen beneath is the same, so only the mask can
        # tell the two apart. Each move waits for the screen before it to
        # be open, so the frames followed are the new move's.
        self.wait_front_extent((10, 20), (60, 66))  # the focus timer's start menu
        down = self.follow_curtain("status", "Custom", from_left=True)
        self.show_apps_menu()
        self.wait_front_extent((0, 24), (50, 55))  # the applications menu's title
        up = self.follow_curtain("status", "Custom", from_left=False)
        for from_left, (curtain, extents) in ((True, down), (False, up)):
            with self.subTest(from_left=from_left, extents=extents):
                # A partial frame (the far side still dark over the content)
                # and the curtain's growth to the open screen.
                self.assertTrue(any(self.partial(extent, from_left) for extent in curtain), curtain)
                self.assertGreaterEqual(len(curtain), 3, curtain)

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
        end = bh.deadline()
        while True:
            self.assertEqual(board.command("cop key back press"), "ok")
            try:
                self.assertEqual(board.proc.wait(bh.probe(10)), 0)
                break
            except subprocess.TimeoutExpired:
                if time.monotonic() > end:
                    self.fail("the long Back never switched the device off")
                if board.proc.poll() is None:
                    board.command("cop key back release")
        board.finish()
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
        self.assertEqual(board.command("fw rtc set 2026-03-07 09:05:03 6"), "ok")
        session = self.session()
        start = board.mark()
        session.send(b"loader open clock\r")
        board.wait_for(r"\[Loader\] Starting Clock", start)
        # The back display's font (6x9): the time line under three blanks
        # and the date below it. The clock runs on meanwhile: the picture
        # may show any second from just before the first reading on.
        font = Font("6x9.pcf.gz")
        first = datetime.datetime.strptime(board.command("fw rtc")[3:22], "%Y-%m-%d %H:%M:%S")
        deadline = bh.deadline(bh.scaled(30))
        while True:
            picture = self.back_picture()
            last = datetime.datetime.strptime(board.command("fw rtc")[3:22], "%Y-%m-%d %H:%M:%S")
            shown = []
            moment = first - datetime.timedelta(seconds=1)
            while moment <= last:
                for x, y in find(picture, font.line(moment.strftime("   %H:%M:%S"))):
                    if any(dy > y for _, dy in find(picture, font.line(moment.strftime("%d-%m-%Y")))):
                        shown.append(moment)
                moment += datetime.timedelta(seconds=1)
            if shown or time.monotonic() > deadline:
                break
        self.assertTrue(shown, "no time from %s to %s on the back display" % (first, last))
        self.assertEqual(shown[0].date(), datetime.date(2026, 3, 7))
        self.assertLess(shown[0] - datetime.datetime(2026, 3, 7, 9, 5, 3), datetime.timedelta(minutes=2))

    def test_loader_open_during_the_first_power_on_flow_ends_it_unanswered(self):
        """A start request during the flow stops it as any application; the
        flow is not completed, so it shows again at the next boot."""
        board = self.boot_into_power_on()
        board.wait_cli()
        session = self.session()
        start = board.mark()
        session.send(b"loader open clock\r")
        board.wait_for(r"\[Loader\] Starting Clock", start)
        self.assertFalse(self.marker())
        self.assertEqual(board.command("reset"), "ok")
        board.wait_for(r"\[Loader\] Starting Power On", start)
        self.assertNotIn("System halted", "\n".join(board.since(start)))
        self.finish_power_on()
        self.assertTrue(self.marker())

    def test_an_unknown_name_shows_the_message_with_the_loaders_text(self):
        """The desktop answers a name the loader does not know with the
        message application, started with the loader's text."""
        board = self.boot_into_power_on()
        self.finish_power_on()
        board.wait_cli()
        session = self.session()
        start = board.mark()
        session.send(b"loader open nosuch\r")
        at = board.wait_for(r"\[Loader\] Status \[\d+\]: Application \"nosuch\" not found$", start)
        board.wait_for(r"\[Loader\] Starting Message$", at)

if __name__ == "__main__":
    unittest.main()
