"""Finds text in display snapshots, with the bitmap fonts the firmware's
fonts are converted from (Debian's misc-fixed PCF files) read by PIL's own
PCF reader: a text counts as shown when its glyphs, laid out with the
font's advances, stand whole on one line of the snapshot, lit on a dark
ground or dark on a lit one (a selected row), with nothing else lit in the
box around the letters. A text that wraps, is clipped, scrolled off or
overdrawn is not found.

    screen = Screen.from_png("front.png")  # or Screen.from_levels(rows)
    screen.find("Brightness")  # (font, x, y) or None
"""
import gzip
import io
import os

from PIL import Image, PcfFontFile

FONT_DIR = "/usr/share/fonts/X11/misc"
# Every face the firmware's fonts are made from.
FONT_NAMES = ("4x6", "5x7", "5x8", "6x9", "6x12", "7x13", "10x20")
_fonts = {}


def _font(name):
    if name not in _fonts:
        with gzip.open(os.path.join(FONT_DIR, name + ".pcf.gz")) as f:
            _fonts[name] = PcfFontFile.PcfFontFile(io.BytesIO(f.read()))
    return _fonts[name]


def render(text, name):
    """The text's ink in font `name` as rows of "0" and "1", cropped to the
    ink; None when the font lacks a character."""
    font = _font(name)
    ink = {}
    pen = 0
    for ch in text:
        glyph = font.glyph[ord(ch)] if ord(ch) < 256 else None
        if glyph is None:
            return None
        (advance, _), (x0, y0, _, _), _, image = glyph
        if image is not None:
            width, height = image.size
            for y in range(height):
                for x in range(width):
                    if image.getpixel((x, y)):
                        ink[(pen + x0 + x, y0 + y)] = True
        pen += advance
    if not ink:
        return None
    xs = [x for x, _ in ink]
    ys = [y for _, y in ink]
    return ["".join("1" if (x, y) in ink else "0" for x in range(min(xs), max(xs) + 1))
            for y in range(min(ys), max(ys) + 1)]


class Screen:
    """A snapshot as grey levels, row by row (a colour pixel counts by its
    brightest channel)."""

    def __init__(self, rows):
        self.rows = rows
        self.height = len(rows)
        self.width = len(rows[0]) if rows else 0
        self._masks = {}

    @classmethod
    def from_png(cls, path, scale=1):
        with Image.open(path) as image:
            image = image.convert("RGB")
            width, height = image.size
            pixels = image.load()
            return cls([[max(pixels[x, y]) for x in range(0, width, scale)] for y in range(0, height, scale)])

    def levels(self):
        """The grey levels that occur, brightest last."""
        return sorted({v for row in self.rows for v in row})

    def _mask(self, threshold, inverted):
        key = (threshold, inverted)
        if key not in self._masks:
            self._masks[key] = ["".join("1" if (v >= threshold) != inverted else "0" for v in row)
                                for row in self.rows]
        return self._masks[key]

    def lit(self, threshold=1):
        """How many pixels are at `threshold` or brighter."""
        return sum(1 for row in self.rows for v in row if v >= threshold)

    def _find_in(self, mask, glyphs):
        first, height = glyphs[0], len(glyphs)
        for y in range(self.height - height + 1):
            x = mask[y].find(first)
            while x >= 0:
                if all(mask[y + i][x:x + len(first)] == glyphs[i] for i in range(height)):
                    return x, y
                x = mask[y].find(first, x + 1)
        return None

    def find(self, text, fonts=FONT_NAMES):
        """Where `text` stands whole on one line: (font, x, y) of its ink's
        top left, or None."""
        levels = [v for v in self.levels() if v > 0]
        for name in fonts:
            glyphs = render(text, name)
            if glyphs is None or len(glyphs) > self.height or len(glyphs[0]) > self.width:
                continue
            for threshold in levels:
                for inverted in (False, True):
                    at = self._find_in(self._mask(threshold, inverted), glyphs)
                    if at is not None:
                        return name, at[0], at[1]
        return None

    def missing(self, texts):
        """The texts of `texts` that are not found."""
        return [text for text in texts if self.find(text) is None]
