#!/usr/bin/python3
"""The co-processor program's channel 5 on its own; frames are packed here
with struct, apart from the program's own packer."""

import struct
import unittest

from coprocessor.ble import Ble


class Link:
    def __init__(self):
        self.counters = {}
        self.sent = []

    def count(self, name, n=1):
        self.counters[name] = self.counters.get(name, 0) + n

    def log(self, text):
        pass

    def queue_frame(self, channel, payload):
        self.sent.append((channel, payload))


def system(command, data=b""):
    return struct.pack("<BBBBHBBI", 1, 1, command, 0, 0, 1, 0, len(data)) + data


def service(index, command, data=b"", kind=1):
    return struct.pack("<BBBBHBBI", 2, kind, command, 0, index, 1, 0, len(data)) + data


def parse(payload):
    source, kind, command, _, index, result, _, size = struct.unpack_from("<BBBBHBBI", payload)
    return source, kind, command, index, result, payload[12 : 12 + size]


class BleTest(unittest.TestCase):
    def setUp(self):
        self.link = Link()
        self.ble = Ble(self.link)

    def answers(self):
        out = [parse(payload) for channel, payload in self.link.sent]
        self.assertTrue(all(channel == 5 for channel, _ in self.link.sent))
        self.link.sent.clear()
        return out

    def start(self):
        self.ble.on_message(system(1))
        for index in range(5):
            self.ble.on_message(service(index, 1, b"\x00"))
        self.ble.on_message(system(2))

    def test_start_sequence_and_answers(self):
        self.ble.on_message(system(2))
        self.assertEqual(self.answers(), [(1, 2, 2, 0, 0, b"")], "Enable before Init is refused")
        self.ble.on_message(system(1))
        self.assertEqual(self.answers(), [(1, 2, 1, 0, 1, b"")])
        for index in range(5):
            self.ble.on_message(service(index, 1, bytes([1, 0, 1, 50 + index])))
            self.assertEqual(self.answers(), [(2, 2, 1, index, 1, b"")])
        self.ble.on_message(system(7, b"Desk\0"))
        self.ble.on_message(system(2))
        self.assertEqual([a[:5] for a in self.answers()], [(1, 2, 7, 0, 1), (1, 2, 2, 0, 1)])
        self.assertEqual(self.ble.describe(), "state=advertising pairing=not-paired address=- name=Desk ready=11111")
        self.assertEqual(self.ble.control(["value", "3", "0"]), "35")

    def test_status_of_a_connected_central(self):
        self.start()
        self.answers()
        self.ble.control(["connect", "AA:BB:CC:DD:EE:FF"])
        ((source, kind, command, _, result, data),) = self.answers()
        self.assertEqual((source, kind, command, result), (1, 1, 5, 1), "an unsolicited SetStatus")
        self.assertEqual(data, bytes([4, 1]) + b"AA:BB:CC:DD:EE:FF\0")
        self.ble.on_message(system(4, bytes(20)))
        self.assertEqual(self.answers()[0][5], data)

    def reports(self):
        """(state, pairing, address) of each SetStatus sent since the last look."""
        return [(data[0], data[1], data[2:].rstrip(b"\0").decode())
                for _, kind, command, _, _, data in self.answers() if (kind, command) == (1, 5)]

    def test_pairing_belongs_to_the_connection_and_a_bond_brings_it_back(self):
        self.start()
        self.answers()
        phone, other = "AA:BB:CC:DD:EE:FF", "66:66:66:66:66:66"
        steps = [
            (["connect", phone], [(4, 1, phone)]),
            (["pair"], [(4, 2, phone)]),
            (["disconnect"], [(3, 1, "")]),
            # Another central is not paired, whatever the last one was.
            (["connect", other], [(4, 1, other)]),
            (["disconnect"], [(3, 1, "")]),
            # The bonded phone comes back: a new link, then encrypted with its bond.
            (["connect", phone], [(4, 1, phone), (4, 2, phone)]),
            (["unpair"], [(4, 1, phone)]),
            (["disconnect"], [(3, 1, "")]),
            (["connect", phone], [(4, 1, phone)]),
            (["disconnect"], [(3, 1, "")]),
            # Pair while advertising: the default central connects first.
            (["pair"], [(4, 1, "5C:F3:70:A1:02:9E"), (4, 2, "5C:F3:70:A1:02:9E")]),
        ]
        for control, expected in steps:
            with self.subTest(control=control):
                self.assertIsNone(self.ble.control(control))
                self.assertEqual(self.reports(), expected)
        self.assertIn("pairing=paired", self.ble.describe())
        # ForgetPairing drops every bond; Disable ends the connection.
        self.ble.on_message(system(6))
        self.ble.control(["disconnect"])
        self.answers()
        self.ble.control(["connect"])
        self.assertEqual(self.reports(), [(4, 1, "5C:F3:70:A1:02:9E")])
        self.ble.control(["pair"])
        self.ble.on_message(system(3))
        self.assertIn("state=ready pairing=not-paired address=-", self.ble.describe())
        with self.assertRaises(ValueError):
            self.ble.control(["pair"])

    def test_faults(self):
        cases = [
            (["answer-false", "status"], system(4, bytes(20)), 0),
            (["withhold", "forget"], system(6), None),
            (["withhold", "service-init", "3"], service(3, 1, b"\x00"), None),
            (["service-fail", "2"], service(2, 1, b"\x00"), 0),
        ]
        for control, request, result in cases:
            with self.subTest(control=control):
                self.ble.control(control)
                self.ble.on_message(request)
                answers = self.answers()
                if result is None:
                    self.assertEqual(answers, [])
                else:
                    self.assertEqual(answers[0][4], result)
                self.ble.on_message(request)
                self.assertEqual(self.answers()[0][4], 1, "only the next answer")

    def test_a_held_answer_stalls_the_channel_until_release(self):
        self.start()
        self.answers()
        self.ble.control(["hold", "status"])
        self.ble.on_message(system(4, bytes(20)))
        self.ble.control(["connect"])
        self.ble.on_message(system(4, bytes(20)))
        self.assertEqual(self.answers(), [], "everything waits behind the held answer")
        self.assertEqual(self.ble.control(["release"]), "3")
        states = [(kind, command, data[0]) for _, kind, command, _, _, data in self.answers()]
        self.assertEqual(states, [(2, 4, 3), (1, 5, 4), (2, 4, 4)],
                         "in order: the late answer, the report, the next answer")
        self.ble.on_message(system(4, bytes(20)))
        self.assertEqual(len(self.answers()), 1, "only the next answer was held")
        self.assertEqual(self.ble.control(["release"]), "0")

    def test_peer_write_and_update_answers(self):
        self.ble.control(["write", "2", "0", "474554"])
        ((source, kind, command, index, result, data),) = self.answers()
        self.assertEqual((source, kind, command, index, result, data), (2, 1, 3, 2, 1, bytes([1, 0, 3]) + b"GET"))
        self.ble.on_message(service(2, 3, bytes([1, 1, 2]) + b"OK"))
        self.assertEqual(self.answers(), [(2, 2, 3, 2, 1, bytes([1, 1]))])

    def test_malformed_frames_are_counted(self):
        for payload in (b"", system(1)[:11], system(1) + b"x", service(5, 1), bytes(500)):
            self.ble.on_message(payload)
        self.assertEqual(self.link.counters["ble_bad"], 5)
        self.assertEqual(self.link.sent, [])


if __name__ == "__main__":
    unittest.main()
