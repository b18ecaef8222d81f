"""soft_off's turn-off animation on the front display: a white line that
shrinks to the centre and fades out, played once."""

import formats

WIDTH = 72
HEIGHT = 16
FRAMES = 30
FPS = 30


def _frame(i):
    half = (WIDTH / 2) * (1 - i / (FRAMES - 1))
    level = int(255 * (1 - i / FRAMES))

    def pixel(x, y):
        lit = y in (7, 8) and abs(x + 0.5 - WIDTH / 2) <= half
        return (level, level, level) if lit else (0, 0, 0)

    return formats.rgb888_frame(WIDTH, HEIGHT, pixel)


def generate(out):
    formats.write_anim(out / "apps_assets" / "soft_off" / "animations" / "turn_off_72x16.anim",
                       WIDTH, HEIGHT, [_frame(i) for i in range(FRAMES)], FPS)
