"""Channels 1 and 2: the Wi-Fi station. Access points are configured on the
control socket; channel 1 answers Init, Scan, Connect and Disconnect and
sends link reports (type 4); channel 2 carries Ethernet frames between the
firmware and the access point's network, reached through a packet socket
on one end of a veth pair."""

import selectors
import socket
import struct

CHANNEL_WIFI = 1
CHANNEL_WIFI_DATA = 2

REQUEST_SIZE = 100
RESPONSE_SIZE = 1016
SCAN_SLOTS = 28
SCAN_RESULT_SIZE = 36
SSID_SIZE = 34
PASSPHRASE_SIZE = 64
FRAME_MAX = 1019
# Frames toward the firmware that may wait for the link; more are dropped,
# as the radio's buffers would.
WAITING_MAX = 256

TYPE_INIT, TYPE_SCAN, TYPE_CONNECT, TYPE_DISCONNECT, TYPE_BACKEND_INFO = range(5)
TYPE_LINK_REPORT = 4

STATUS_OK = 0
STATUS_ERROR = 1
STATUS_ALREADY_DISCONNECTED = 4
STATUS_NOT_FOUND = 6
STATUS_AUTH_FAILED = 7

BACKEND_DISCONNECTED, BACKEND_CONNECTED, BACKEND_RECONNECTING = 0, 1, 2

SECURITY_NAMES = ["open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition"]

ETH_P_ALL = 3
PACKET_IGNORE_OUTGOING = 23
SOL_PACKET = 263


class AccessPoint:
    def __init__(self, name, security, passphrase, rssi, channel, index):
        self.name = name
        self.security = security
        self.passphrase = passphrase
        self.rssi = rssi
        self.channel = channel
        self.bssid = bytes([0x02, 0xA9, 0x00, 0x00, 0x00, index & 0xFF])
        self.dhcp = True
        self.held = None  # while set, DHCP frames toward the station wait here


class WifiData:
    """Channel 2's module: hands frames to the station."""

    def __init__(self, wifi):
        self.wifi = wifi

    def on_message(self, payload):
        self.wifi.on_data(payload)


class Wifi:
    def __init__(self, link, interface=None, mac=b"\x02\x91\x70\x00\x00\x01"):
        self.link = link
        self.mac = mac
        self.access_points = {}
        self.added = 0
        self.associated = None  # the AccessPoint the station is joined to
        self.link_up = False
        self.requests = []  # request types seen, in order
        self.socket = None
        if interface:
            self.socket = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            try:
                self.socket.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
            except OSError:
                pass
            self.socket.bind((interface, 0))
            self.socket.setblocking(False)
            link.loop.selector.register(self.socket, selectors.EVENT_READ, self.on_air)

    # Channel 1 -----------------------------------------------------------------

    def respond(self, request_type, status, body=b""):
        payload = bytes([request_type, status, 0, 0]) + body
        self.link.queue_frame(CHANNEL_WIFI, payload + bytes(RESPONSE_SIZE - len(payload)))

    def report(self, state):
        ap = self.associated
        bssid = ap.bssid if ap else bytes(6)
        rssi = ap.rssi if ap else -99
        channel = ap.channel if ap else 0
        info = bytes([state]) + bssid + b"\x00" + struct.pack("<iH", rssi, channel) + b"\x00\x00"
        self.respond(TYPE_LINK_REPORT, STATUS_OK, info)

    def on_message(self, payload):
        if len(payload) != REQUEST_SIZE:
            self.link.count("wifi_requests_bad")
            return
        request_type = payload[0]
        self.requests.append(request_type)
        del self.requests[:-64]
        if request_type == TYPE_INIT:
            self.leave()
            self.respond(TYPE_INIT, STATUS_OK, self.mac)
        elif request_type == TYPE_SCAN:
            found = [ap for ap in self.access_points.values()][:SCAN_SLOTS]
            body = b""
            for ap in found:
                ssid = ap.name.encode()[: SSID_SIZE - 1]
                body += ssid + bytes(SSID_SIZE - len(ssid)) + bytes([ap.security, (-ap.rssi) & 0xFF])
            body += bytes(SCAN_SLOTS * SCAN_RESULT_SIZE - len(body)) + bytes([len(found)])
            self.respond(TYPE_SCAN, STATUS_OK, body)
        elif request_type == TYPE_CONNECT:
            ssid = payload[1 : 1 + SSID_SIZE].split(b"\x00", 1)[0].decode("utf-8", "replace")
            passphrase = payload[1 + SSID_SIZE : 1 + SSID_SIZE + PASSPHRASE_SIZE].split(b"\x00", 1)[0]
            ap = self.access_points.get(ssid)
            if ap is None:
                self.respond(TYPE_CONNECT, STATUS_NOT_FOUND)
            elif ap.security != 0 and passphrase.decode("utf-8", "replace") != ap.passphrase:
                self.respond(TYPE_CONNECT, STATUS_AUTH_FAILED)
            else:
                self.associated = ap
                self.link_up = True
                self.link.log("joined %s" % ssid)
                self.respond(TYPE_CONNECT, STATUS_OK)
        elif request_type == TYPE_DISCONNECT:
            was = self.associated is not None
            self.leave()
            self.respond(TYPE_DISCONNECT, STATUS_OK if was else STATUS_ALREADY_DISCONNECTED)
        elif request_type == TYPE_BACKEND_INFO:
            self.report(BACKEND_CONNECTED if self.link_up else BACKEND_RECONNECTING)
        else:
            self.respond(request_type, STATUS_ERROR)

    def leave(self):
        if self.associated is not None:
            self.link.log("left %s" % self.associated.name)
        self.associated = None
        self.link_up = False

    # Channel 2 -----------------------------------------------------------------

    @staticmethod
    def is_dhcp(frame):
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            return False
        ihl = (frame[14] & 0x0F) * 4
        ports = struct.unpack_from(">HH", frame, 14 + ihl)
        return 67 in ports or 68 in ports

    def passes(self, frame):
        """False for a DHCP frame while the access point's DHCP is off."""
        if self.associated is None or self.associated.dhcp:
            return True
        return not self.is_dhcp(frame)

    def holds(self, frame):
        """Keeps a DHCP answer back while the access point holds them (a
        lease that arrives late)."""
        ap = self.associated
        if ap is None or ap.held is None or not self.is_dhcp(frame):
            return False
        ap.held.append(frame)
        self.link.count("wifi_dhcp_held")
        return True

    def on_data(self, payload):
        if not self.link_up or self.socket is None or not self.passes(payload):
            self.link.count("wifi_frames_dropped")
            return
        try:
            self.socket.send(payload)
        except OSError:
            self.link.count("wifi_frames_dropped")

    def on_air(self, sock, mask):
        for _ in range(64):
            try:
                frame = sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            if not self.link_up or len(frame) > FRAME_MAX or not self.passes(frame):
                self.link.count("wifi_frames_dropped")
                continue
            if self.holds(frame):
                continue
            if len(self.link.frames_out) >= WAITING_MAX:
                self.link.count("wifi_frames_dropped")
                continue
            self.link.queue_frame(CHANNEL_WIFI_DATA, frame)

    # Control -------------------------------------------------------------------

    def command(self, args):
        """`ap ...` lines; returns the reply's text or None."""
        if not args or args[0] == "list":
            return " ".join(
                "%s:%s:%d:%d%s" % (ap.name, SECURITY_NAMES[ap.security], ap.rssi, ap.channel, "" if ap.dhcp else ":nodhcp")
                for ap in self.access_points.values()
            )
        action, rest = args[0], args[1:]
        if action == "add":
            name = rest[0]
            security = SECURITY_NAMES.index(rest[1].lower()) if len(rest) > 1 else 0
            passphrase = ""
            options = {}
            for word in rest[2:]:
                if "=" in word:
                    key, value = word.split("=", 1)
                    options[key] = value
                else:
                    passphrase = word
            if security != 0 and not passphrase:
                raise ValueError("a passphrase for a secured network")
            if len(name.encode()) > SSID_SIZE - 1:
                raise ValueError("name of at most 33 bytes")
            self.added += 1
            ap = AccessPoint(name, security, passphrase, int(options.get("rssi", "-50")),
                             int(options.get("channel", "6")), self.added)
            self.access_points[name] = ap
            return None
        # ap <name> <action> [value]
        ap = self.access_points[args[0]]
        action, rest = (rest[0], rest[1:]) if rest else ("", [])
        if action == "dhcp":
            if rest[0] == "hold":
                ap.dhcp, ap.held = True, []
            elif rest[0] == "release":
                # Delivered whatever the station's state now is, as a late
                # answer would be.
                for frame in ap.held or []:
                    self.link.queue_frame(CHANNEL_WIFI_DATA, frame)
                    self.link.count("wifi_dhcp_released")
                ap.held = None
            elif rest[0] in ("on", "off"):
                ap.dhcp, ap.held = rest[0] == "on", None
            else:
                raise ValueError("dhcp on, off, hold or release")
        elif action == "signal":
            ap.rssi = int(rest[0])
        elif action == "lost":
            if self.associated is ap and self.link_up:
                self.link_up = False
                self.report(BACKEND_RECONNECTING)
        elif action == "back":
            if self.associated is ap and not self.link_up:
                self.link_up = True
                self.report(BACKEND_CONNECTED)
        elif action in ("gone", "remove"):
            if self.associated is ap:
                self.link_up = False
                self.report(BACKEND_DISCONNECTED)
                self.associated = None
            if action == "remove":
                del self.access_points[ap.name]
        else:
            raise ValueError("add, list, dhcp, signal, lost, back, gone or remove")
        return None

    def describe(self):
        ap = self.associated
        return "joined=%s link=%d requests=%s" % (
            ap.name if ap else "-",
            self.link_up,
            ",".join(str(t) for t in self.requests[-8:]),
        )
