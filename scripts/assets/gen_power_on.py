"""The first power-on animations. Frames 0 to 89 are the opening played
once; frames 90 to 329 loop seamlessly (a light travels across and back).
Front: 72x16 RGB888; back: 160x80 L8."""

import formats

FPS = 30
INTRO = 90
TOTAL = 330
LOOP = TOTAL - INTRO


def _travel(frame, span):
    # Position of the light in the loop: across and back once per loop.
    t = (frame - INTRO) / LOOP
    return span * (2 * t if t < 0.5 else 2 - 2 * t)


def _front_frame(frame):
    width, height = 72, 16
    if frame < INTRO:
        # A blue wipe from the left.
        edge = width * (frame + 1) / INTRO
        row = bytearray()
        for x in range(width):
            row += bytes((90, 30, 0)) if x < edge else bytes(3)
        return bytes(row) * height
    centre = _travel(frame, width - 1)
    row = bytearray()
    for x in range(width):
        level = max(0.0, 1.0 - abs(x - centre) / 6.0)
        row += bytes((90 + int(165 * level), 30 + int(200 * level), int(200 * level)))
    return bytes(row) * height


def _back_frame(frame):
    width, height = 160, 80
    border = bytes([255]) * width
    if frame < INTRO:
        level = int(255 * (frame + 1) / INTRO)
        inner = bytes([level]) + bytes(width - 2) + bytes([level])
        return bytes([level]) * width + inner * (height - 2) + bytes([level]) * width
    centre = _travel(frame, width - 1)
    inner = bytearray(width)
    for x in range(width):
        inner[x] = int(255 * max(0.0, 1.0 - abs(x - centre) / 10.0))
    inner[0] = inner[-1] = 255
    return border + bytes(inner) * (height - 2) + border


def generate(out):
    folder = out / "apps_assets" / "power_on" / "animations"
    formats.write_anim(folder / "front_power_on_72x16.anim", 72, 16,
                       [_front_frame(i) for i in range(TOTAL)], FPS)
    formats.write_anim(folder / "back_power_on_160x80.anim", 160, 80,
                       [_back_frame(i) for i in range(TOTAL)], FPS, bytes_per_pixel=1)
