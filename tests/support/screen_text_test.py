"""The text finder of the screen checks, against pictures drawn by PIL's own
bitmap-font text drawing: a text drawn whole is found (also dark on a lit
row, and in colour), one clipped by a column, wrapped onto two lines or
drawn over is not."""
import gzip
import io
import os
import shutil
import tempfile
import unittest

from PIL import Image, ImageDraw, ImageFont, PcfFontFile

from support import screen_text


def pil_font(name):
    """The misc-fixed face as PIL's own bitmap font."""
    folder = tempfile.mkdtemp(prefix="orlume-font-")
    try:
        with gzip.open(os.path.join(screen_text.FONT_DIR, name + ".pcf.gz")) as f:
            PcfFontFile.PcfFontFile(io.BytesIO(f.read())).save(os.path.join(folder, name))
        return ImageFont.load(os.path.join(folder, name + ".pil"))
    finally:
        shutil.rmtree(folder)


def picture(lines, name="6x9", size=(160, 80), ground=0, ink=255, mode="L"):
    image = Image.new(mode, size, ground)
    draw = ImageDraw.Draw(image)
    font = pil_font(name)
    for (x, y), text in lines:
        draw.text((x, y), text, font=font, fill=ink)
    return image


def screen_of(image):
    path = os.path.join(tempfile.mkdtemp(prefix="orlume-screen-"), "shot.png")
    try:
        image.save(path)
        return screen_text.Screen.from_png(path)
    finally:
        shutil.rmtree(os.path.dirname(path))


class ScreenTextTest(unittest.TestCase):
    def test_whole_text_is_found_in_its_face(self):
        cases = [("6x9", "Connect Orlume"), ("5x8", "Current version:"), ("10x20", "SETTINGS"),
                 ("4x6", "1/3"), ("5x7", "Pattern: Fill")]
        for name, text in cases:
            with self.subTest(font=name, text=text):
                found = screen_of(picture([((7, 20), text)], name)).find(text)
                self.assertIsNotNone(found)
                self.assertEqual(found[0], name)

    def test_dark_on_a_lit_row_and_colour_on_black_are_found(self):
        row = Image.new("L", (160, 80), 0)
        ImageDraw.Draw(row).rectangle((0, 26, 159, 42), fill=255)
        ImageDraw.Draw(row).text((10, 30), "BRIGHTNESS", font=pil_font("6x9"), fill=0)
        self.assertIsNotNone(screen_of(row).find("BRIGHTNESS"))
        red = picture([((2, 4), "DONE")], "5x8", size=(72, 16), ink=(150, 0, 0), mode="RGB")
        self.assertIsNotNone(screen_of(red).find("DONE"))

    def test_cut_wrapped_or_overdrawn_text_is_not_found(self):
        whole = picture([((4, 10), "Interval")])
        clipped = whole.copy()
        ImageDraw.Draw(clipped).rectangle((40, 0, 159, 79), fill=0)  # the last letters cut off
        wrapped = picture([((4, 10), "Inter"), ((4, 20), "val")])
        overdrawn = whole.copy()
        ImageDraw.Draw(overdrawn).line((4, 14, 60, 14), fill=255)
        self.assertIsNotNone(screen_of(whole).find("Interval"))
        for what, image in (("clipped", clipped), ("wrapped", wrapped), ("overdrawn", overdrawn)):
            with self.subTest(what):
                self.assertIsNone(screen_of(image).find("Interval"))

    def test_a_text_on_a_screen_too_small_for_it_is_missing(self):
        screen = screen_of(picture([((0, 0), "Not Implemented")], size=(72, 16)))
        self.assertEqual(screen.missing(["Not Implemented", "Not Imple"]), ["Not Implemented"])


if __name__ == "__main__":
    unittest.main()
