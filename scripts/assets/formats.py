"""Writers for the device's asset formats, shared by every gen_*.py module.

- ".anim": 28-byte header (seven unsigned 32-bit little-endian fields:
  magic 105, format version 0, fps, bytes per pixel, width, height, frame
  count) followed by the raw frames, row-major from the top left; RGB888
  pixels are stored blue, green, red; L8 is one grey byte a pixel.
- ".bin" image: LVGL's image file (12-byte header: magic 0x19, colour
  format, flags, width, height, stride as 16-bit fields, 2 reserved bytes;
  the palette for indexed formats; then the rows).
- ".snd": raw signed 16-bit little-endian mono PCM at 44.1 kHz.

Every writer makes the parent folders and writes through a temporary name,
so an interrupted run leaves no half-written asset.
"""

import math
import os
import pathlib
import struct

ANIM_MAGIC = 105
ANIM_FORMAT_VERSION = 0
ANIM_MAX_FPS = 100
ANIM_HEADER_SIZE = 28

BIN_MAGIC = 0x19
# LVGL colour format codes the device's decoder takes.
CF_L8 = 0x06
CF_I1 = 0x07
CF_A8 = 0x0E
CF_RGB888 = 0x0F
CF_ARGB8888 = 0x10
_CF_BPP = {CF_L8: 8, CF_I1: 1, CF_A8: 8, CF_RGB888: 24, CF_ARGB8888: 32}

SOUND_RATE = 44100


def _write(path, data):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def anim_header(width, height, frame_count, fps, bytes_per_pixel):
    return struct.pack("<7I", ANIM_MAGIC, ANIM_FORMAT_VERSION, fps, bytes_per_pixel, width,
                       height, frame_count)


def anim_bytes(width, height, frames, fps, bytes_per_pixel=3):
    """`frames`: a list of byte strings of width x height x bytes_per_pixel
    each (RGB888 as blue, green, red)."""
    if bytes_per_pixel not in (1, 3):
        raise ValueError("bytes per pixel must be 1 (L8) or 3 (RGB888)")
    if not 0 <= fps <= ANIM_MAX_FPS:
        raise ValueError("fps must be 0 to 100")
    if width <= 0 or height <= 0 or not frames:
        raise ValueError("an animation needs a size and at least one frame")
    size = width * height * bytes_per_pixel
    for i, frame in enumerate(frames):
        if len(frame) != size:
            raise ValueError("frame %d has %d bytes, expected %d" % (i, len(frame), size))
    return anim_header(width, height, len(frames), fps, bytes_per_pixel) + b"".join(frames)


def write_anim(path, width, height, frames, fps, bytes_per_pixel=3):
    _write(path, anim_bytes(width, height, frames, fps, bytes_per_pixel))


def rgb888_frame(width, height, pixel):
    """A frame from pixel(x, y) -> (red, green, blue)."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            r, g, b = pixel(x, y)
            out += bytes((b, g, r))
    return bytes(out)


def bin_image_bytes(width, height, cf, pixel, palette=None):
    """pixel(x, y) gives (red, green, blue) for RGB888, (red, green, blue,
    alpha) for ARGB8888, a grey or alpha byte for L8 and A8, an index 0 or 1
    for I1 (palette: two (red, green, blue, alpha) entries)."""
    if cf not in _CF_BPP:
        raise ValueError("unsupported colour format 0x%02x" % cf)
    if not (0 < width <= 0xFFFF and 0 < height <= 0xFFFF):
        raise ValueError("image size not representable")
    bpp = _CF_BPP[cf]
    stride = (width * bpp + 7) // 8
    out = bytearray(struct.pack("<BBHHHHH", BIN_MAGIC, cf, 0, width, height, stride, 0))
    if cf == CF_I1:
        pal = palette or [(0, 0, 0, 0), (255, 255, 255, 255)]
        for r, g, b, a in pal:
            out += bytes((b, g, r, a))
    for y in range(height):
        row = bytearray(stride)
        for x in range(width):
            v = pixel(x, y)
            if cf == CF_RGB888:
                row[x * 3:x * 3 + 3] = bytes((v[2], v[1], v[0]))
            elif cf == CF_ARGB8888:
                row[x * 4:x * 4 + 4] = bytes((v[2], v[1], v[0], v[3]))
            elif cf in (CF_L8, CF_A8):
                row[x] = v
            elif v:
                row[x // 8] |= 0x80 >> (x % 8)
        out += row
    return bytes(out)


def write_bin_image(path, width, height, cf, pixel, palette=None):
    _write(path, bin_image_bytes(width, height, cf, pixel, palette))


def sound_bytes(samples):
    """Signed 16-bit samples, clamped."""
    return b"".join(struct.pack("<h", max(-32768, min(32767, int(s)))) for s in samples)


def tone(freq_hz, duration_s, amplitude=0.4, fade_s=0.005):
    """A sine tone with short fades so that it starts and ends without a click."""
    n = int(SOUND_RATE * duration_s)
    fade = max(1, int(SOUND_RATE * fade_s))
    out = []
    for i in range(n):
        env = min(1.0, i / fade, (n - 1 - i) / fade)
        out.append(32767 * amplitude * env * math.sin(2 * math.pi * freq_hz * i / SOUND_RATE))
    return out


def write_sound(path, samples):
    _write(path, sound_bytes(samples))
