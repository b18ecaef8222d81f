#!/usr/bin/python3
"""The co-processor program's shell on channel 4, on its own: messages in,
messages out, through a recording stand-in for the link."""

import unittest

from coprocessor.shell import DEFAULT_NWP_VERSION, Shell

PROMPT = b"\r\n917>: "


class Loop:
    """Timers that fire when the test says so."""

    def __init__(self):
        self.timers = []

    def later(self, delay, callback):
        entry = [delay, callback]
        self.timers.append(entry)
        return entry

    def cancel(self, entry):
        if entry in self.timers:
            self.timers.remove(entry)

    def fire(self):
        due, self.timers = self.timers, []
        for _, callback in due:
            callback()


class Link:
    def __init__(self):
        self.frames = []
        self.counters = {}
        self.loop = Loop()

    def queue_frame(self, channel, payload):
        self.frames.append((channel, bytes(payload)))

    def count(self, name, n=1):
        self.counters[name] = self.counters.get(name, 0) + n

    def log(self, text):
        pass


def data(text):
    return bytes([0x80 | len(text)]) + text


class ShellBase(unittest.TestCase):
    def setUp(self):
        self.link = Link()
        self.shell = Shell(self.link)

    def output(self):
        """Shell bytes of every Data message sent so far, checked on the way."""
        text = b""
        for channel, payload in self.link.frames:
            self.assertEqual(channel, 4)
            kind, length = payload[0] >> 6, payload[0] & 0x3F
            if kind == 2:
                self.assertEqual(len(payload), 1 + length)
                self.assertGreater(length, 0)
                text += payload[1:]
        self.link.frames = [f for f in self.link.frames if f[1][0] >> 6 != 2]
        return text

    def control_messages(self):
        return [payload for _, payload in self.link.frames if payload[0] >> 6 != 2]

    def send(self, text):
        """Typed text in messages of at most 63 bytes, as the tunnel sends it."""
        for at in range(0, len(text), 63):
            self.shell.on_message(data(text[at : at + 63]))


class ShellTest(ShellBase):
    def test_spawn_prints_the_prompt(self):
        self.shell.on_message(b"\x00")
        self.assertEqual(self.output(), PROMPT)
        self.assertTrue(self.shell.connected)

    def test_a_line_is_echoed_then_answered_then_prompted(self):
        self.shell.on_message(b"\x00")
        self.output()
        # Split across messages, as a slow typist would send it.
        self.shell.on_message(data(b"dev"))
        self.shell.on_message(data(b"ice_info\r"))
        out = self.output()
        self.assertTrue(out.startswith(b"device_info\r\n"), out)
        self.assertTrue(out.endswith(PROMPT))
        answer = out[len(b"device_info\r\n") : -len(PROMPT)]
        rows = dict(line.split(b": ", 1) for line in answer.split(b"\r\n"))
        self.assertEqual(rows[b"sl_nwp_firmware".ljust(30)], DEFAULT_NWP_VERSION.encode())

    def test_the_version_follows_the_setting(self):
        self.shell.nwp_version = "1b11.3.1.0.5.0.42"
        self.shell.on_message(b"\x00")
        self.shell.on_message(data(b"device_info\r"))
        self.assertIn(b"sl_nwp_firmware" + b" " * 15 + b": 1b11.3.1.0.5.0.42\r\n", self.output())

    def test_editing_keys(self):
        cases = [
            (b"helx\x7fp\r", b"help", b"helx\b \bp"),
            (b"\x08\x08help\r", b"help", b"help"),
            (b"he\nlp\r", b"help", b"help"),
        ]
        for typed, line, echo in cases:
            with self.subTest(typed=typed):
                self.setUp()
                self.shell.on_message(b"\x00")
                self.output()
                self.shell.on_message(data(typed))
                out = self.output()
                self.assertTrue(out.startswith(echo + b"\r\n"), out)
                self.assertEqual(self.shell.lines[-1], line.decode())

    def test_unknown_command_and_empty_line(self):
        self.shell.on_message(b"\x00")
        self.output()
        self.shell.on_message(data(b"nope\r\r"))
        self.assertEqual(self.output(), b"nope\r\nCommand not found: nope" + PROMPT + b"\r\n" + PROMPT)

    def test_long_output_goes_out_in_pieces_of_63(self):
        self.shell.send(bytes(range(100)))
        sizes = [len(payload) - 1 for _, payload in self.link.frames]
        self.assertEqual(sizes, [63, 37])
        self.assertEqual(self.output(), bytes(range(100)))

    def test_disconnect_is_answered_and_closes(self):
        self.shell.on_message(b"\x00")
        self.output()
        self.shell.on_message(b"\x40")
        self.assertEqual(self.control_messages(), [b"\x40"])
        self.assertFalse(self.shell.connected)
        # Text to a closed shell runs nothing.
        self.shell.on_message(data(b"help\r"))
        self.assertEqual(self.output(), b"")
        self.assertEqual(self.link.counters["shell_data_while_closed"], 1)

    def test_exit_closes_from_this_side(self):
        self.shell.on_message(b"\x00")
        self.output()
        self.shell.on_message(data(b"exit\r"))
        self.assertEqual(self.output(), b"exit\r\n")
        self.assertEqual(self.control_messages(), [b"\x40"])
        self.assertFalse(self.shell.connected)

    def test_malformed_messages_are_dropped(self):
        self.shell.on_message(b"\x00")
        self.output()
        for message in (b"", b"\x83ab", b"\x82abc", b"\x01x", b"\x41x", b"\xc0", b"\x80"):
            with self.subTest(message=message.hex()):
                self.shell.on_message(message)
                self.assertEqual(self.output(), b"")
                self.assertEqual(self.control_messages(), [])
        self.assertEqual(self.link.counters["shell_bad"], 7)
        self.assertTrue(self.shell.connected)

    def test_mute_and_silent_close(self):
        self.shell.mute = True
        self.shell.answer_close = False
        self.shell.on_message(b"\x00")
        self.shell.on_message(data(b"help\r"))
        self.shell.on_message(b"\x40")
        self.assertEqual(self.link.frames, [])


class RadioTestAppTest(ShellBase):
    """The radio test applications, driven as the firmware's drivers do:
    lines ended by CR LF, several in one message."""

    def start(self, app):
        self.shell.on_message(b"\x00")
        self.output()
        self.shell.on_message(data(app.encode() + b"\r\n"))
        return self.output()

    def reports(self, text):
        """(name, value) of the counter lines, split at LF, CR ignored."""
        found = []
        for line in text.replace(b"\r", b"").split(b"\n"):
            words = line.split(b" ")
            if len(words) == 3 and words[1].endswith(b":"):
                found.append((words[1].decode(), int(words[2])))
        return found

    def test_ble_per_test_starts_takes_settings_reports_and_stops(self):
        self.assertIn(("start_app:", 1), self.reports(self.start("ble_per_test")))
        lines = b"".join(b"%s %d\r\n" % (word, value) for word, value in (
            (b"channel", 0), (b"phy_rate", 1), (b"payload_len", 32), (b"payload_type", 0),
            (b"mode", 0), (b"hopping", 0), (b"tx_power", 127)))
        self.send(lines + b"rx\r\n")
        self.assertEqual(self.shell.app.settings["tx_power"], "127")
        self.assertEqual(self.shell.app.settings["channel"], "0")
        first = self.reports(self.output())
        self.link.loop.fire()
        both = first + self.reports(self.output())
        self.assertEqual(both.count(("crc_pass_cnt:", 9)), 2)
        self.assertIn(("rssi:", -42), both)
        self.shell.on_message(data(b"stop\r\n"))
        self.output()
        self.assertEqual(self.link.loop.timers, [])
        self.shell.on_message(data(b"exit\r\n"))
        self.assertTrue(self.output().endswith(PROMPT))
        self.assertIsNone(self.shell.app)
        # Back in the shell.
        self.shell.on_message(data(b"nope\r"))
        self.assertIn(b"Command not found: nope", self.output())

    def test_ble_per_test_tx_counts_tx_dones(self):
        self.start("ble_per_test")
        self.shell.on_message(data(b"tx\r\n"))
        self.link.loop.fire()
        self.assertEqual([r for r in self.reports(self.output()) if r[0] == "tx_dones:"], [("tx_dones:", 10)] * 2)

    def test_wifi_rf_test_rx_and_its_end(self):
        self.assertIn(("start_app:", 1), self.reports(self.start("wifi_rf_test")))
        self.send(b"set_power 127\r\nset_rate 6\r\nset_channel 1\r\nset_mode burst\r\nrx 1000\r\n")
        self.assertEqual(self.shell.app.settings, {"set_power": "127", "set_rate": "6", "set_channel": "1",
                                                   "set_mode": "burst"})
        self.assertIn(("crc_fail_cnt:", 1), self.reports(self.output()))
        self.shell.on_message(data(b"tx_stop\r\nexit\r\n"))
        self.assertIsNone(self.shell.app)
        self.assertEqual(self.link.loop.timers, [])

    def test_a_disconnect_ends_the_test(self):
        self.start("ble_per_test")
        self.shell.on_message(data(b"tx\r\n"))
        self.shell.on_message(b"\x40")
        self.assertIsNone(self.shell.app)
        self.assertEqual(self.link.loop.timers, [])


if __name__ == "__main__":
    unittest.main()
