"""Shared GUI animations: the title card's background wave, added onto
whatever the card shows (black adds nothing)."""

import math

import formats

WIDTH = 72
HEIGHT = 16
FRAMES = 36
FPS = 30


def _wave(i):
    # A band of light crossing from left to right, its brightness following
    # a sine so that it fades in and out.
    centre = -12 + (WIDTH + 24) * i / (FRAMES - 1)
    strength = math.sin(math.pi * i / (FRAMES - 1))

    def pixel(x, y):
        d = abs(x - centre + (y - HEIGHT / 2) * 0.5)
        v = max(0.0, 1.0 - d / 10.0) * strength
        return (int(40 * v), int(90 * v), int(160 * v))

    return formats.rgb888_frame(WIDTH, HEIGHT, pixel)


def generate(out):
    formats.write_anim(out / "apps_assets" / "gui" / "animations" / "wave_invitation_72x16.anim",
                       WIDTH, HEIGHT, [_wave(i) for i in range(FRAMES)], FPS)
