"""Channel 4: the co-processor's own command shell and its radio test
applications."""

CHANNEL_SHELL = 4

SHELL_PROMPT = b"\r\n917>: "
SHELL_SPAWN, SHELL_DISCONNECT, SHELL_DATA = 0, 1, 2
SHELL_MAX_PAYLOAD = 63
# chip_id, rom_id in hex, then major.minor.security.patch.customer_id.build
DEFAULT_NWP_VERSION = "1711.2.14.0.0.0.8"


class Shell:
    """Channel 4: the co-processor's own command shell.

    One status byte (type << 6 | length) and up to 63 payload bytes per
    message. Spawn opens the shell (it prints its prompt), Data carries
    typed text (echoed; CR runs the line), Disconnect closes it and is
    answered with Disconnect."""

    def __init__(self, link):
        self.link = link
        self.connected = False
        self.line = bytearray()
        self.lines = []  # command lines run, the last 64
        self.mute = False  # no output at all (a shell that hangs)
        self.answer_close = True  # answer a Disconnect with one
        self.nwp_version = DEFAULT_NWP_VERSION
        self.app = None  # a radio test application while one runs

    def send(self, data):
        for at in range(0, len(data), SHELL_MAX_PAYLOAD):
            chunk = data[at : at + SHELL_MAX_PAYLOAD]
            self.link.queue_frame(CHANNEL_SHELL, bytes([(SHELL_DATA << 6) | len(chunk)]) + chunk)

    def output(self, data):
        if not self.mute:
            self.send(data)

    def end_app(self):
        if self.app is not None:
            self.app.stop()
            self.app = None

    def close(self):
        self.end_app()
        self.connected = False
        self.line.clear()
        self.link.queue_frame(CHANNEL_SHELL, bytes([SHELL_DISCONNECT << 6]))

    def on_message(self, payload):
        if not payload:
            self.link.count("shell_bad")
            return
        kind, length = payload[0] >> 6, payload[0] & 0x3F
        if len(payload) != 1 + length or (kind in (SHELL_SPAWN, SHELL_DISCONNECT) and length) or kind > 2 or (
            kind == SHELL_DATA and not length
        ):
            self.link.count("shell_bad")
            self.link.log("shell: bad message %s" % payload.hex())
            return
        if kind == SHELL_SPAWN:
            self.link.count("shell_spawns")
            self.end_app()
            self.connected = True
            self.line.clear()
            self.output(SHELL_PROMPT)
        elif kind == SHELL_DISCONNECT:
            self.link.count("shell_disconnects")
            was = self.connected
            self.end_app()
            self.connected = False
            self.line.clear()
            if self.answer_close:
                self.link.queue_frame(CHANNEL_SHELL, bytes([SHELL_DISCONNECT << 6]))
            if not was:
                self.link.log("shell: Disconnect while closed")
        else:
            self.link.count("shell_data_messages")
            self.link.count("shell_bytes_in", length)
            if not self.connected:
                self.link.count("shell_data_while_closed")
                return
            self.on_text(payload[1:])

    def on_text(self, data):
        echo = bytearray()
        for byte in data:
            if byte == 0x0D:
                self.output(bytes(echo))
                echo.clear()
                self.run(bytes(self.line).decode("latin-1"))
                self.line.clear()
                if not self.connected:
                    return
            elif byte == 0x0A:
                continue
            elif byte in (0x08, 0x7F):
                if self.line:
                    self.line.pop()
                    echo += b"\b \b"
            elif 0x20 <= byte < 0x7F:
                self.line.append(byte)
                echo.append(byte)
        self.output(bytes(echo))

    def run(self, line):
        words = line.split()
        self.lines.append(line)
        del self.lines[:-64]
        self.link.count("shell_lines")
        self.link.log("shell: %r" % line)
        if self.app is not None:
            answer = self.app.line(words)
            if answer is None:  # the application ended
                self.app.stop()
                self.app = None
                answer = b""
            self.output(b"\r\n" + answer + SHELL_PROMPT)
            return
        if words and words[0] == "exit":
            self.output(b"\r\n")
            self.close()
            return
        if words and words[0] in RADIO_TEST_APPS:
            self.app = RADIO_TEST_APPS[words[0]](self)
            self.output(b"\r\n" + self.app.banner() + SHELL_PROMPT)
            return
        answer = self.answer(words)
        self.output(b"\r\n" + answer + SHELL_PROMPT)

    def answer(self, words):
        if not words:
            return b""
        name = words[0]
        if name == "device_info":
            rows = [
                ("device_name", "SiWx917"),
                ("sl_nwp_firmware", self.nwp_version),
                ("wlan_mac", "02:91:70:00:00:01"),
                ("ble_mac", "02:91:70:00:00:02"),
            ]
            return "\r\n".join("%-30s: %s" % row for row in rows).encode()
        if name == "help":
            return (b"device_info    firmware and radio details\r\n"
                    b"ble_per_test   BLE packet error rate test\r\n"
                    b"wifi_rf_test   Wi-Fi RF test\r\n"
                    b"help           this list\r\nexit           close the shell")
        return ("Command not found: %s" % name).encode("latin-1")


REPORT_INTERVAL_S = 0.2


class RadioTestApp:
    """A radio test application of the shell: settings lines, then a test
    that reports counters as "<word> <name>: <value>" lines until stopped."""

    word = "radio"
    settings_words = ()

    def __init__(self, shell):
        self.shell = shell
        self.settings = {}
        self.running = None  # "tx" or "rx"
        self.timer = None
        self.counts = {"tx_dones": 0, "crc_pass_cnt": 0, "crc_fail_cnt": 0}

    def banner(self):
        return ("%s start_app: 1" % self.word).encode()

    def report(self, name, value):
        # On a line of its own, also right after a prompt.
        self.shell.output(("\r\n%s %s: %d\r\n" % (self.word, name, value)).encode())

    def start(self, mode):
        self.stop()
        self.running = mode
        self.tick()

    def tick(self):
        self.timer = None
        if self.running is None or not self.shell.connected:
            return
        if self.running == "tx":
            self.counts["tx_dones"] += 10
            self.report("tx_dones", 10)
        else:
            self.counts["crc_pass_cnt"] += 9
            self.counts["crc_fail_cnt"] += 1
            self.report("crc_pass_cnt", 9)
            self.report("crc_fail_cnt", 1)
            self.report("rssi", -42)
        self.timer = self.shell.link.loop.later(REPORT_INTERVAL_S, self.tick)

    def stop(self):
        self.running = None
        if self.timer is not None:
            self.shell.link.loop.cancel(self.timer)
            self.timer = None

    def line(self, words):
        """The answer to one line, None when the application ends."""
        if not words:
            return b""
        name = words[0]
        if name == "exit":
            return None
        if name in self.settings_words and len(words) == 2:
            self.settings[name] = words[1]
            return b""
        return self.command(words)


class BlePerTest(RadioTestApp):
    word = "ble_per"
    settings_words = ("channel", "phy_rate", "payload_len", "payload_type", "mode", "hopping", "tx_power")

    def command(self, words):
        if words == ["tx"] or words == ["rx"]:
            self.start(words[0])
            return b""
        if words == ["stop"]:
            self.stop()
            return b""
        return ("%s: unknown command %s" % (self.word, words[0])).encode("latin-1")


class WifiRfTest(RadioTestApp):
    word = "wifi_rf"
    settings_words = ("set_power", "set_rate", "set_channel", "set_mode")

    def command(self, words):
        if words == ["tx_start"]:
            self.start("tx")
            return b""
        if words[0] == "rx" and len(words) == 2:
            self.start("rx")
            return b""
        if words == ["tx_stop"]:
            self.stop()
            return b""
        return ("%s: unknown command %s" % (self.word, words[0])).encode("latin-1")


RADIO_TEST_APPS = {"ble_per_test": BlePerTest, "wifi_rf_test": WifiRfTest}
