#!/usr/bin/python3
"""The radio co-processor of the simulated board.

A program of its own that outlives firmware restarts: it listens on a UNIX
socket for the firmware process's wire (UART bytes with credit-based flow
control, the shared request line, the reset and boot-select lines) and
speaks the intercom link from its own side, written independently of the
firmware's: 1024-byte frames with a CRC-16, the leader echo of the
synchronisation, and one module per channel.

A second UNIX socket takes control lines (one command per line, replies
"ok ..." or "error ..."): input reports, the echo test mode, fault
injection, statistics. See COMMANDS below.
"""

import argparse
import collections
import heapq
import itertools
import os
import selectors
import socket
import struct
import sys
import time

FRAME_SIZE = 1024
DATA_SIZE = 1019
LINK_PORT = 0  # USART1
BOOTLOADER_PORT = 1  # USART2

LINE_REQUEST = 0  # PA0, shared open-drain request line
LINE_RESET = 1  # PA4, active low
LINE_BOOT_SELECT = 2  # PC7, low through reset: ROM bootloader

LEADERS = (0x55, 0xAA)
# After the last echo the firmware flushes its FIFOs; frames wait this long.
QUIET_AFTER_SYNC_S = 0.02
REQUEST_PULSE_S = 0.001

SWITCH_NAMES = {"vorn": 0, "status": 1, "custom": 1, "off": 2, "apps": 3, "settings": 4}
BUTTON_NAMES = {"ok": 0, "back": 1, "start": 2}

COMMANDS = """\
key <ok|back|start> <press|release>   button report on channel 0
switch <0..4|vorn|status|off|apps|settings>   switch report (kept, re-sent after every sync)
encoder <delta>                       encoder report
echo <channel|same|off>               echo every received frame on a channel
send <channel> <hex>                  one frame with this payload
fill <channel> <size> [count]         frames of a counting pattern
fault crc|size [n]|drop|delay <ms>    applied to the next outgoing frame
stall <ms>                            hold the firmware's CTS
mute on|off                           do not answer synchronisation leaders
resync                                pull the request line
reset                                 restart the normal firmware
boot-delay <ms>                       time from reset to the resync request
lights                                the status lights: preset, colour, brightness
lights-log [n]                        the last channel-3 commands, hex
shell [status]                        the shell: connection, last line
shell disconnect                      the shell closes the connection
shell mute on|off                     the shell prints nothing (hangs)
shell answer-close on|off             answer the firmware's Disconnect
shell output <hex>                    shell output as Data messages
shell raw <hex>                       one channel-4 message as given
nwp-version <version>                 what device_info reports
stats                                 counters and state
frames [n]                            the last received frames
clear                                 forget received frames and counters
help                                  this text"""


def _crc16_bitwise(data, crc=0):
    """CRC-16, polynomial 0x0007, initial 0, MSB first, no final XOR, bit by bit."""
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x0007) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


# The remainder of each leading byte, from the bitwise form.
_CRC_TABLE = [_crc16_bitwise(bytes([value])) for value in range(256)]


def crc16(data, crc=0):
    """CRC-16 of the link, a table lookup per byte."""
    table = _CRC_TABLE
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ table[(crc >> 8) ^ byte]
    return crc


def build_frame(channel, payload, size_override=None, corrupt=False):
    if len(payload) > DATA_SIZE:
        raise ValueError("payload above 1019 bytes")
    size = len(payload) if size_override is None else size_override
    body = bytes([channel & 0xFF]) + struct.pack("<H", size & 0xFFFF) + payload.ljust(DATA_SIZE, b"\0")
    covered = body[: min(3 + size, len(body))]
    check = crc16(covered)
    if corrupt:
        check ^= 0x0100
    return body + struct.pack("<H", check)


def parse_frame(frame):
    """(channel, payload) for a valid frame, None otherwise (size first)."""
    channel = frame[0]
    (size,) = struct.unpack_from("<H", frame, 1)
    if size > DATA_SIZE:
        return None
    (check,) = struct.unpack_from("<H", frame, FRAME_SIZE - 2)
    if crc16(frame[: 3 + size]) != check:
        return None
    return channel, frame[3 : 3 + size]


class Loop:
    """Selector plus timers, one thread."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.timers = []
        self.sequence = itertools.count()

    def later(self, delay, callback):
        entry = [time.monotonic() + delay, next(self.sequence), callback]
        heapq.heappush(self.timers, entry)
        return entry

    @staticmethod
    def cancel(entry):
        if entry is not None:
            entry[2] = None

    def run(self):
        while True:
            timeout = None
            while self.timers and self.timers[0][2] is None:
                heapq.heappop(self.timers)
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, mask in self.selector.select(timeout):
                key.data(key.fileobj, mask)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, callback = heapq.heappop(self.timers)
                if callback is not None:
                    callback()


CHANNEL_STATUS_LIGHTS = 3
CHANNEL_SHELL = 4

LIGHTS_COMMAND_SIZE = 12
LIGHTS_PRESETS = ("off", "static_color", "fade", "rainbow_gradient", "blink")


class StatusLights:
    """Channel 3: 12-byte commands from the firmware, kept as the LEDs' state.

    RunPreset (id 0 at byte 8): preset, then b, g, r, a. SetBrightness (id 1):
    a little-endian float fraction in bytes 0..3. Reserved bytes are zero."""

    def __init__(self, device):
        self.device = device
        self.preset = 0
        self.color = (0, 0, 0, 0)  # r, g, b, a
        self.brightness = None  # fraction, None until told
        self.history = []  # raw commands, the last 64

    def on_message(self, payload):
        if len(payload) != LIGHTS_COMMAND_SIZE:
            self.device.count("lights_bad")
            self.device.log("status lights: %d bytes, not 12" % len(payload))
            return
        ident = payload[8]
        reserved = payload[5:8] + payload[9:12] + (payload[4:5] if ident == 1 else b"")
        if ident not in (0, 1) or any(reserved):
            self.device.count("lights_bad")
            self.device.log("status lights: unknown command %s" % payload.hex())
            return
        self.history.append(bytes(payload))
        del self.history[:-64]
        if ident == 0:
            if payload[0] >= len(LIGHTS_PRESETS):
                self.device.count("lights_bad")
                return
            self.preset = payload[0]
            self.color = (payload[3], payload[2], payload[1], payload[4])
            self.device.count("lights_presets")
            self.device.log("status lights: %s #%02x%02x%02x%02x" % ((LIGHTS_PRESETS[self.preset],) + self.color))
        else:
            (self.brightness,) = struct.unpack_from("<f", payload, 0)
            self.device.count("lights_brightness")
            self.device.log("status lights: brightness %.2f" % self.brightness)

    def describe(self):
        brightness = "none" if self.brightness is None else "%.6g" % self.brightness
        return "preset=%d name=%s color=%02x%02x%02x%02x brightness=%s" % (
            (self.preset, LIGHTS_PRESETS[self.preset]) + self.color + (brightness,))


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

    def __init__(self, device):
        self.device = device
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
            self.device.queue_frame(CHANNEL_SHELL, bytes([(SHELL_DATA << 6) | len(chunk)]) + chunk)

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
        self.device.queue_frame(CHANNEL_SHELL, bytes([SHELL_DISCONNECT << 6]))

    def on_message(self, payload):
        if not payload:
            self.device.count("shell_bad")
            return
        kind, length = payload[0] >> 6, payload[0] & 0x3F
        if len(payload) != 1 + length or (kind in (SHELL_SPAWN, SHELL_DISCONNECT) and length) or kind > 2 or (
            kind == SHELL_DATA and not length
        ):
            self.device.count("shell_bad")
            self.device.log("shell: bad message %s" % payload.hex())
            return
        if kind == SHELL_SPAWN:
            self.device.count("shell_spawns")
            self.end_app()
            self.connected = True
            self.line.clear()
            self.output(SHELL_PROMPT)
        elif kind == SHELL_DISCONNECT:
            self.device.count("shell_disconnects")
            was = self.connected
            self.end_app()
            self.connected = False
            self.line.clear()
            if self.answer_close:
                self.device.queue_frame(CHANNEL_SHELL, bytes([SHELL_DISCONNECT << 6]))
            if not was:
                self.device.log("shell: Disconnect while closed")
        else:
            self.device.count("shell_data_messages")
            self.device.count("shell_bytes_in", length)
            if not self.connected:
                self.device.count("shell_data_while_closed")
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
        self.device.count("shell_lines")
        self.device.log("shell: %r" % line)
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
        self.timer = self.shell.device.loop.later(REPORT_INTERVAL_S, self.tick)

    def stop(self):
        self.running = None
        if self.timer is not None:
            self.shell.device.loop.cancel(self.timer)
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


class Coprocessor:
    def __init__(self, loop, boot_delay_s, verbose):
        self.loop = loop
        self.boot_delay_s = boot_delay_s
        self.verbose = verbose
        self.wire = None
        self.wire_in = b""
        self.lines = {LINE_REQUEST: 1, LINE_RESET: 1, LINE_BOOT_SELECT: 1}
        self.driving_request = False
        self.switch_position = 0
        self.echo = None  # None, "same" or a channel number
        self.mute = False
        self.faults = []  # for the next outgoing frames
        self.counters = {}
        self.received = []  # (channel, payload) of valid frames
        self.boot_count = 0
        self.state = "off"
        self.credit = 0
        self.raw_out = bytearray()  # leader echoes, ahead of frames
        # Frames waiting: [channel, payload, size override, corrupt, built
        # frame or None]. The next one is built while the firmware takes the
        # one before, so a credit is answered at once.
        self.frames_out = collections.deque()
        self.current = b""  # the frame being sent
        self.rx = bytearray()
        self.quiet_timer = None
        self.boot_timer = None
        self.stall_timer = None
        self.delay_until = 0.0
        self.lights = StatusLights(self)
        self.shell = Shell(self)
        self.boot(initial=True)

    # Log and counters ---------------------------------------------------------

    def log(self, text):
        if self.verbose:
            sys.stderr.write("917: %.3f %s\n" % (time.monotonic(), text))
            sys.stderr.flush()

    def count(self, name, n=1):
        self.counters[name] = self.counters.get(name, 0) + n

    # Wire ---------------------------------------------------------------------

    def attach(self, conn):
        if self.wire is not None:
            self.detach()
        self.wire = conn
        self.wire_in = b""
        self.credit = 0
        # Blocking: reads follow the selector, and the wire always reads.
        conn.setblocking(True)
        self.loop.selector.register(conn, selectors.EVENT_READ, self.on_wire)
        self.log("firmware connected")
        self.count("connections")
        # Anything half sent belonged to the previous firmware run.
        self.current = b""
        self.rx.clear()
        self.put(b"P", 0, bytes([LINE_REQUEST, 1 if self.driving_request else 0]))

    def detach(self):
        try:
            self.loop.selector.unregister(self.wire)
        except (KeyError, ValueError):
            pass
        self.wire.close()
        self.wire = None
        self.credit = 0
        self.log("firmware disconnected")

    def put(self, kind, port, payload):
        if self.wire is None:
            return
        data = kind + bytes([port]) + struct.pack("<H", len(payload)) + payload
        try:
            self.wire.sendall(data)
        except OSError:
            self.detach()

    def on_wire(self, conn, mask):
        try:
            data = conn.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.detach()
            return
        self.wire_in += data
        while len(self.wire_in) >= 4:
            kind, port, size = self.wire_in[0:1], self.wire_in[1], struct.unpack_from("<H", self.wire_in, 2)[0]
            if len(self.wire_in) < 4 + size:
                break
            payload = self.wire_in[4 : 4 + size]
            self.wire_in = self.wire_in[4 + size :]
            self.on_envelope(kind, port, payload)
        self.pump()

    def on_envelope(self, kind, port, payload):
        if kind == b"D" and port == LINK_PORT:
            self.on_link_bytes(payload)
        elif kind == b"D" and port == BOOTLOADER_PORT:
            self.count("bootloader_bytes", len(payload))
        elif kind == b"C" and port == LINK_PORT:
            self.credit += struct.unpack("<I", payload)[0]
        elif kind == b"P" and len(payload) >= 2:
            self.on_line(payload[0], payload[1])

    # Lines --------------------------------------------------------------------

    def on_line(self, line, level):
        previous = self.lines.get(line, 1)
        self.lines[line] = level
        if line == LINE_REQUEST and previous == 1 and level == 0 and not self.driving_request:
            self.count("line_requests_seen")
            if self.state in ("frames", "sync", "settling"):
                self.log("firmware asks for synchronisation")
                self.enter_sync()
        elif line == LINE_RESET:
            if previous == 1 and level == 0:
                self.log("held in reset")
                self.power_down()
            elif previous == 0 and level == 1:
                self.boot(initial=False)

    def request_resync(self):
        self.enter_sync()
        self.driving_request = True
        self.put(b"P", 0, bytes([LINE_REQUEST, 1]))
        self.count("resync_requests")

        def release():
            self.driving_request = False
            self.put(b"P", 0, bytes([LINE_REQUEST, 0]))

        self.loop.later(REQUEST_PULSE_S, release)

    # Life cycle ---------------------------------------------------------------

    def power_down(self):
        self.state = "off"
        self.loop.cancel(self.boot_timer)
        self.loop.cancel(self.quiet_timer)
        self.abandon_frames()

    def boot(self, initial):
        self.power_down()
        self.boot_count += 1
        if self.lines.get(LINE_BOOT_SELECT, 1) == 0 and not initial:
            # The ROM bootloader owns USART2; the link UART stays silent
            # and does not let the firmware send.
            self.state = "bootloader"
            self.put(b"F", LINK_PORT, b"\x01")
            self.log("ROM bootloader")
            return
        self.put(b"F", LINK_PORT, b"\x00")
        self.state = "booting"
        self.log("booting the normal firmware")

        def ready():
            self.boot_timer = None
            self.state = "sync"
            # As the real firmware does after its own boot.
            self.request_resync()

        self.boot_timer = self.loop.later(self.boot_delay_s, ready)

    def abandon_frames(self):
        if self.current:
            self.count("frames_abandoned")
        self.current = b""
        self.raw_out.clear()
        self.rx.clear()
        # What was sent but not yet taken by the firmware's UART is gone.
        self.put(b"X", LINK_PORT, b"")
        self.credit = 0

    def enter_sync(self):
        self.loop.cancel(self.quiet_timer)
        self.abandon_frames()
        self.state = "sync"

    # Link ---------------------------------------------------------------------

    def on_link_bytes(self, data):
        self.count("bytes_in", len(data))
        if self.state == "sync":
            for byte in data:
                if self.mute or self.state != "sync":
                    continue
                if byte == LEADERS[0]:
                    self.raw_out.append(byte)
                elif byte == LEADERS[1]:
                    self.raw_out.append(byte)
                    self.state = "settling"
                    self.quiet_timer = self.loop.later(QUIET_AFTER_SYNC_S, self.synced)
            return
        if self.state != "frames":
            return
        self.rx += data
        while len(self.rx) >= FRAME_SIZE:
            frame = bytes(self.rx[:FRAME_SIZE])
            del self.rx[:FRAME_SIZE]
            self.on_frame(frame)

    def synced(self):
        self.quiet_timer = None
        self.state = "frames"
        self.rx.clear()
        self.count("syncs")
        self.log("in sync")
        # The firmware assumes the first position until told.
        self.send_input(bytes([1, 0, self.switch_position, 0]))

    def on_frame(self, frame):
        parsed = parse_frame(frame)
        if parsed is None:
            self.count("frames_bad")
            self.log("bad frame from the firmware: resynchronising")
            self.request_resync()
            return
        channel, payload = parsed
        self.count("frames_in")
        self.received.append((channel, payload))
        del self.received[:-256]
        if self.echo is not None:
            self.queue_frame(channel if self.echo == "same" else self.echo, payload)
        elif channel == CHANNEL_STATUS_LIGHTS:
            self.lights.on_message(payload)
        elif channel == CHANNEL_SHELL:
            self.shell.on_message(payload)

    def queue_frame(self, channel, payload):
        fault = self.faults.pop(0) if self.faults else None
        if fault is not None and fault[0] == "drop":
            self.count("frames_dropped")
            return
        size = None
        if fault is not None and fault[0] == "size":
            size = fault[1]
        corrupt = fault is not None and fault[0] == "crc"
        if fault is not None and fault[0] == "delay":
            self.delay_until = max(self.delay_until, time.monotonic() + fault[1] / 1000.0)
            self.loop.later(fault[1] / 1000.0, self.pump)
        self.frames_out.append([channel, payload, size, corrupt, None])
        self.pump()

    def next_frame(self):
        """The first waiting frame, built (None when there is none)."""
        if not self.frames_out:
            return None
        entry = self.frames_out[0]
        if entry[4] is None:
            entry[4] = build_frame(entry[0], entry[1], size_override=entry[2], corrupt=entry[3])
        return entry[4]

    def send_input(self, payload):
        self.queue_frame(0, payload)

    def pump(self):
        if self.wire is None:
            return
        while self.credit > 0:
            if self.raw_out:
                n = min(self.credit, len(self.raw_out))
                chunk = bytes(self.raw_out[:n])
                del self.raw_out[:n]
            elif self.state == "frames":
                if not self.current:
                    if not self.frames_out or time.monotonic() < self.delay_until:
                        return
                    self.current = self.next_frame()
                    self.frames_out.popleft()
                    self.count("frames_out")
                n = min(self.credit, len(self.current))
                chunk, self.current = self.current[:n], self.current[n:]
            else:
                return
            self.credit -= len(chunk)
            self.put(b"D", LINK_PORT, chunk)
        # Out of credit: have the next frame ready for the next one.
        if self.state == "frames":
            self.next_frame()

    # Control ------------------------------------------------------------------

    def command(self, line):
        words = line.split()
        if not words:
            return "error empty command"
        name, args = words[0], words[1:]
        try:
            handler = getattr(self, "cmd_" + name.replace("-", "_"))
        except AttributeError:
            return "error unknown command: " + name
        try:
            reply = handler(*args)
        except (TypeError, ValueError, IndexError, KeyError) as error:
            return "error %s: %s" % (name, error)
        return "ok" if reply is None else "ok " + reply

    def cmd_help(self):
        return COMMANDS.replace("\n", " | ")

    def cmd_key(self, button, action):
        if action not in ("press", "release"):
            raise ValueError("press or release")
        self.send_input(bytes([0, 0, BUTTON_NAMES[button.lower()], 0 if action == "press" else 1]))

    def cmd_switch(self, position):
        value = SWITCH_NAMES[position.lower()] if position.lower() in SWITCH_NAMES else int(position)
        if not 0 <= value <= 4:
            raise ValueError("position 0..4")
        self.switch_position = value
        self.send_input(bytes([1, 0, value, 0]))

    def cmd_encoder(self, delta):
        self.send_input(bytes([2, 0]) + struct.pack("<h", int(delta)))

    def cmd_echo(self, channel):
        if channel == "off":
            self.echo = None
        elif channel == "same":
            self.echo = "same"
        else:
            value = int(channel)
            if not 0 <= value <= 255:
                raise ValueError("channel 0..255")
            self.echo = value

    def cmd_send(self, channel, hexdata=""):
        self.queue_frame(int(channel), bytes.fromhex(hexdata))

    def cmd_fill(self, channel, size, count="1"):
        size = int(size)
        pattern = bytes(range(256)) * (size // 256 + 2)
        for index in range(int(count)):
            start = index & 0xFF
            self.queue_frame(int(channel), pattern[start : start + size])

    def cmd_fault(self, kind, value=None):
        if kind == "crc" or kind == "drop":
            self.faults.append((kind, None))
        elif kind == "size":
            size = 1020 if value is None else int(value)
            if not DATA_SIZE < size <= 0xFFFF:
                raise ValueError("size 1020..65535")
            self.faults.append(("size", size))
        elif kind == "delay":
            self.faults.append(("delay", int(value)))
        else:
            raise ValueError("crc, size, drop or delay")

    def cmd_stall(self, ms):
        self.put(b"F", LINK_PORT, b"\x01")
        self.loop.cancel(self.stall_timer)

        def release():
            self.stall_timer = None
            if self.state != "bootloader":
                self.put(b"F", LINK_PORT, b"\x00")

        self.stall_timer = self.loop.later(int(ms) / 1000.0, release)

    def cmd_mute(self, value):
        self.mute = value == "on"

    def cmd_resync(self):
        self.request_resync()

    def cmd_reset(self):
        self.boot(initial=False)

    def cmd_boot_delay(self, ms):
        self.boot_delay_s = int(ms) / 1000.0

    def cmd_stats(self):
        parts = ["state=%s" % self.state, "boots=%d" % self.boot_count, "connected=%d" % (self.wire is not None)]
        parts += ["%s=%d" % item for item in sorted(self.counters.items())]
        return " ".join(parts)

    def cmd_frames(self, n="8"):
        last = self.received[-int(n) :] if int(n) > 0 else []
        return " ".join("%d:%s" % (channel, payload.hex()) for channel, payload in last)

    def cmd_lights(self):
        return self.lights.describe()

    def cmd_lights_log(self, n="8"):
        last = self.lights.history[-int(n) :] if int(n) > 0 else []
        return " ".join(command.hex() for command in last)

    def cmd_shell(self, action="status", value=None):
        shell = self.shell
        if action == "status":
            last = shell.lines[-1] if shell.lines else ""
            return "connected=%d lines=%d last=%s" % (shell.connected, len(shell.lines), last.encode("latin-1").hex())
        if action == "disconnect":
            shell.close()
        elif action == "mute":
            shell.mute = value == "on"
        elif action == "answer-close":
            shell.answer_close = value == "on"
        elif action == "output":
            shell.send(bytes.fromhex(value or ""))
        elif action == "raw":
            self.queue_frame(CHANNEL_SHELL, bytes.fromhex(value or ""))
        else:
            raise ValueError("status, disconnect, mute, answer-close, output or raw")

    def cmd_nwp_version(self, version):
        self.shell.nwp_version = version

    def cmd_clear(self):
        self.received.clear()
        self.counters.clear()


class ControlClient:
    def __init__(self, device, conn):
        self.device = device
        self.conn = conn
        self.buffer = b""

    def on_read(self, conn, mask):
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.device.loop.selector.unregister(conn)
            conn.close()
            return
        self.buffer += data
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            reply = self.device.command(line.decode("utf-8", "replace").strip())
            try:
                conn.sendall(reply.encode() + b"\n")
            except OSError:
                pass


def listen(path):
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    server.setblocking(False)
    return server


def main():
    parser = argparse.ArgumentParser(description="Radio co-processor of the simulated board")
    parser.add_argument("--socket", required=True, help="UNIX socket the firmware's wire connects to")
    parser.add_argument("--control", help="UNIX socket for control lines")
    parser.add_argument("--boot-delay", type=int, default=50, help="ms from reset to the resync request")
    parser.add_argument("--nwp-version", help="radio stack version device_info reports")
    parser.add_argument("--quiet", action="store_true", help="no event log on standard error")
    parser.add_argument("--parent-pid", type=int, help="exit when this process is gone (tests)")
    options = parser.parse_args()

    loop = Loop()
    if options.parent_pid:
        try:
            # Readable once the process has ended: no polling.
            parent = os.pidfd_open(options.parent_pid)
            loop.selector.register(parent, selectors.EVENT_READ, lambda fd, mask: sys.exit(0))
        except OSError:
            try:
                os.kill(options.parent_pid, 0)
            except OSError:
                sys.exit(0)

            def watch_parent():
                try:
                    os.kill(options.parent_pid, 0)
                except OSError:
                    sys.exit(0)
                loop.later(0.2, watch_parent)

            watch_parent()
    device = Coprocessor(loop, options.boot_delay / 1000.0, not options.quiet)
    if options.nwp_version:
        device.shell.nwp_version = options.nwp_version

    wire_server = listen(options.socket)
    loop.selector.register(wire_server, selectors.EVENT_READ, lambda s, m: device.attach(s.accept()[0]))
    if options.control:
        control_server = listen(options.control)

        def accept_control(server, mask):
            conn, _ = server.accept()
            client = ControlClient(device, conn)
            loop.selector.register(conn, selectors.EVENT_READ, client.on_read)

        loop.selector.register(control_server, selectors.EVENT_READ, accept_control)
    sys.stderr.write("917: ready\n")
    sys.stderr.flush()
    try:
        loop.run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
