"""The asset generator writes every focus-timer and custom asset the
firmware names, each readable in its own format with the size its name
gives, and the waiting animations hold the frames the next screen plays."""

import pathlib
import re
import struct
import subprocess
import sys
import tempfile
import unittest

from support.source_tree import SOURCE_DIR

ROOT = pathlib.Path(SOURCE_DIR)
SOURCES = [ROOT / "applications" / "main" / d for d in ("vorn", "vorn_widgets", "custom")]
PATH_RE = re.compile(r'"/ext/(apps_assets/(?:vorn|custom)/[^"]+)"')


def named_paths():
    paths = set()
    for folder in SOURCES:
        for source in folder.glob("*.[ch]*"):
            for m in PATH_RE.finditer(source.read_text()):
                # The custom mode names absent sources on purpose.
                if "/NULL_" not in m.group(1):
                    paths.add(m.group(1))
    return sorted(paths)


class VornAssetsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = pathlib.Path(cls.tmp.name)
        subprocess.run([sys.executable, str(ROOT / "scripts" / "assets" / "generate.py"),
                        str(cls.out)], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def size_of(self, path):
        m = re.search(r"_(\d+)x(\d+)\.(anim|bin)$", path)
        return (int(m.group(1)), int(m.group(2))) if m else None

    def test_every_named_asset_is_generated_in_its_format_and_size(self):
        paths = named_paths()
        self.assertGreater(len(paths), 40, "the sources name the assets")
        for rel in paths:
            with self.subTest(rel):
                data = (self.out / rel).read_bytes()
                size = self.size_of(rel)
                if rel.endswith(".anim"):
                    magic, version, fps, bpp, w, h, count = struct.unpack("<7I", data[:28])
                    self.assertEqual((magic, version), (105, 0))
                    self.assertTrue(0 < fps <= 100)
                    self.assertEqual(len(data), 28 + w * h * bpp * count)
                    self.assertEqual((w, h), size)
                elif rel.endswith(".bin"):
                    magic, cf, _flags, w, h, stride, _ = struct.unpack("<BBHHHHH", data[:12])
                    self.assertEqual(magic, 0x19)
                    self.assertEqual((w, h), size)
                    self.assertEqual(len(data), 12 + stride * h)
                else:
                    self.assertTrue(rel.endswith(".snd"))
                    self.assertGreater(len(data), 0)
                    self.assertEqual(len(data) % 2, 0)

    def test_frame_counts_the_screens_rely_on(self):
        cases = [("vorn/animations/finish_waiting_72x16.anim", 186),
                 ("vorn/animations/vorn_waiting_72x16.anim", 186),
                 ("vorn/animations/rest_waiting_72x16.anim", 186),
                 ("vorn/animations/start_menu_31x16.anim", 2 * (120 + 10)),
                 ("custom/animations/start_menu_31x16.anim", 2 * (120 + 10)),
                 ("vorn/animations/progress_bar_vorn_71x1.anim", 60),
                 ("vorn/animations/progress_bar_rest_71x1.anim", 60)]
        for rel, frames in cases:
            with self.subTest(rel):
                data = (self.out / "apps_assets" / rel).read_bytes()
                self.assertGreaterEqual(struct.unpack("<7I", data[:28])[6], frames)


if __name__ == "__main__":
    unittest.main()
