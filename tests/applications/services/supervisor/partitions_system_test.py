"""Boots with a volume of the eMMC that does not mount: the supervisor's
warning screen comes up (the back display is read as a snapshot), OK mends
the card, and the next boot finds both partitions."""
import os
import time
import unittest

from support.board_harness import BoardTestCase, scaled
from PIL import Image

# Grey levels from this one on are text; the label's dark background lets
# a tenth of the screen behind it through.
TEXT_LEVEL = 8 * 17


def text_bands(path):
    """The rows of lit text of a snapshot, one list of pixel rows per line of
    text, thresholded so that what shines through the label does not count."""
    image = Image.open(path).convert("L")
    width, height = image.size
    pixels = image.load()
    rows = [tuple(pixels[x, y] >= TEXT_LEVEL for x in range(width)) for y in range(height)]
    bands, band = [], []
    for row in rows:
        if any(row):
            band.append(row)
        elif band:
            bands.append(band)
            band = []
    if band:
        bands.append(band)
    return bands


def make_unmountable(board_dir, volume):
    """The volume's record says it has no filesystem, as a card whose
    partition lost its boot sector."""
    record = os.path.join(board_dir, "emmc", "vol%d.txt" % volume)
    with open(record) as f:
        lines = f.read().splitlines()
    with open(record, "w") as f:
        f.write("\n".join("nofs 1" if line.startswith("nofs") else line for line in lines) + "\n")


class PartitionWarningSystemTest(BoardTestCase):
    prefix = "orlume-partitions-"

    def restart_with(self, volume):
        """Resets the running board and starts it again with the volume made
        unmountable; the index of the new run's first line."""
        self.assertEqual(self.board.command("restart hold"), "ok")
        self.assertEqual(self.board.command("reset"), "ok")
        deadline = time.monotonic() + scaled(60)
        while not self.board.command("status").startswith("ok held"):
            self.assertLess(time.monotonic(), deadline, "the reset never came")
            time.sleep(0.05)
        make_unmountable(self.dir, volume)
        mark = self.board.mark()
        self.assertEqual(self.board.command("restart release"), "ok")
        return mark

    def snapshot(self, name):
        """The back display's first three lines of text once it shows the
        warning (a figure in the corner below them, such as the battery
        level, may come and go)."""
        path = os.path.join(self.dir, name + ".png")
        deadline = time.monotonic() + scaled(30)
        while True:
            reply = self.board.command("oled png %s" % path)
            self.assertTrue(reply.startswith("ok written"), reply)
            bands = text_bands(path)
            if len(bands) >= 3:
                return bands[:3]
            self.assertLess(time.monotonic(), deadline, "no warning on the back display: %d text lines"
                            % len(bands))
            time.sleep(0.1)

    def press_ok(self, start):
        """Short presses of OK until the supervisor takes one. The warning
        shows before the link to the co-processor is in sync again after
        the reset, and a report sent meanwhile is lost: the presses start
        once the co-processor says the link is in sync, and one that is
        still lost is made again (each try waits a few seconds only; a wait
        stretched to the case's limit would never press again)."""
        self.board.wait_for(r"^917: [\d.]+ in sync$", start)
        for _ in range(12):
            self.assertEqual(self.board.command("cop key ok press"), "ok")
            self.assertEqual(self.board.command("cop key ok release"), "ok")
            try:
                return self.board.wait_for(r"\[Supervisor\] OK pressed event received", start,
                                           try_s=5)
            except AssertionError:
                pass
        return self.board.wait_for(r"\[Supervisor\] OK pressed event received", start)

    def mend(self, start, action_line):
        """OK runs the warning's repair, which ends with a reboot that finds
        both partitions."""
        self.press_ok(start)
        self.board.wait_for(action_line, start)
        self.board.wait_for(r"\[Supervisor\] Rebooting\.\.\.", start)
        self.board.wait_for(r"\[Supervisor\] All partitions are OK", start + 1, timeout=90)

    def test_each_partition_unmountable_boots_to_its_warning(self):
        self.boot()
        self.board.wait_for(r"\[Supervisor\] All partitions are OK")

        # The main partition: "Partition corrupted", OK formats it.
        start = self.restart_with(1)
        self.board.wait_for(r"\[Storage\] External mount failed: ", start)
        self.board.wait_for(r"\[Supervisor\] External partition not found", start)
        external = self.snapshot("external")
        self.mend(start, r"\[Supervisor\] External partition formatted successfully")

        # The backup partition: /ext is then not mounted either, so the
        # screen is "No partitions", and OK partitions the card anew.
        start = self.restart_with(0)
        self.board.wait_for(r"\[Storage\] Backup mount failed: ", start)
        self.board.wait_for(r"\[Supervisor\] No partitions found", start)
        none = self.snapshot("none")
        self.mend(start, r"\[Supervisor\] Filesystem was successfully created")

        # Both warnings end in "Press OK to format" and "Device will reboot"
        # and differ in their first line.
        self.assertNotEqual(external[0], none[0])
        self.assertEqual(external[1:], none[1:])


if __name__ == "__main__":
    unittest.main()
