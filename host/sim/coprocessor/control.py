"""Control lines: one command per line, replies "ok ..." or "error ...".
They inject input reports, frames and faults, and report the link's and
the channel modules' state; COMMANDS lists them."""

import os
import socket
import struct

from .ble import CHANNEL_BLE
from .ble import CONTROL as BLE_CONTROL
from .framing import DATA_SIZE
from .kermit import FAULTS as KERMIT_FAULTS
from .kermit import MAX_LONG, MAX_NORMAL
from .link import LINK_PORT
from .matter import CHANNEL_MATTER
from .matter import CONTROL as MATTER_CONTROL
from .shell import CHANNEL_SHELL
from .user_data import NAMES as USER_DATA_COMMANDS

SWITCH_NAMES = {"vorn": 0, "status": 1, "custom": 1, "off": 2, "apps": 3, "settings": 4}
# The name a position is reported by.
SWITCH_POSITIONS = ("vorn", "status", "off", "apps", "settings")
BUTTON_NAMES = {"ok": 0, "back": 1, "start": 2}

COMMANDS = """\
key <ok|back|start> <press|release|click>   button report on channel 0; click: both at once (a short press)
switch <0..4|vorn|status|off|apps|settings>   switch report (kept, re-sent after every sync)
switch                                the position kept: position=<0..4> name=<name>
encoder <delta>                       encoder report
echo <channel|same|off>               echo every received frame on a channel
send <channel> <hex>                  one frame with this payload
fill <channel> <size> [count]         frames of a counting pattern
fault crc|size [n]|drop|delay <ms>    applied to the next outgoing frame
stall <ms>|on|off                     hold the firmware's CTS (on: until off)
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
ap add <name> [security] [passphrase] [rssi=N] [channel=N]   an access point in range
ap list | ap <name> lost|back|gone|remove|dhcp on|off|hold|release|signal N   its link and state
wifi                                  the station: joined network, link, last requests
bootloader [status]                   the ROM bootloader: state, rates, images received
bootloader pieces <n>                 send its rate confirmation in n writes, each after a leader
bootloader verdict ok|fail|silent     its verdict after an upload (silent: none)
bootloader verdict-with-ack on|off    the verdict in the same write as the last ACK
bootloader limits <maxl> <maxlx>|default   the Kermit maxima its Send-Init answer announces
bootloader kermit nak|stale|none      the first data packet of each upload: NAK, or a stale ACK
user-data [digest]                    channel 6: sha256 of the user-data area
user-data refuse|silent <cmd|none>    Nack, or no answer, to read|write|init|deinit|wipe
user-data read-limit <bytes>          send only this much of the area on a read
tls load <dir> | status | last          channel 7: key slots from slot<N>.der|pem/.key; last signed input
tls silent on|off | fault <kind|none>   no answers, or malformed ones (size, slot, type, oversize)
user-data poke <offset> <hex>         change the area
stats                                 counters and state
frames [n]                            the last received frames
clear                                 forget received frames and counters
help                                  this text
""" + MATTER_CONTROL + "\n" + BLE_CONTROL


class Control:
    """The control lines' commands, one cmd_ method each."""

    def __init__(self, link, lights, shell):
        self.link = link
        self.lights = lights
        self.shell = shell
        self.stall_timer = None
        self.wifi = None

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
        if action not in ("press", "release", "click"):
            raise ValueError("press, release or click")
        index = BUTTON_NAMES[button.lower()]
        # A click's two reports leave in one go: sent as two commands, a
        # busy machine can hold the release back past a long press.
        for state in ((0, 1) if action == "click" else (0 if action == "press" else 1,)):
            self.link.send_input(bytes([0, 0, index, state]))
        # Where the last report ends in the bytes sent since the credit was
        # last zero: once the firmware grants two frames beyond it, it has
        # taken that frame and armed its reception again.
        self.input_end = (self.link.credit_epoch, self.link.sent + self.link.bytes_ahead())

    def cmd_switch(self, position=None):
        if position is None:
            value = self.link.switch_position
            return "position=%d name=%s" % (value, SWITCH_POSITIONS[value])
        value = SWITCH_NAMES[position.lower()] if position.lower() in SWITCH_NAMES else int(position)
        if not 0 <= value <= 4:
            raise ValueError("position 0..4")
        self.link.switch_position = value
        self.link.send_input(bytes([1, 0, value, 0]))

    def cmd_encoder(self, delta):
        self.link.send_input(bytes([2, 0]) + struct.pack("<h", int(delta)))

    def cmd_echo(self, channel):
        if channel == "off":
            self.link.echo = None
        elif channel == "same":
            self.link.echo = "same"
        else:
            value = int(channel)
            if not 0 <= value <= 255:
                raise ValueError("channel 0..255")
            self.link.echo = value

    def cmd_send(self, channel, hexdata=""):
        self.link.queue_frame(int(channel), bytes.fromhex(hexdata))

    def cmd_fill(self, channel, size, count="1"):
        size = int(size)
        pattern = bytes(range(256)) * (size // 256 + 2)
        for index in range(int(count)):
            start = index & 0xFF
            self.link.queue_frame(int(channel), pattern[start : start + size])

    def cmd_fault(self, kind, value=None):
        if kind == "crc" or kind == "drop":
            self.link.faults.append((kind, None))
        elif kind == "size":
            size = 1020 if value is None else int(value)
            if not DATA_SIZE < size <= 0xFFFF:
                raise ValueError("size 1020..65535")
            self.link.faults.append(("size", size))
        elif kind == "delay":
            self.link.faults.append(("delay", int(value)))
        else:
            raise ValueError("crc, size, drop or delay")

    def cmd_stall(self, ms):
        # "on" holds until "off": a firmware on a paused clock may take any
        # time to get where the test wants it while the peer still holds.
        self.link.loop.cancel(self.stall_timer)
        self.stall_timer = None

        def release():
            self.stall_timer = None
            if self.link.state != "bootloader":
                self.link.put(b"F", LINK_PORT, b"\x00")

        if ms == "off":
            release()
            return
        seconds = None if ms == "on" else int(ms) / 1000.0
        self.link.put(b"F", LINK_PORT, b"\x01")
        if seconds is not None:
            self.stall_timer = self.link.loop.later(seconds, release)

    def cmd_mute(self, value):
        self.link.mute = value == "on"

    def cmd_resync(self):
        self.link.request_resync()

    def cmd_reset(self):
        self.link.boot(initial=False)

    def cmd_boot_delay(self, ms):
        self.link.boot_delay_s = int(ms) / 1000.0

    def cmd_stats(self):
        link = self.link
        parts = ["state=%s" % link.state, "boots=%d" % link.boot_count, "connected=%d" % (link.wire is not None)]
        # Frames still to leave (one partly sent counts), the bytes the
        # firmware's side takes now, the bytes it granted since the credit
        # was last zero (credit_epoch counts those times), and where the
        # last key report ends in them (key_end, in key_epoch).
        parts += ["queued=%d" % (len(link.frames_out) + (1 if link.current else 0)), "credit=%d" % link.credit]
        epoch, end = getattr(self, "input_end", (-1, 0))
        parts += ["granted=%d" % link.granted, "credit_epoch=%d" % link.credit_epoch,
                  "key_epoch=%d" % epoch, "key_end=%d" % end]
        parts += ["%s=%d" % item for item in sorted(link.counters.items())]
        return " ".join(parts)

    def cmd_frames(self, n="8"):
        last = self.link.received[-int(n) :] if int(n) > 0 else []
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
            self.link.queue_frame(CHANNEL_SHELL, bytes.fromhex(value or ""))
        else:
            raise ValueError("status, disconnect, mute, answer-close, output or raw")

    def cmd_ble(self, *args):
        return self.link.channels[CHANNEL_BLE].control(args)

    def cmd_matter(self, *args):
        return self.link.channels[CHANNEL_MATTER].control(args)

    def cmd_tls(self, *args):
        return self.link.channels[7].control(args)

    def cmd_nwp_version(self, version):
        self.shell.nwp_version = version

    def cmd_ap(self, *args):
        return self.wifi.command(list(args))

    def cmd_wifi(self):
        return self.wifi.describe()

    def cmd_bootloader(self, action="status", value=None, extra=None):
        boot = self.link.bootloader
        if action == "status":
            images = ",".join("%s/%s/%d/%s" % image for image in boot.installed) or "-"
            return "state=%s rate=%d peer=%d images=%s" % (boot.state, boot.rate, boot.peer_rate, images)
        if action == "pieces":
            boot.pieces = int(value)
            return None
        if action == "verdict":
            if value not in ("ok", "fail", "silent"):
                raise ValueError("ok, fail or silent")
            boot.verdict = None if value == "ok" else value
            return None
        if action == "verdict-with-ack":
            if value not in ("on", "off"):
                raise ValueError("on or off")
            boot.verdict_with_ack = value == "on"
            return None
        if action == "limits":
            boot.limits = (MAX_NORMAL, MAX_LONG) if value == "default" else (int(value), int(extra))
            return None
        if action == "kermit":
            if value not in KERMIT_FAULTS + ("none",):
                raise ValueError(", ".join(KERMIT_FAULTS) + " or none")
            boot.kermit_fault = None if value == "none" else value
            return None
        raise ValueError("unknown action")

    def cmd_user_data(self, action="digest", value=None, extra=None):
        data = self.user_data
        if action == "digest":
            return data.digest()
        if action in ("refuse", "silent"):
            target = data.refuse if action == "refuse" else data.silent
            if value == "none":
                target.clear()
            else:
                target.add(USER_DATA_COMMANDS[value])
            return None
        if action == "read-limit":
            data.read_limit = int(value)
            return None
        if action == "poke":
            offset = int(value)
            patch = bytes.fromhex(extra)
            data.area[offset : offset + len(patch)] = patch
            return None
        raise ValueError("unknown action")

    def cmd_clear(self):
        self.link.received.clear()
        self.link.counters.clear()


class ControlClient:
    def __init__(self, control, conn):
        self.control = control
        self.conn = conn
        self.buffer = b""

    def on_read(self, conn, mask):
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.control.link.loop.selector.unregister(conn)
            conn.close()
            return
        self.buffer += data
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            reply = self.control.command(line.decode("utf-8", "replace").strip())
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
