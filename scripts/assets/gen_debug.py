"""Assets of the debug and test applications: the debug list's icons, the
lab-test picture, the players' test files and the sounds of the sound and
dummy tests."""

import json

import formats


def _icon(out, path, size):
    """A plain square outline with a dot in the middle, the shape in the
    alpha channel (the menus recolour it)."""
    def pixel(x, y):
        edge = x in (0, size - 1) or y in (0, size - 1)
        centre = abs(x - size // 2) <= size // 6 and abs(y - size // 2) <= size // 6
        return (255, 255, 255, 255) if edge or centre else (0, 0, 0, 0)
    formats.write_bin_image(out / path, size, size, formats.CF_ARGB8888, pixel)


def _test_anim_frame(i, width=72, height=16):
    """A vertical white bar moving right one column a frame."""
    return formats.rgb888_frame(width, height,
                                lambda x, y: (255, 255, 255) if x == i % width else (0, 0, 0))


def _wave_lottie():
    """A 72x16 Lottie of two seconds that loops: a white bar sweeps to the
    right edge and back while it swells and shrinks, so every frame differs
    from the one half a loop later. The bar's offset inside its layer is the
    slot "wave_offset", which the Lottie player moves with the encoder."""
    def linear(values):
        # Keyframes at frames 0, 30 and 60 with straight easing: the last
        # equals the first, so the loop has no jump.
        keys = []
        for frame, value in zip((0, 30, 60), values):
            key = {"t": frame, "s": value}
            if frame != 60:
                key.update({"i": {"x": [1], "y": [1]}, "o": {"x": [0], "y": [0]}})
            keys.append(key)
        return {"a": 1, "k": keys}
    return {
        "v": "5.7.0", "fr": 30, "ip": 0, "op": 60, "w": 72, "h": 16, "nm": "wave", "ddd": 0,
        "assets": [],
        "slots": {"wave_offset": {"p": {"a": 0, "k": [0, 0]}}},
        "layers": [{
            "ddd": 0, "ind": 1, "ty": 4, "nm": "bar", "sr": 1, "ip": 0, "op": 60, "st": 0,
            "ks": {"o": {"a": 0, "k": 100}, "r": {"a": 0, "k": 0},
                   "p": linear([[10, 8, 0], [62, 8, 0], [10, 8, 0]]),
                   "a": {"a": 0, "k": [0, 0, 0]},
                   "s": {"a": 0, "k": [100, 100, 100]}},
            "shapes": [{"ty": "gr", "nm": "g", "it": [
                {"ty": "rc", "nm": "r", "d": 1, "s": linear([[20, 6], [20, 14], [20, 6]]),
                 "p": {"a": 0, "k": [0, 0], "sid": "wave_offset"}, "r": {"a": 0, "k": 0}},
                {"ty": "fl", "nm": "f", "c": {"a": 0, "k": [1, 1, 1, 1]}, "o": {"a": 0, "k": 100},
                 "r": 1},
                {"ty": "tr", "p": {"a": 0, "k": [0, 0]}, "a": {"a": 0, "k": [0, 0]},
                 "s": {"a": 0, "k": [100, 100]}, "r": {"a": 0, "k": 0}, "o": {"a": 0, "k": 100}},
            ]}],
        }],
    }


def generate(out):
    _icon(out, "apps_assets/debug_app_list/images/bug_front_7x7.bin", 7)
    _icon(out, "apps_assets/debug_app_list/images/bug_back_12x12.bin", 12)
    formats.write_bin_image(out / "apps_assets/debug/images/lab_test_front_display_72x16.bin",
                            72, 16, formats.CF_RGB888,
                            lambda x, y: (255, 255, 255) if (x // 8 + y // 8) % 2 == 0 else (0, 0, 0))
    formats.write_anim(out / "animations" / "test.anim", 72, 16,
                       [_test_anim_frame(i) for i in range(24)], 24)
    formats._write(out / "apps_assets" / "lottie_player" / "wave.json",
                   json.dumps(_wave_lottie()).encode())
    formats.write_sound(out / "audio" / "test.snd", formats.tone(880, 0.2))
    for key, freq in (("START", 440), ("BACK", 330), ("OK", 660)):
        formats.write_sound(out / "sound" / key / ("beep_%d.snd" % freq), formats.tone(freq, 0.1))
