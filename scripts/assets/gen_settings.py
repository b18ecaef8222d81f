"""Icons, title animations and the volume sound of the settings menu, the
applications menu and the settings applications: plain shapes drawn from
a few geometric rules, white on the back display, coloured on the front."""

import math

import formats

WHITE = (255, 255, 255)
BLUE = (60, 140, 255)
AMBER = (255, 190, 40)
GREEN = (40, 210, 90)
RED = (255, 60, 50)
FPS = 30


def _norm(x, y, w, h):
    """Pixel centre in -1..1 on both axes."""
    return (2 * (x + 0.5) / w - 1, 2 * (y + 0.5) / h - 1)


def ring(x, y, w, h):
    u, v = _norm(x, y, w, h)
    r = math.hypot(u, v)
    return 0.55 <= r <= 1.0


def gear(x, y, w, h):
    u, v = _norm(x, y, w, h)
    r = math.hypot(u, v)
    teeth = 0.75 + 0.25 * (math.cos(6 * math.atan2(v, u)) > 0)
    return 0.3 <= r <= teeth


def dot_grid(x, y, w, h):
    cell_w, cell_h = max(1, w // 3), max(1, h // 3)
    return (x % cell_w) < max(1, cell_w - 1) and (y % cell_h) < max(1, cell_h - 1)


def rune(x, y, w, h):
    """A Bluetooth-like rune: a vertical stroke with two arrow tips."""
    u, v = _norm(x, y, w, h)
    stroke = abs(u) < 2.0 / w
    tips = abs(abs(u) - (0.5 - abs(v - 0.5 if v > 0 else v + 0.5))) < 2.0 / w and u >= -0.1
    return stroke or tips


def sun(x, y, w, h):
    u, v = _norm(x, y, w, h)
    r = math.hypot(u, v)
    rays = r > 0.7 and (abs(u) < 1.5 / w or abs(v) < 1.5 / h or abs(abs(u) - abs(v)) < 1.5 / w)
    return r <= 0.45 or rays


def speaker(x, y, w, h, on=True):
    u, v = _norm(x, y, w, h)
    body = u < -0.1 and abs(v) <= 0.35 + max(0.0, u + 0.6) * 0.9 and u > -0.9
    if on:
        wave = u > 0.15 and abs(math.hypot(u + 0.1, v) - 0.75) < 1.6 / w and abs(v) < 0.7
    else:
        wave = u > 0.2 and abs(abs(u - 0.6) - abs(v)) < 1.6 / w and abs(v) < 0.4
    return body or wave


def chip(x, y, w, h):
    u, v = _norm(x, y, w, h)
    body = abs(u) <= 0.6 and abs(v) <= 0.6
    pins = (abs(u) > 0.6 or abs(v) > 0.6) and ((x % 2 == 0 and abs(v) <= 0.6) or (y % 2 == 0 and abs(u) <= 0.6))
    return body or pins


def arrow_down(x, y, w, h):
    u, v = _norm(x, y, w, h)
    shaft = abs(u) < 0.2 and v < 0.2
    head = v >= 0.0 and abs(u) <= 0.8 - v * 0.8
    base = v > 0.8
    return shaft or head or base


def house(x, y, w, h):
    u, v = _norm(x, y, w, h)
    roof = v < -0.1 and abs(u) <= (v + 1.0) * 1.05
    walls = v >= -0.1 and abs(u) <= 0.7 and not (abs(u) < 0.2 and v > 0.3)
    return roof or walls


def info(x, y, w, h):
    u, v = _norm(x, y, w, h)
    return abs(u) < 1.5 / w and (v < -0.55 or v > -0.2)


def wifi(x, y, w, h):
    u, v = _norm(x, y, w, h)
    r = math.hypot(u, v - 0.9)
    arcs = v < 0.9 and abs(u) <= (0.9 - v) * 1.1 and any(abs(r - k) < 1.2 / h for k in (0.45, 1.0, 1.55))
    return arcs or r < 0.25


def spinner(x, y, w, h):
    u, v = _norm(x, y, w, h)
    r = math.hypot(u, v)
    return 0.55 <= r <= 1.0 and math.atan2(v, u) > -math.pi / 2


def checkmark(x, y, w, h):
    u, v = _norm(x, y, w, h)
    short = u < -0.2 and abs(v - (u + 0.9) * 0.9 + 0.0) < 2.2 / h
    long = u >= -0.3 and abs(v - (0.55 - (u + 0.3) * 1.2)) < 2.2 / h
    return short or long


def cross(x, y, w, h):
    u, v = _norm(x, y, w, h)
    return abs(u - v) < 2.0 / w or abs(u + v) < 2.0 / w


def apps(x, y, w, h):
    return dot_grid(x, y, w, h)


def clock(x, y, w, h):
    u, v = _norm(x, y, w, h)
    r = math.hypot(u, v)
    hands = (abs(u) < 1.2 / w and -0.7 < v <= 0) or (abs(v) < 1.2 / h and 0 <= u < 0.5)
    return 0.8 <= r <= 1.05 or hands


def matter_logo(x, y, w, h):
    u, v = _norm(x, y, w, h)
    # Three dots at the corners of a triangle, joined by thin strokes.
    points = [(0.0, -0.7), (-0.7, 0.6), (0.7, 0.6)]
    near = any(math.hypot(u - px, v - py) < 0.3 for px, py in points)
    return near


def icon(path, width, height, shape, color):
    """The shape in the alpha channel, as the menus' recolouring expects."""
    def pixel(x, y):
        return tuple(color) + (255,) if shape(x, y, width, height) else (0, 0, 0, 0)
    formats.write_bin_image(path, width, height, formats.CF_ARGB8888, pixel)


def title_anim(path, shape, color):
    """13x13 icon: frames 0-59 draw it in from the centre, 60-67 fade it out."""
    size = 13
    frames = []
    for i in range(68):
        if i < 60:
            reach, level = (i + 1) / 60, 1.0
        else:
            reach, level = 1.0, 1 - (i - 59) / 8

        def pixel(x, y, reach=reach, level=level):
            u, v = _norm(x, y, size, size)
            lit = shape(x, y, size, size) and math.hypot(u, v) <= reach * 1.5
            return tuple(int(c * level) for c in color) if lit else (0, 0, 0)

        frames.append(formats.rgb888_frame(size, size, pixel))
    formats.write_anim(path, size, size, frames, FPS)


def generate(out):
    root = out / "apps_assets"
    settings = root / "settings" / "images"
    icon(settings / "settings_back_7x7.bin", 7, 7, gear, WHITE)
    icon(settings / "settings_back_18x18.bin", 18, 18, gear, WHITE)
    icon(settings / "info_front_7x7.bin", 7, 7, info, BLUE)
    icon(settings / "wifi_front_7x7.bin", 7, 7, wifi, BLUE)
    icon(settings / "wifi_back_12x12.bin", 12, 12, wifi, WHITE)
    icon(settings / "spinner_front_7x7.bin", 7, 7, spinner, AMBER)
    icon(settings / "spinner_back_16x16.bin", 16, 16, spinner, WHITE)
    icon(settings / "checkmark_front_8x6.bin", 8, 6, checkmark, GREEN)
    icon(settings / "checkmark_back_12x10.bin", 12, 10, checkmark, WHITE)
    icon(settings / "cross_front_7x7.bin", 7, 7, cross, RED)
    icon(settings / "cross_back_10x11.bin", 10, 11, cross, WHITE)
    title_anim(root / "settings" / "animations" / "settings_front_13x13.anim", gear, WHITE)

    ble = root / "ble_settings" / "images"
    icon(ble / "ble_front_8x8.bin", 8, 8, rune, BLUE)
    icon(ble / "ble_back_12x12.bin", 12, 12, rune, WHITE)

    bright = root / "brightness_settings" / "images"
    icon(bright / "sun_front_7x7.bin", 7, 7, sun, AMBER)
    icon(bright / "sun_back_12x12.bin", 12, 12, sun, WHITE)

    sound = root / "sound_settings"
    icon(sound / "images" / "speaker_front_7x7.bin", 7, 7, speaker, GREEN)
    icon(sound / "images" / "speaker_on_front_7x7.bin", 7, 7, speaker, GREEN)
    icon(sound / "images" / "speaker_off_front_7x7.bin", 7, 7,
         lambda x, y, w, h: speaker(x, y, w, h, on=False), GREEN)
    icon(sound / "images" / "speaker_on_back_12x12.bin", 12, 12, speaker, WHITE)
    icon(sound / "images" / "speaker_off_back_12x12.bin", 12, 12,
         lambda x, y, w, h: speaker(x, y, w, h, on=False), WHITE)
    # A short two-note blip, played at the new volume after every step.
    formats.write_sound(sound / "sounds" / "volume_change.snd",
                        formats.tone(880, 0.05) + formats.tone(1320, 0.05))

    fw = root / "fw_update" / "images"
    icon(fw / "microchip_front_8x8.bin", 8, 8, chip, BLUE)
    icon(fw / "microchip_back_12x12.bin", 12, 12, chip, WHITE)
    icon(fw / "download_12x12.bin", 12, 12, arrow_down, WHITE)

    matter = root / "matter_settings" / "images"
    icon(matter / "house_front_7x7.bin", 7, 7, house, AMBER)
    icon(matter / "house_back_12x12.bin", 12, 12, house, WHITE)
    # Dark on the code view's white card.
    formats.write_bin_image(matter / "matter_back_14x14.bin", 14, 14, formats.CF_RGB888,
                            lambda x, y: (0, 0, 0) if matter_logo(x, y, 14, 14) else (255, 255, 255))

    menu = root / "apps_menu"
    icon(menu / "images" / "apps_menu_back_7x7.bin", 7, 7, apps, WHITE)
    icon(menu / "images" / "apps_menu_back_18x18.bin", 18, 18, apps, WHITE)
    icon(menu / "images" / "clock_front_8x8.bin", 8, 8, clock, BLUE)
    icon(menu / "images" / "clock_back_12x12.bin", 12, 12, clock, WHITE)
    title_anim(menu / "animations" / "apps_menu_front_13x13.anim", apps, WHITE)
