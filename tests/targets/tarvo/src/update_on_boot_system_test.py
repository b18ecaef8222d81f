"""The boot into an update through the launcher: the running firmware is
asked for the Update boot mode and reset; the update boot either jumps into
the stage (the board keeps the image it would run) or returns and resets,
and the next boot is a normal one."""
import json
import os
import random
import unittest
import zlib

from support.board_harness import BoardTestCase
from support.update_bundle import HW_TARGET, SRAM_IMAGE

POINTER = "/ext/update/staging/update.json"


class UpdateOnBootTest(BoardTestCase):
    prefix = "orlume-update-"

    def lay_update(self, stage, crc=None):
        self.put("update/staging/stage.bin", stage)
        manifest = {
            "version": 1,
            "target": HW_TARGET,
            "updater_stage_crc32": zlib.crc32(stage) if crc is None else crc,
            "updater_stage": "stage.bin",
            "update_name": "system test",
        }
        self.put("update/staging/update.json", json.dumps(manifest).encode())
        self.put(".sys_update.txt", POINTER.encode())

    def boot_into_update(self, lay=None):
        """Starts the board, waits for a normal boot, lays the files (the
        eMMC exists by then), then asks for the Update boot mode and resets.
        Returns the line index of that reset."""
        self.boot()
        if lay is not None:
            lay()
        self.assertEqual(self.board.command("fw bootmode 1"), "ok")
        mark = len(self.board.lines)
        self.board.command("fw reset")
        return self.board.wait_for(r"^board: reset \(software reset\), starting again", mark)

    def assert_next_boot_is_normal(self, start):
        board = self.board
        mode = board.wait_for(r"\[I\]\[Norvane\] Boot mode 0$", start)
        board.wait_for("Startup complete", mode)
        self.assertEqual(board.command("fw nvm"),
                         "ok debug=0 detailed_filename=0 storage_format_internal=0 boot_mode=0")

    def assert_update_returned(self, reset):
        board = self.board
        # The update boot itself prints nothing, resets, and the board comes
        # up normally; it never started the services.
        again = board.wait_for(r"^board: reset \(software reset\), starting again", reset + 1)
        self.assertFalse(any("Startup complete" in line for line in board.lines[reset:again]))
        self.assert_next_boot_is_normal(again)
        self.assertFalse(any(line.startswith("mcu: SRAM image") for line in board.lines))
        self.assertFalse(os.path.exists(os.path.join(self.dir, SRAM_IMAGE)))

    def test_update_boot_without_pointer_resets_into_a_normal_boot(self):
        reset = self.boot_into_update()
        self.assert_update_returned(reset)

    def test_update_boot_with_a_bad_stage_resets_into_a_normal_boot(self):
        stage = random.Random(3).randbytes(5000)
        # The manifest's CRC-32 is one bit off.
        reset = self.boot_into_update(lambda: self.lay_update(stage, crc=zlib.crc32(stage) ^ 0x80))
        self.assert_update_returned(reset)
        # The bundle stays for a later try.
        self.assertTrue(os.path.exists(self.ext(".sys_update.txt")))

    def test_update_boot_jumps_into_the_stage_then_the_board_boots_normally(self):
        stage = random.Random(5).randbytes(70000)
        reset = self.boot_into_update(lambda: self.lay_update(stage))
        board = self.board
        report = board.wait_for(r"^mcu: SRAM image of \d+ bytes", reset)
        self.assertEqual(board.lines[report],
                         "mcu: SRAM image of %d bytes, CRC-32 %08X" % (len(stage), zlib.crc32(stage)))
        jump = board.wait_for(r"^board: reset \(jump to SRAM\), starting again", report)
        with open(os.path.join(self.dir, SRAM_IMAGE), "rb") as f:
            self.assertEqual(f.read(), stage)
        # Nothing runs the stage here: the next start is a normal boot,
        # because the boot mode was cleared before the update began.
        self.assert_next_boot_is_normal(jump)


if __name__ == "__main__":
    unittest.main()
