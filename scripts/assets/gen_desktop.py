"""The desktop's mask transition: multiplied onto the front display after a
fade to black, so black hides and white shows what lies beneath.

Frames 0 to 9 (played for a move down) open a curtain from the left edge,
frames 10 to 19 (a move up) from the right edge; each range starts all black
and ends all white, with a soft edge of a few pixels.
"""

import formats

WIDTH = 72
HEIGHT = 16
STEPS = 10
SOFT = 12
FPS = 30


def _curtain(step, from_left):
    # The edge runs from fully closed (step 0: black) to fully open.
    travel = WIDTH + SOFT
    edge = travel * step / (STEPS - 1) - SOFT

    def pixel(x, y):
        pos = x if from_left else WIDTH - 1 - x
        t = (edge + SOFT - pos) / SOFT
        level = int(round(255 * max(0.0, min(1.0, t))))
        return (level, level, level)

    return formats.rgb888_frame(WIDTH, HEIGHT, pixel)


def frames():
    return ([_curtain(i, True) for i in range(STEPS)] +
            [_curtain(i, False) for i in range(STEPS)])


def generate(out):
    formats.write_anim(out / "apps_assets" / "desktop" / "animations" /
                       "hosizontal_mask_transition_72x16.anim", WIDTH, HEIGHT, frames(), FPS)
