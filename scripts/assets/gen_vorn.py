"""Stand-in assets of the focus timer (/ext/apps_assets/vorn): words drawn
in a small block font, plain shapes for icons, curtains and washes for the
scene transitions, short tones for the sounds. Sizes, frame counts and
formats are the ones the application plays."""

import math

import formats

FPS = 30
RED = (220, 0, 0)
GREEN = (20, 200, 80)
WHITE = (255, 255, 255)

# 3x5 block letters, rows top to bottom, "#" lit.
_GLYPHS = {
    "A": ["###", "#.#", "###", "#.#", "#.#"], "C": ["###", "#..", "#..", "#..", "###"],
    "D": ["##.", "#.#", "#.#", "#.#", "##."], "E": ["###", "#..", "##.", "#..", "###"],
    "H": ["#.#", "#.#", "###", "#.#", "#.#"], "I": ["###", ".#.", ".#.", ".#.", "###"],
    "K": ["#.#", "##.", "#..", "##.", "#.#"], "M": ["#.#", "###", "###", "#.#", "#.#"],
    "N": ["##.", "#.#", "#.#", "#.#", "#.#"], "O": ["###", "#.#", "#.#", "#.#", "###"],
    "P": ["###", "#.#", "###", "#..", "#.."], "R": ["##.", "#.#", "##.", "#.#", "#.#"],
    "S": ["###", "#..", "###", "..#", "###"], "T": ["###", ".#.", ".#.", ".#.", ".#."],
    "U": ["#.#", "#.#", "#.#", "#.#", "###"], "V": ["#.#", "#.#", "#.#", "#.#", ".#."],
    "W": ["#.#", "#.#", "###", "###", "#.#"], "!": [".#.", ".#.", ".#.", "...", ".#."],
    " ": ["...", "...", "...", "...", "..."],
}


def text_mask(text, scale=1):
    """Lit pixels of text as a set of (x, y), and its width and height."""
    lit = set()
    x0 = 0
    for ch in text.upper():
        glyph = _GLYPHS.get(ch, _GLYPHS[" "])
        for gy, row in enumerate(glyph):
            for gx, c in enumerate(row):
                if c == "#":
                    for sx in range(scale):
                        for sy in range(scale):
                            lit.add((x0 + gx * scale + sx, gy * scale + sy))
        x0 += 4 * scale
    return lit, max(0, x0 - scale), 5 * scale


def word_frame(width, height, text, color, level=1.0, scale=1, shift=0):
    lit, w, h = text_mask(text, scale)
    ox = (width - w) // 2 + shift
    oy = (height - h) // 2
    c = tuple(int(v * level) for v in color)

    def pixel(x, y):
        return c if (x - ox, y - oy) in lit else (0, 0, 0)

    return formats.rgb888_frame(width, height, pixel)


def pulse(i, frames):
    return 0.55 + 0.45 * math.sin(2 * math.pi * i / frames) ** 2


def word_anim(path, width, height, text, color, frames=30, scale=1):
    formats.write_anim(path, width, height,
                       [word_frame(width, height, text, color, pulse(i, frames), scale)
                        for i in range(frames)], FPS)


def curtain_frames(width, height, frames, tint=(255, 255, 255), shape="wipe"):
    """Black to full tint: the mask kinds add or multiply it onto the picture."""
    out = []
    for i in range(frames):
        t = i / max(1, frames - 1)

        def pixel(x, y, t=t):
            if shape == "oval":
                dx = (x - width / 2) / (width / 2)
                dy = (y - height / 2) / (height / 2)
                inside = math.hypot(dx, dy) <= t * 1.5
                v = 1.0 if inside else 0.0
            elif shape == "flash":
                v = 1.0 - abs(2 * t - 1)
            else:
                v = 1.0 if x <= t * (width + 4) - 4 + y % 2 else 0.0
            return tuple(int(c * v) for c in tint)

        out.append(formats.rgb888_frame(width, height, pixel))
    return out


def waiting_anim(path, text, color):
    # Frames 0-179 loop the waiting word, 180-185 answer a pressed Start.
    frames = [word_frame(72, 16, text, color, pulse(i, 60)) for i in range(180)]
    frames += [word_frame(72, 16, text, color, 1.0, shift=(1 if i % 2 else -1)) for i in range(6)]
    formats.write_anim(path, 72, 16, frames, FPS)


def icon(path, width, height, draw, color=WHITE):
    """The shape in the alpha channel: a theme that recolours the image
    tints the shape and leaves the rest transparent."""
    def pixel(x, y):
        return color + (255,) if draw(x, y) else (0, 0, 0, 0)

    formats.write_bin_image(path, width, height, formats.CF_ARGB8888, pixel)


def word_image(path, width, height, text, color=WHITE):
    lit, w, h = text_mask(text)
    ox, oy = (width - w) // 2, (height - h) // 2
    icon(path, width, height, lambda x, y: (x - ox, y - oy) in lit, color)


def menu_anim(path, width, height, items, idle=120, transition=10):
    """Two items, each an idle loop then a slide to the other item."""
    frames = []
    for index, text in enumerate(items):
        for i in range(idle):
            frames.append(word_frame(width, height, text, WHITE, pulse(i, idle)))
        other = items[1 - index]
        for i in range(transition):
            shift = int((i + 1) * width / transition)
            direction = -1 if index == 0 else 1
            lit_a, wa, ha = text_mask(text)
            lit_b, wb, hb = text_mask(other)
            oa = (width - wa) // 2 + direction * shift
            ob = (width - wb) // 2 + direction * shift - direction * width
            oy = (height - 5) // 2

            def pixel(x, y, oa=oa, ob=ob):
                lit = (x - oa, y - oy) in lit_a or (x - ob, y - oy) in lit_b
                return WHITE if lit else (0, 0, 0)

            frames.append(formats.rgb888_frame(width, height, pixel))
    formats.write_anim(path, width, height, frames, FPS)


def common_menu_assets(root, header_text, header_width):
    images = root / "images"
    word_image(images / ("header_%s_%dx16.bin" % (root.name, header_width)), header_width, 16,
               header_text)
    icon(images / "start_12x12.bin", 12, 12,
         lambda x, y: 1 <= y <= 10 and 3 <= x <= 3 + (y if y < 6 else 11 - y))
    icon(images / "setup_12x12.bin", 12, 12,
         lambda x, y: 2 <= math.hypot(x - 5.5, y - 5.5) <= 5)
    icon(images / "theme_8x8.bin", 8, 8, lambda x, y: (x + y) % 3 == 0)
    icon(images / "theme_12x12.bin", 12, 12, lambda x, y: (x + y) % 4 == 0)
    anims = root / "animations"
    formats.write_anim(anims / "transition_select_72x16.anim", 72, 16,
                       curtain_frames(72, 16, 12, shape="flash"), FPS)
    menu_anim(anims / "start_menu_31x16.anim", 31, 16, ["START", "SETUP"])


def generate(out):
    root = out / "apps_assets" / "vorn"
    images = root / "images"
    anims = root / "animations"
    sounds = root / "sounds"
    common_menu_assets(root, "VORN", 39)

    icon(images / "timer_8x8.bin", 8, 8,
         lambda x, y: abs(math.hypot(x - 3.5, y - 3.5) - 3) < 0.8 or (x == 3 and 2 <= y <= 4))
    icon(images / "timer_12x12.bin", 12, 12,
         lambda x, y: abs(math.hypot(x - 5.5, y - 5.5) - 5) < 0.8 or (x == 5 and 3 <= y <= 6))
    icon(images / "pause_5x5.bin", 5, 5, lambda x, y: x in (0, 1, 3, 4))
    tick = {(0, 2), (1, 3), (2, 4), (3, 3), (4, 2), (5, 1), (5, 0)}
    icon(images / "tick_red_6x5.bin", 6, 5, lambda x, y: (x, y) in tick, RED)
    word_image(images / "rest_done_72x16.bin", 72, 16, "REST DONE", GREEN)
    icon(images / "active_indicator_left_28x7.bin", 28, 7, lambda x, y: y == 3 and x % 3 != 2, (0, 0, 0))
    icon(images / "active_indicator_right_28x7.bin", 28, 7, lambda x, y: y == 3 and x % 3 != 0, (0, 0, 0))

    word_anim(anims / "start_logo_41x16.anim", 41, 16, "VORN", RED)
    # A dim wash behind the overview's numbers.
    formats.write_anim(anims / "overview_72x16.anim", 72, 16,
                       [formats.rgb888_frame(72, 16, lambda x, y, i=i: (
                           int(24 * max(0.0, 1 - abs(x - i * 4) / 24.0)),) * 3)
                        for i in range(20)], FPS)
    formats.write_anim(anims / "transition_oval_72x16.anim", 72, 16,
                       curtain_frames(72, 16, 12, shape="oval"), FPS)
    formats.write_anim(anims / "transition_skip_72x16.anim", 72, 16,
                       curtain_frames(72, 16, 10), FPS)
    formats.write_anim(anims / "transition_select_red_72x16.anim", 72, 16,
                       curtain_frames(72, 16, 12, RED, "flash"), FPS)
    formats.write_anim(anims / "transition_select_green_72x16.anim", 72, 16,
                       curtain_frames(72, 16, 12, GREEN, "flash"), FPS)
    formats.write_anim(anims / "transition_done_red_72x16.anim", 72, 16,
                       curtain_frames(72, 16, 14, RED), FPS)
    formats.write_anim(anims / "transition_done_green_72x16.anim", 72, 16,
                       curtain_frames(72, 16, 14, GREEN), FPS)
    formats.write_anim(anims / "transition_pause_72x16.anim", 72, 16,
                       curtain_frames(72, 16, 10, (60, 60, 60), "flash"), FPS)
    waiting_anim(anims / "finish_waiting_72x16.anim", "DONE!", WHITE)
    waiting_anim(anims / "vorn_waiting_72x16.anim", "WORK", RED)
    waiting_anim(anims / "rest_waiting_72x16.anim", "REST", GREEN)
    word_anim(anims / "vorn_label_40x14.anim", 40, 14, "WORK", RED)
    word_anim(anims / "rest_label_40x14.anim", 40, 14, "REST", GREEN)
    word_anim(anims / "vorn_label_70x14.anim", 70, 14, "WORK", RED, scale=2)
    word_anim(anims / "rest_label_70x14.anim", 70, 14, "REST", GREEN, scale=2)
    formats.write_anim(anims / "vorn_label_transition_70x14.anim", 70, 14,
                       [word_frame(70, 14, "WORK", RED, 1.0, 2 if i < 10 else 1)
                        for i in range(20)], FPS)
    for name, color in (("vorn", RED), ("rest", GREEN)):
        formats.write_anim(anims / ("progress_bar_%s_71x1.anim" % name), 71, 1,
                           [formats.rgb888_frame(71, 1, lambda x, y, i=i, c=color: tuple(
                               int(v * (0.6 + 0.4 * math.sin((x + i) / 4.0) ** 2)) for v in c))
                            for i in range(60)], FPS)

    formats.write_sound(sounds / "countdown_tick.snd", formats.tone(880, 0.08))
    formats.write_sound(sounds / "countdown_finish.snd", formats.tone(1320, 0.35))
    formats.write_sound(sounds / "session_completed.snd",
                        formats.tone(660, 0.15) + formats.tone(880, 0.15) + formats.tone(1320, 0.3))
