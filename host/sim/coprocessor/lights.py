"""Channel 3: the status lights' commands, kept as the LEDs' state."""

import struct

CHANNEL_STATUS_LIGHTS = 3

LIGHTS_COMMAND_SIZE = 12
LIGHTS_PRESETS = ("off", "static_color", "fade", "rainbow_gradient", "blink")


class StatusLights:
    """Channel 3: 12-byte commands from the firmware, kept as the LEDs' state.

    RunPreset (id 0 at byte 8): preset, then b, g, r, a. SetBrightness (id 1):
    a little-endian float fraction in bytes 0..3. Reserved bytes are zero."""

    def __init__(self, link):
        self.link = link
        self.preset = 0
        self.color = (0, 0, 0, 0)  # r, g, b, a
        self.brightness = None  # fraction, None until told
        self.history = []  # raw commands, the last 64

    def on_message(self, payload):
        if len(payload) != LIGHTS_COMMAND_SIZE:
            self.link.count("lights_bad")
            self.link.log("status lights: %d bytes, not 12" % len(payload))
            return
        ident = payload[8]
        reserved = payload[5:8] + payload[9:12] + (payload[4:5] if ident == 1 else b"")
        if ident not in (0, 1) or any(reserved):
            self.link.count("lights_bad")
            self.link.log("status lights: unknown command %s" % payload.hex())
            return
        self.history.append(bytes(payload))
        del self.history[:-64]
        if ident == 0:
            if payload[0] >= len(LIGHTS_PRESETS):
                self.link.count("lights_bad")
                return
            self.preset = payload[0]
            self.color = (payload[3], payload[2], payload[1], payload[4])
            self.link.count("lights_presets")
            self.link.log("status lights: %s #%02x%02x%02x%02x" % ((LIGHTS_PRESETS[self.preset],) + self.color))
        else:
            (self.brightness,) = struct.unpack_from("<f", payload, 0)
            self.link.count("lights_brightness")
            self.link.log("status lights: brightness %.2f" % self.brightness)

    def describe(self):
        brightness = "none" if self.brightness is None else "%.6g" % self.brightness
        return "preset=%d name=%s color=%02x%02x%02x%02x brightness=%s" % (
            (self.preset, LIGHTS_PRESETS[self.preset]) + self.color + (brightness,))
