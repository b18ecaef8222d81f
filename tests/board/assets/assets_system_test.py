"""The generated assets: every .anim file is one the device accepts, the
desktop's mask opens from black to white in both of its ranges, the menu
icons carry their shape in alpha, and a fresh board's external volume
holds what the build generated."""
import os
import pathlib
import struct
import subprocess
import tempfile
import unittest

from support import board_harness

ASSETS = os.environ.get("ORLUME_ASSETS")
GENERATOR = os.environ.get("ORLUME_ASSET_GENERATOR")
MASK = "apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim"
POWER_ON = "apps_assets/power_on/animations/"
# power_on plays the whole file once, then loops frames 90 to 329.
POWER_ON_FRAMES = 330


def read_anim(path):
    data = pathlib.Path(path).read_bytes()
    magic, version, fps, bpp, width, height, frames = struct.unpack_from("<7I", data)
    return {"magic": magic, "version": version, "fps": fps, "bpp": bpp, "width": width,
            "height": height, "frames": frames, "size": len(data), "data": data}


def frame(anim, i):
    size = anim["width"] * anim["height"] * anim["bpp"]
    return anim["data"][28 + i * size:28 + (i + 1) * size]


class AssetsTest(board_harness.BoardTestCase):
    prefix = "orlume-assets-"

    def generated(self):
        out = pathlib.Path(tempfile.mkdtemp(prefix="orlume-gen-")) / "ext"
        subprocess.run(["/usr/bin/python3", GENERATOR, str(out)], check=True)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", str(out.parent)]))
        return out

    def test_generated_animations_are_valid(self):
        out = self.generated()
        anims = sorted(out.rglob("*.anim"))
        self.assertTrue(anims)
        for path in anims:
            a = read_anim(path)
            with self.subTest(path=str(path.relative_to(out))):
                self.assertEqual((a["magic"], a["version"]), (105, 0))
                self.assertLessEqual(a["fps"], 100)
                self.assertIn(a["bpp"], (1, 3))
                self.assertGreater(a["width"] * a["height"] * a["frames"], 0)
                self.assertEqual(a["size"], 28 + a["frames"] * a["width"] * a["height"] * a["bpp"])
        mask = read_anim(out / MASK)
        self.assertEqual((mask["width"], mask["height"], mask["bpp"]), (72, 16, 3))
        self.assertGreaterEqual(mask["frames"], 20)
        for name, size, bpp in (("front_power_on_72x16.anim", (72, 16), 3),
                                ("back_power_on_160x80.anim", (160, 80), 1)):
            power_on = read_anim(out / (POWER_ON + name))
            with self.subTest(path=name):
                self.assertEqual((power_on["width"], power_on["height"]), size)
                self.assertEqual(power_on["bpp"], bpp)
                self.assertGreaterEqual(power_on["frames"], POWER_ON_FRAMES)

    def test_mask_transition_opens_from_black_to_white(self):
        mask = read_anim(self.generated() / MASK)
        black = bytes(72 * 16 * 3)
        white = b"\xff" * (72 * 16 * 3)
        # Down plays 0..9, Up 10..19: each starts hidden and ends shown.
        for first, last in ((0, 9), (10, 19)):
            self.assertEqual(frame(mask, first), black)
            self.assertEqual(frame(mask, last), white)
        # Down opens from the left, Up from the right.
        down, up = frame(mask, 4), frame(mask, 14)
        self.assertGreater(down[0], down[-1])
        self.assertGreater(up[-1], up[0])

    def test_menu_icons_carry_their_shape_in_alpha(self):
        # The back menus recolour their 12x12 icons at full opacity: the
        # shape must lie in the alpha channel, or the whole square takes
        # the colour.
        out = self.generated()
        icons = []
        for path in sorted(out.rglob("*_12x12.bin")):
            data = path.read_bytes()
            _, cf, _, width, height, stride, _ = struct.unpack_from("<BBHHHHH", data)
            icons.append(path.name)
            with self.subTest(path=str(path.relative_to(out))):
                self.assertEqual(cf, 0x10, "ARGB8888")
                self.assertEqual((width, height, stride), (12, 12, 48))
                alpha = set(data[12 + 3::4])
                self.assertIn(0, alpha)
                self.assertIn(255, alpha)
        for name in ("start_12x12.bin", "setup_12x12.bin", "ble_back_12x12.bin",
                     "clock_back_12x12.bin", "bug_back_12x12.bin", "house_back_12x12.bin"):
            self.assertIn(name, icons)

    def test_fresh_board_holds_the_assets(self):
        board = self.boot()
        copied = pathlib.Path(self.dir) / "emmc" / "vol1" / MASK
        self.assertEqual(copied.read_bytes(), (pathlib.Path(ASSETS) / MASK).read_bytes())
        # The desktop loaded its mask without complaint.
        board.wait_for("Startup complete")
        self.assertFalse([line for line in board.lines if "AnimImage" in line], board.lines)


if __name__ == "__main__":
    unittest.main()
