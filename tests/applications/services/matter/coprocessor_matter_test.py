#!/usr/bin/python3
"""The co-processor program's channel 8 on its own; frames are built here
with bytes, apart from the program's own builders."""

import unittest

from coprocessor.matter import Matter


class Loop:
    def __init__(self):
        self.timers = []

    def later(self, delay, callback):
        entry = [delay, callback]
        self.timers.append(entry)
        return entry

    def cancel(self, entry):
        if entry is not None:
            entry[1] = None

    def fire(self):
        timers, self.timers = self.timers, []
        for delay, callback in timers:
            if callback is not None:
                callback()
        return [delay for delay, _ in timers]


class Link:
    def __init__(self):
        self.counters = {}
        self.loop = Loop()
        self.sent = []

    def count(self, name, n=1):
        self.counters[name] = self.counters.get(name, 0) + n

    def log(self, text):
        pass

    def queue_frame(self, channel, payload):
        self.sent.append((channel, payload))


def frame(*head):
    return bytes(head) + bytes(284 - len(head))


class MatterTest(unittest.TestCase):
    def setUp(self):
        self.link = Link()
        self.matter = Matter(self.link)

    def test_firmware_frames_change_the_state(self):
        cases = [
            (frame(0, 1), "switch=on startup=off"),
            (frame(1, 2), "switch=on startup=toggle"),
            (frame(1, 3), "switch=on startup=last"),
            (frame(0, 0), "switch=off startup=last"),
        ]
        for payload, state in cases:
            with self.subTest(payload=payload[:2].hex()):
                self.matter.on_message(payload)
                self.assertTrue(self.matter.describe().startswith(state), self.matter.describe())
        self.assertEqual(self.link.sent, [])

    def test_malformed_frames_are_refused(self):
        bad = [frame(0, 1)[:283], frame(0, 1) + b"\0", frame(0, 2), frame(1, 4), frame(0, 1, 1), frame(2, 1), frame(4), frame(9)]
        for payload in bad:
            with self.subTest(payload=payload[:3].hex(), size=len(payload)):
                self.matter.on_message(payload)
        self.assertEqual(self.link.counters["matter_bad"], len(bad))
        self.assertTrue(self.matter.describe().startswith("switch=off startup=off fabrics=0"))

    def test_commission_is_answered_after_the_delay_with_both_codes(self):
        self.matter.on_message(frame(3))
        self.assertEqual(self.link.sent, [])
        self.assertEqual(self.link.loop.fire(), [0.3])
        ((channel, payload),) = self.link.sent
        self.assertEqual((channel, len(payload), payload[0]), (8, 284, 4))
        self.assertEqual(payload[1:257].rstrip(b"\0"), b"MT:Y.K9042C00KA0648G00")
        self.assertEqual(payload[257:284].rstrip(b"\0"), b"34970112332")

    def test_commission_without_answer(self):
        self.matter.control(["commission-delay", "none"])
        self.matter.on_message(frame(3))
        self.assertEqual(self.link.loop.fire(), [])
        self.assertEqual(self.link.sent, [])

    def test_controller_lines(self):
        cases = [
            (["switch", "on"], frame(0, 1)),
            (["switch", "toggle"], frame(0, 0)),
            (["commissioning", "complete"], frame(5, 1)),
            (["fabrics", "2"], frame(6, 2)),
        ]
        for args, payload in cases:
            with self.subTest(args=args):
                self.matter.control(args)
                self.assertEqual(self.link.sent[-1], (8, payload))
        self.assertIn("fabrics=2", self.matter.describe())

    def test_fabric_count_follows_every_sync_and_a_reset_clears_it(self):
        self.matter.on_sync()
        self.assertEqual(self.link.loop.fire(), [], "0 is what the firmware starts with")
        self.matter.control(["fabrics", "1"])
        self.matter.on_sync()
        self.matter.on_sync()
        self.assertEqual(self.link.loop.fire(), [1.5, 1.5])
        self.assertEqual(self.link.sent[1:], [(8, frame(6, 1))], "reports follow only the last sync")
        # Repeated at doubling spans, for a firmware that listens late.
        spans = []
        while self.link.loop.timers:
            spans += self.link.loop.fire()
        self.assertEqual(spans, [3.0, 6.0, 12.0, 24.0])
        self.assertEqual(self.link.sent[1:], [(8, frame(6, 1))] * 5)
        # A reset ends the series at once, and later syncs report nothing.
        self.matter.on_sync()
        self.matter.on_message(frame(2))
        self.assertIn("fabrics=0", self.matter.describe())
        self.assertEqual(self.link.loop.fire(), [1.5])
        self.assertEqual(len(self.link.sent), 6)
        self.matter.on_sync()
        self.assertEqual(self.link.loop.fire(), [])

if __name__ == "__main__":
    unittest.main()
