#!/usr/bin/python3
"""The co-processor program's status lights on channel 3, on its own; the
commands are built with struct, apart from the program's decoder."""

import struct
import unittest

from coprocessor.lights import StatusLights


class Link:
    def __init__(self):
        self.counters = {}

    def count(self, name, n=1):
        self.counters[name] = self.counters.get(name, 0) + n

    def log(self, text):
        pass


def preset(number, r, g, b, a):
    return struct.pack("<BBBBB3xB3x", number, b, g, r, a, 0)


def brightness(fraction):
    return struct.pack("<f4xB3x", fraction, 1)


class LightsTest(unittest.TestCase):
    def setUp(self):
        self.link = Link()
        self.lights = StatusLights(self.link)

    def test_known_bytes_of_static_red(self):
        command = bytes.fromhex("010000ffff00000000000000")
        self.assertEqual(command, preset(1, 255, 0, 0, 255))
        self.lights.on_message(command)
        self.assertEqual(self.lights.describe(), "preset=1 name=static_color color=ff0000ff brightness=none")

    def test_presets_and_brightness(self):
        cases = [
            (preset(4, 1, 2, 3, 4), "preset=4 name=blink color=01020304 brightness=none"),
            (brightness(0.9), "preset=4 name=blink color=01020304 brightness=0.9"),
            (brightness(0.0), "preset=4 name=blink color=01020304 brightness=0"),
            (preset(0, 0, 0, 0, 0), "preset=0 name=off color=00000000 brightness=0"),
        ]
        for command, state in cases:
            with self.subTest(command=command.hex()):
                self.lights.on_message(command)
                self.assertEqual(self.lights.describe(), state)
        self.assertEqual(self.lights.history, [command for command, _ in cases])

    def test_malformed_commands_change_nothing(self):
        bad = [
            preset(1, 1, 1, 1, 1)[:11],
            preset(1, 1, 1, 1, 1) + b"\0",
            preset(5, 1, 1, 1, 1),
            bytes.fromhex("010000ffff00000002000000"),  # unknown id
            bytes.fromhex("010000ffff01000000000000"),  # reserved byte set
            bytes.fromhex("6666663f0100000001000000"),  # byte 4 of a brightness
        ]
        for command in bad:
            with self.subTest(command=command.hex()):
                self.lights.on_message(command)
                self.assertEqual(self.lights.describe(), "preset=0 name=off color=00000000 brightness=none")
        self.assertEqual(self.link.counters["lights_bad"], len(bad))


if __name__ == "__main__":
    unittest.main()
