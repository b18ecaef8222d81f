"""System tests of the Wi-Fi service with real peers: the co-processor
program as the station, dnsmasq and test peers in the access point's
network namespace, frames on intercom channel 2 (the launcher's network
mode a, which needs root)."""
import glob
import json
import os
import re
import socket
import subprocess
import time
import unittest

from support.board_harness import (COPROCESSOR_SCRIPT, FIRMWARE, LAUNCHER, PROMPT, Board,
                           BoardTestCase, coprocessor_stats, count)
from support import board_harness as bh

MODE_LINE = r"^board: network mode (\w)"
SETTINGS = os.path.join("emmc", "vol1", "apps_data", "wifi", "settings.json")
# A connect waits up to 30 s for DHCP; a whole command gets more.
COMMAND_DEADLINE = 90


def peer_command(namespace, address, port, payload, until=b"Uptime", timeout=20):
    """What a peer in the access point's network gets back from `address`
    until `until` comes or the device closes the connection."""
    limit = bh.scaled(timeout)
    script = (
        "import socket,sys\n"
        "data=b''\n"
        "s=socket.create_connection((%r,%d),timeout=%f)\n"
        "try:\n"
        "    s.sendall(%r)\n"
        "    while %r not in data:\n"
        "        chunk=s.recv(4096)\n"
        "        if not chunk:\n"
        "            break\n"
        "        data+=chunk\n"
        "except OSError:\n"
        "    pass\n"
        "sys.stdout.buffer.write(data)\n" % (address, port, limit, payload, until)
    )
    result = subprocess.run(["nsenter", "--net=" + namespace, "/usr/bin/python3", "-c", script],
                            capture_output=True, timeout=limit + 5)
    return result.stdout


def arp_answer(namespace, address, sender="192.168.77.1", timeout=20):
    """The MAC (hex) that answers ARP requests for `address` sent from the
    access point's interface with `sender` as their address (one every
    half second), or None."""
    limit = bh.scaled(timeout)
    script = (
        "import socket,struct,time\n"
        "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(0x0806))\n"
        "s.bind(('ap',0))\n"
        "mac=s.getsockname()[4]\n"
        "tip=socket.inet_aton(%r)\n"
        "sip=socket.inet_aton(%r)\n"
        "req=b'\\xff'*6+mac+b'\\x08\\x06'+struct.pack('!HHBBH',1,0x0800,6,4,1)+mac+sip+b'\\0'*6+tip\n"
        "end=time.monotonic()+%f\n"
        "s.settimeout(0.5)\n"
        "while time.monotonic()<end:\n"
        "    s.send(req)\n"
        "    try:\n"
        "        while True:\n"
        "            f=s.recv(2048)\n"
        "            if f[12:14]==b'\\x08\\x06' and f[20:22]==b'\\0\\x02' and f[28:32]==tip:\n"
        "                print(f[22:28].hex())\n"
        "                raise SystemExit\n"
        "    except socket.timeout:\n"
        "        pass\n" % (address, sender, limit)
    )
    result = subprocess.run(["nsenter", "--net=" + namespace, "/usr/bin/python3", "-c", script],
                            capture_output=True, timeout=limit + 5)
    return result.stdout.decode().strip() or None


# The co-processor program's station MAC.
STATION_MAC = "029170000001"
API_VERSION = b"GET /api/version HTTP/1.1\r\nHost: orlume\r\nConnection: close\r\n\r\n"
REFUSED = r"\[CliSocketServer\] .*Refused %s:\d+: the command line is served on the USB network only"


class WifiSystemTest(BoardTestCase):
    prefix = "orlume-wifi-"

    def start_board(self, *access_points):
        board = self.boot()
        mode = re.match(MODE_LINE, board.lines[board.wait_for(MODE_LINE)]).group(1)
        if mode != "a":
            self.skipTest("needs the network namespaces of mode a (root)")
        line = board.lines[board.wait_for(r"access point netns (\S+),")]
        self.access_point = re.search(r"access point netns (\S+),", line).group(1)
        self.usb_host = re.search(r"USB host interface (\S+)$", line).group(1)
        for access_point in access_points:
            self.assertEqual(board.command("cop ap add " + access_point), "ok")
        board.wait_for(r"\[WifiSrv\] .*No SSID specified|\[WifiSrv\] .*Connecting to")
        self.shell = self.session()
        return board

    def reset_at(self, board, mark):
        """Index of the launcher's restart line after `mark`. The first
        boot's lines may still come after the mark; the launcher prints this
        line once they are through, so only lines after it are the new boot's."""
        return board.wait_for(r"^board: reset pin, starting again", start=mark)

    def wifi(self, *words):
        self.shell.sock.settimeout(bh.scaled(COMMAND_DEADLINE))
        self.shell.send(("wifi " + " ".join(words) + "\r").encode())
        return self.shell.wait_for(b"\r\n" + PROMPT).decode("utf-8", "replace")

    def status(self):
        text = self.wifi("status")
        return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)

    def wait_state(self, state, timeout=30):
        deadline = bh.deadline(timeout)
        while self.status()["State"] != state and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.status()["State"], state)

    def address(self):
        return self.status()["Address"].split(" ")[0]

    def test_scan_lists_the_access_points_in_range(self):
        self.start_board("Home wpa2 secret123 rssi=-41 channel=11", "Cafe open rssi=-70")
        text = self.wifi("scan")
        self.assertIn("Home\twpa2\t-41", text)
        self.assertIn("Cafe\topen\t-70", text)
        self.assertIn("Networks: 2", text)

    def test_connect_statuses_and_states(self):
        board = self.start_board("Home wpa2 secret123", "Cafe open")
        cases = (
            # (words, status, the state after)
            (("connect", "Nowhere", "wpa2", "whatever"), "access point not found", "disconnected"),
            (("connect", "Home", "wpa2", "wrong"), "authentication failed", "disconnected"),
            (("disconnect",), "already disconnected", "disconnected"),
            (("connect", "Home", "wpa2", "secret123"), "ok", "connected"),
            (("connect", "Cafe", "open"), "already connected", "connected"),
            (("scan",), "scan not possible", "connected"),
            (("disconnect",), "ok", "disconnected"),
        )
        for words, status, state in cases:
            with self.subTest(words=words):
                self.assertIn("Status: " + status, self.wifi(*words))
                self.assertEqual(self.status()["State"], state)
        board.wait_for(r"\[WifiSrv\] .*Request type: 2 failed with status: 7")

    def test_dhcp_over_channel_two_and_a_peer_reaches_the_api(self):
        board = self.start_board("Home wpa2 secret123")
        self.assertIn("Status: ok", self.wifi("connect", "Home", "wpa2", "secret123"))
        address = self.address()
        self.assertTrue(address.startswith("192.168.77."), address)
        self.assertIn("(dhcp)", self.status()["Address"])
        before = coprocessor_stats(board)
        # Access is disabled by default: a peer off the USB network is refused.
        reply = peer_command(self.access_point, address, 80, API_VERSION, until=b"Forbidden")
        self.assertTrue(reply.startswith(b"HTTP/1.1 403 Forbidden\r\n"), reply)
        after = coprocessor_stats(board)
        # The connection's bytes went through the co-processor both ways.
        self.assertGreater(count(after, "ch2_bytes_in"), count(before, "ch2_bytes_in") + 100)
        self.assertGreater(count(after, "ch2_bytes_out"), count(before, "ch2_bytes_out") + 100)
        with open(os.path.join(self.dir, SETTINGS)) as f:
            text = f.read()
        # The passphrase is kept sealed with the chip's key, never in clear.
        self.assertNotIn("secret123", text)
        settings = json.loads(text)
        sealed = settings["credentials"].pop("psk_sealed")
        self.assertRegex(sealed, r"^[0-9a-f]{%d}$" % (2 * (12 + 16 + len("secret123"))))
        self.assertEqual(settings, {"version": 0,
                                    "credentials": {"ssid": "Home", "security": "wpa2"},
                                    "ip": {"type": "v4", "mgmt": "dhcp"}})

    def test_static_address(self):
        self.start_board("Cafe open")
        text = self.wifi("connect", "Cafe", "open", "static", "192.168.77.50", "255.255.255.0", "192.168.77.1")
        self.assertIn("Status: ok", text)
        self.assertEqual(self.status()["Address"], "192.168.77.50 (static)")
        self.assertIn(b" 403 ", peer_command(self.access_point, "192.168.77.50", 80, API_VERSION, until=b"Forbidden"))
        with open(os.path.join(self.dir, SETTINGS)) as f:
            ip = json.load(f)["ip"]
        self.assertEqual(ip, {"type": "v4", "mgmt": "static",
                              "settings": {"address": "192.168.77.50", "netmask": "255.255.255.0",
                                           "gateway": "192.168.77.1"}})

    def test_a_static_address_off_the_access_points_subnet_is_reached(self):
        board = self.start_board("Cafe open")
        # Joined from the settings at start-up, on an interface that never
        # had an address.
        with open(os.path.join(self.dir, SETTINGS), "w") as f:
            json.dump({"version": 0, "credentials": {"ssid": "Cafe", "security": "open"},
                       "ip": {"type": "v4", "mgmt": "static",
                              "settings": {"address": "10.9.8.7", "netmask": "255.255.255.0",
                                           "gateway": "10.9.8.1"}}}, f)
        self.shell.close()
        mark = board.mark()
        self.assertTrue(board.command("reset").startswith("ok"))
        board.wait_for(r"\[WifiSrv\] .*Connection success", start=self.reset_at(board, mark))
        # One request from the access point's own address, off the
        # device's subnet: the station's MAC answers it.
        self.assertEqual(arp_answer(self.access_point, "10.9.8.7"), STATION_MAC)
        # A peer of the device's subnet on the access point's side reaches it.
        subprocess.run(["nsenter", "--net=" + self.access_point, "ip", "addr", "add", "10.9.8.1/24", "dev", "ap"],
                       check=True)
        self.assertIn(b" 403 ", peer_command(self.access_point, "10.9.8.7", 80, API_VERSION, until=b"Forbidden"))
        self.shell = self.session()
        self.assertEqual(self.status()["Address"], "10.9.8.7 (static)")
        # And again through the command line, after a connection by DHCP.
        self.assertIn("Status: ok", self.wifi("disconnect"))
        self.assertIn("Status: ok", self.wifi("connect", "Cafe", "open"))
        self.assertIn("(dhcp)", self.status()["Address"])
        self.assertIn("Status: ok", self.wifi("disconnect"))
        text = self.wifi("connect", "Cafe", "open", "static", "10.9.8.7", "255.255.255.0", "10.9.8.1")
        self.assertIn("Status: ok", text)
        self.assertEqual(arp_answer(self.access_point, "10.9.8.7", "10.9.8.1"), STATION_MAC)
        self.assertIn(b" 403 ", peer_command(self.access_point, "10.9.8.7", 80, API_VERSION, until=b"Forbidden"))

    def test_a_dhcp_that_never_answers_times_out_and_cleans_up(self):
        board = self.start_board("Home wpa2 secret123")
        self.assertEqual(board.command("cop ap Home dhcp off"), "ok")
        mark = board.mark()
        self.assertIn("Status: timeout", self.wifi("connect", "Home", "wpa2", "secret123"))
        self.assertEqual(self.status()["State"], "disconnected")
        # The log line travels the debug port, apart from the shell's reply.
        board.wait_for("Failed to receive IP configuration", start=mark)
        # The co-processor was told to leave the network.
        deadline = bh.deadline(30)
        while "joined=-" not in board.command("cop wifi") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("joined=-", board.command("cop wifi"))
        # A later attempt with DHCP back starts afresh and gets its lease.
        self.assertEqual(board.command("cop ap Home dhcp on"), "ok")
        self.assertIn("Status: ok", self.wifi("connect", "Home", "wpa2", "secret123"))
        self.assertTrue(self.address().startswith("192.168.77."))

    def test_a_lease_that_arrives_late_satisfies_no_later_connect(self):
        board = self.start_board("Home wpa2 secret123")
        self.assertEqual(board.command("cop ap Home dhcp hold"), "ok")
        self.assertIn("Status: timeout", self.wifi("connect", "Home", "wpa2", "secret123"))
        self.assertGreater(count(coprocessor_stats(board), "wifi_dhcp_held"), 0)
        # The answers of the first attempt arrive now, then no DHCP at all.
        self.assertEqual(board.command("cop ap Home dhcp release"), "ok")
        self.assertEqual(board.command("cop ap Home dhcp off"), "ok")
        self.assertGreater(count(coprocessor_stats(board), "wifi_dhcp_released"), 0)
        mark = board.mark()
        self.assertIn("Status: timeout", self.wifi("connect", "Home", "wpa2", "secret123"))
        # The log line travels the debug port, apart from the shell's reply.
        board.wait_for("Failed to receive IP configuration", start=mark)
        self.assertEqual(self.status()["State"], "disconnected")

    def test_link_lost_and_back(self):
        board = self.start_board("Home wpa2 secret123")
        self.assertIn("Status: ok", self.wifi("connect", "Home", "wpa2", "secret123"))
        mark = board.mark()
        self.assertEqual(board.command("cop ap Home lost"), "ok")
        board.wait_for(r"\[WifiSrv\] .*Disconnected from \"Home\", trying to reconnect", start=mark)
        # The line comes just before the state changes.
        self.wait_state("reconnecting")
        self.assertEqual(board.command("cop ap Home back"), "ok")
        board.wait_for(r"\[WifiSrv\] .*Reconnected to \"Home\"", start=mark)
        board.wait_for(r"\[WifiSrv\] .*Connection success", start=mark)
        # As above, the line comes just before the state changes.
        self.wait_state("connected")
        self.assertIn(b" 403 ", peer_command(self.access_point, self.address(), 80, API_VERSION, until=b"Forbidden"))
        # Gone for good while reconnecting: disconnected, the network kept.
        self.assertEqual(board.command("cop ap Home lost"), "ok")
        board.wait_for(r"trying to reconnect", start=mark + 1)
        self.assertEqual(board.command("cop ap Home gone"), "ok")
        deadline = bh.deadline(30)
        while self.status()["State"] != "disconnected" and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.status()["State"], "disconnected")
        with open(os.path.join(self.dir, SETTINGS)) as f:
            self.assertEqual(json.load(f)["credentials"]["ssid"], "Home")

    def test_an_access_point_gone_while_connected_leaves_the_device_disconnected(self):
        """The co-processor may report the network gone without a lost link
        first: the device is then disconnected, its interface down and the
        network kept, and a later connect starts afresh."""
        board = self.start_board("Home wpa2 secret123")
        self.assertIn("Status: ok", self.wifi("connect", "Home", "wpa2", "secret123"))
        mark = board.mark()
        self.assertEqual(board.command("cop ap Home gone"), "ok")
        board.wait_for(r"\[WifiSrv\] .*Disconnected from \"Home\", the network is gone", start=mark)
        self.wait_state("disconnected")
        self.assertEqual(self.address(), "0.0.0.0")
        with open(os.path.join(self.dir, SETTINGS)) as f:
            self.assertEqual(json.load(f)["credentials"]["ssid"], "Home")
        self.assertIn("Status: ok", self.wifi("connect", "Home", "wpa2", "secret123"))
        self.assertTrue(self.address().startswith("192.168.77."))

    def test_the_stored_network_is_joined_again_after_a_reset(self):
        board = self.start_board("Home wpa2 secret123")
        self.assertIn("Status: ok", self.wifi("connect", "Home", "wpa2", "secret123"))
        self.shell.close()
        mark = board.mark()
        self.assertTrue(board.command("reset").startswith("ok"))
        connecting = board.wait_for(r"\[WifiSrv\] .*Connecting to \"Home\"", start=self.reset_at(board, mark))
        board.wait_for(r"\[WifiSrv\] .*Connection success", start=connecting)
        self.shell = self.session()
        self.assertEqual(self.status()["State"], "connected")

    def test_a_refused_connect_forgets_the_stored_network(self):
        board = self.start_board("Home wpa2 secret123")
        self.assertIn("Status: ok", self.wifi("connect", "Home", "wpa2", "secret123"))
        self.assertIn("Status: ok", self.wifi("disconnect"))
        self.assertIn("Status: authentication failed", self.wifi("connect", "Home", "wpa2", "nope"))
        with open(os.path.join(self.dir, SETTINGS)) as f:
            self.assertEqual(json.load(f)["credentials"]["ssid"], "")

    def test_usb_side_answers_while_the_coprocessor_is_stalled(self):
        # A held line, and a co-processor that stops answering the link's
        # synchronisation: either way frames toward Wi-Fi cannot go out.
        self.hold_host_usb_addresses()
        for faults in (["cop stall 120000"], ["cop mute on", "cop resync"]):
            with self.subTest(faults=faults):
                self.tearDown()
                self.setUp()
                self.check_usb_side_answers(faults)

    def check_usb_side_answers(self, faults):
        board = self.start_board("Home wpa2 secret123")
        self.assertIn("Status: ok", self.wifi("connect", "Home", "wpa2", "secret123"))
        # One of the pool's addresses: the command line serves the cable's hosts only.
        subprocess.run(["ip", "addr", "add", "10.0.4.21/24", "dev", self.usb_host], check=True)
        # Pings from the access point keep the device's replies coming to the
        # stack's worker, which must hand them to the stalled link.
        pinger = bh.spawn(["nsenter", "--net=" + self.access_point, "ping", "-q", "-i", "0.02",
                           "-s", "900", self.address()],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            mark = board.mark()
            for fault in faults:
                self.assertTrue(board.command(fault).startswith("ok"), fault)
            # The fault has taken hold once the link gives up on it: a frame
            # that stays on the held line, or a synchronisation never answered.
            board.wait_for(r"\[IntercomSrv\] .*(Other side has died|Externally requested sync failed"
                           r"|Intercom error in disabled state)", start=mark)
            with socket.create_connection(("10.0.4.20", 23), timeout=bh.scaled(30)) as s:
                s.settimeout(bh.scaled(30))
                s.sendall(b"uptime\r")
                data = b""
                while b"Uptime" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            self.assertIn(b"Uptime", data)
        finally:
            pinger.kill()
            pinger.wait()

    def test_off_the_usb_network_the_command_line_refuses_and_the_api_asks_for_its_key(self):
        self.hold_host_usb_addresses()
        board = self.start_board("Home wpa2 secret123")
        self.assertIn("Status: ok", self.wifi("connect", "Home", "wpa2", "secret123"))
        address = self.address()
        board.wait_for(r"\[WebSrv\] .*Listening on port 80")
        # A host of the Wi-Fi network: the command line closes at once, and
        # the API, its access disabled, refuses.
        mark = board.mark()
        self.assertEqual(peer_command(self.access_point, address, 23, b"uptime\r"), b"")
        board.wait_for(REFUSED % r"192\.168\.77\.\d+", start=mark)
        self.assertFalse([line for line in board.since(mark) if "Accepted 192.168.77." in line])
        self.assertTrue(peer_command(self.access_point, address, 80, API_VERSION, until=b"Forbidden")
                        .startswith(b"HTTP/1.1 403 Forbidden\r\n"))
        # The host on the USB cable reaches both, and lets key holders in.
        subprocess.run(["ip", "addr", "add", "10.0.4.21/24", "dev", self.usb_host], check=True)
        with socket.create_connection(("10.0.4.20", 23), timeout=30) as s:
            s.settimeout(30)
            s.sendall(b"uptime\r")
            self.assertIn(b"Uptime", read_until(s, b"Uptime"))
        with socket.create_connection(("10.0.4.20", 80), timeout=30, source_address=("10.0.4.21", 0)) as s:
            s.settimeout(30)
            s.sendall(b"POST /api/access?mode=key&key=abcd HTTP/1.1\r\nHost: orlume\r\nContent-Length: 0\r\n"
                      b"Connection: close\r\n\r\n")
            self.assertTrue(read_until(s, b"\r\n").startswith(b"HTTP/1.1 200 OK"))
        keyed = API_VERSION.replace(b"Connection", b"X-API-Token: abcd\r\nConnection")
        self.assertIn(b'{"api_semver":', peer_command(self.access_point, address, 80, keyed, until=b"}"))
        self.assertIn(b" 403 ", peer_command(self.access_point, address, 80, API_VERSION, until=b"Forbidden"))
        # The key opens the API, never the command line.
        mark = board.mark()
        self.assertEqual(peer_command(self.access_point, address, 23, b"uptime\r"), b"")
        board.wait_for(REFUSED % re.escape(self.access_point_peer_address(address)), start=mark)

    def access_point_peer_address(self, device_address):
        """The address the access point's network reaches the device from."""
        script = ("import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "s.connect((%r,9))\nprint(s.getsockname()[0])\n" % device_address)
        result = subprocess.run(["nsenter", "--net=" + self.access_point, "/usr/bin/python3", "-c", script],
                                capture_output=True, timeout=30, check=True)
        return result.stdout.decode().strip()

    def stop_firmware_held(self, board):
        """Resets the firmware and keeps it from starting again until
        "restart release": the board folder is the test's meanwhile."""
        self.shell.close()
        self.assertEqual(board.command("restart hold"), "ok")
        self.assertEqual(board.command("reset"), "ok")
        deadline = bh.deadline(60)
        while not board.command("status").startswith("ok held "):
            self.assertLess(time.monotonic(), deadline, "the launcher never held the start")
            time.sleep(0.02)

    def test_secrets_from_before_are_sealed_and_another_chip_opens_none(self):
        board = self.start_board("Home wpa2 secret123")
        apps_data = os.path.join(self.dir, "emmc", "vol1", "apps_data")
        # The cloud client has its session file once it says it started.
        board.wait_for(r"\[MqttClient\] .*Service started")
        sessions = glob.glob(os.path.join(apps_data, "*", "session.json"))
        self.assertEqual(len(sessions), 1, sessions)
        self.stop_firmware_held(board)
        # As an older firmware left them: every secret in clear.
        files = {
            SETTINGS: {"version": 0, "credentials": {"ssid": "Home", "psk": "secret123", "security": "wpa2"},
                       "ip": {"type": "v4", "mgmt": "dhcp"}},
            os.path.join("emmc", "vol1", "apps_data", "web_server", "access.json"):
                {"access_mode": 2, "access_key": "abcd"},
            os.path.relpath(sessions[0], self.dir):
                {"client_id": "orlume-0000000100000002", "session_id": "s-7f3a", "token": "tok-9c1e55",
                 "email": "a@b.c", "user_id": "u-42"},
        }
        for name, content in files.items():
            with open(os.path.join(self.dir, name), "w") as f:
                json.dump(content, f)
        mark = board.mark()
        self.assertEqual(board.command("restart release"), "ok")
        for line in (r"\[WifiSrv\] .*Stored passphrase sealed", r"\[MqttClient\] .*Session token sealed",
                     r"\[HttpApi\] .*Stored API key replaced by its digest", r"\[WifiSrv\] .*Connection success"):
            board.wait_for(line, start=mark)
        self.shell = self.session()
        self.wait_state("connected")
        address = self.address()
        stored = {}
        for name in files:
            with open(os.path.join(self.dir, name)) as f:
                text = f.read()
            for secret in ("secret123", '"abcd"', "tok-9c1e55"):
                self.assertNotIn(secret, text, name)
            stored[name] = json.loads(text)
        wifi, access, session = (stored[name] for name in files)
        self.assertEqual(sorted(wifi["credentials"]), ["psk_sealed", "security", "ssid"])
        self.assertEqual(sorted(access), ["access_key_hash", "access_mode"])
        self.assertIn("token_sealed", session)
        self.assertNotIn("token", session)
        self.assertNotIn("token_enc", session)
        # The stored key still admits its holder.
        keyed = API_VERSION.replace(b"Connection", b"X-API-Token: abcd\r\nConnection")
        self.assertIn(b'{"api_semver":', peer_command(self.access_point, address, 80, keyed, until=b"}"))
        # The sealed passphrase joins the network at the next start: the
        # chip's key outlives a reset.
        self.shell.close()
        mark = board.mark()
        self.assertEqual(board.command("reset"), "ok")
        board.wait_for(r"\[WifiSrv\] .*Connection success", start=self.reset_at(board, mark))
        self.shell = self.session()
        self.wait_state("connected")
        # The chip's key is in no line the board printed.
        with open(os.path.join(self.dir, "hwkey.bin"), "rb") as f:
            key = f.read()
        self.assertEqual(len(key), 40)
        printed = "\n".join(board.lines).lower()
        self.assertNotIn(key[8:].hex(), printed)
        self.assertNotIn(key[8:24].hex(), printed)

        # The same card on another chip (a key of its own); the key's digest altered.
        self.stop_firmware_held(board)
        with open(os.path.join(self.dir, "hwkey.bin"), "wb") as f:
            f.write(key[:8] + os.urandom(32))
        access["access_key_hash"] = access["access_key_hash"][:-1]
        with open(os.path.join(self.dir, list(files)[1]), "w") as f:
            json.dump(access, f)
        mark = board.mark()
        self.assertEqual(board.command("restart release"), "ok")
        for line in (r"\[WifiSrv\] .*Stored passphrase cannot be opened",
                     r"\[MqttClient\] .*Session token cannot be opened",
                     r"\[HttpApi\] .*Stored API key cannot be read", r"\[WifiSrv\] .*No SSID specified"):
            board.wait_for(line, start=mark)
        self.shell = self.session()
        self.assertEqual(self.status()["State"], "disconnected")
        with socket.create_connection(("127.0.0.1", board.listening_port("http")), timeout=30) as s:
            s.settimeout(30)
            s.sendall(b"GET /api/access HTTP/1.1\r\nHost: orlume\r\nConnection: close\r\n\r\n")
            self.assertIn(b'\r\n\r\n{"mode":"disabled","key_valid":false}', read_until(s, b"}"))


def read_until(sock, text):
    data = b""
    while text not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class UnprivilegedSystemTest(BoardTestCase):
    """The launcher as a user without privileges: the user-namespace mode
    where the kernel allows it, and the loopback mapping."""

    prefix = "orlume-wifi-user-"
    user = 65534

    def start_as_user(self, *extra):
        if os.geteuid() != 0:
            self.skipTest("switching to another user needs root")
        # A build under a folder only its owner may enter (a clone made in
        # mktemp -d, say) cannot be run by the other user at all.
        for path, test in ((LAUNCHER, "-x"), (FIRMWARE, "-x"), (COPROCESSOR_SCRIPT, "-r")):
            probe = subprocess.run(["setpriv", "--reuid=%d" % self.user, "--regid=%d" % self.user,
                                    "--clear-groups", "test", test, path])
            if probe.returncode != 0:
                self.skipTest("user %d cannot reach %s (a folder above it is closed to others)"
                              % (self.user, path))
        os.chown(self.dir, self.user, self.user)
        wrapper = os.path.join(self.dir, "as-user.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec setpriv --reuid=%d --regid=%d --clear-groups %s "$@"\n'
                    % (self.user, self.user, LAUNCHER))
        os.chmod(wrapper, 0o755)
        self.board = Board(os.path.join(self.dir, "board"), "--fresh", "--cli-port", "0",
                           "--http-port", "0", *extra, launcher=wrapper)
        return self.board

    def forwarded_port(self, pattern):
        line = self.board.lines[self.board.wait_for(pattern)]
        return int(re.search(r":(\d+)$", line).group(1))

    def test_user_namespace_mode_forwards_the_ports_and_carries_wifi_frames(self):
        board = self.start_as_user()
        line = board.lines[board.wait_for(r"^board: network mode [bc] ")]
        if " mode c " in line:
            self.skipTest("the kernel refuses unprivileged user namespaces: " + line)
        self.assertRegex(line, r"^board: network mode b \(user namespace\): device netns /proc/\d+/ns/net, "
                               r"access point netns /proc/\d+/ns/net, USB host netns /proc/\d+/ns/net, "
                               r"user namespace /proc/\d+/ns/user$")
        cli = self.forwarded_port(r"^board: command line on tcp 127\.0\.0\.1:\d+$")
        http = self.forwarded_port(r"^board: http api at http://127\.0\.0\.1:\d+$")
        iperf = self.forwarded_port(r"^board: iperf on tcp 127\.0\.0\.1:\d+$")
        board.wait_for("Startup complete")
        # A forwarded port answers once the device listens behind it.
        board.wait_for(r"\[CliSocketServer\] Started")
        board.wait_for(r"\[WebSrv\] .*Listening on port 80")
        self.assertEqual(board.command("cop ap add Cafe open"), "ok")
        with socket.create_connection(("127.0.0.1", cli), timeout=bh.scaled(COMMAND_DEADLINE)) as s:
            s.settimeout(bh.scaled(COMMAND_DEADLINE))
            s.sendall(b"uptime\r")
            self.assertIn(b"Uptime", read_until(s, b"Uptime"))
            # The frame path is whole: dnsmasq's lease comes over channel 2.
            s.sendall(b"wifi connect Cafe open\r")
            self.assertIn(b"Status: ok", read_until(s, b"Status:"))
        self.assertGreater(count(coprocessor_stats(board), "ch2_frames_in"), 0)
        with socket.create_connection(("127.0.0.1", http), timeout=bh.scaled(COMMAND_DEADLINE)) as s:
            s.settimeout(bh.scaled(COMMAND_DEADLINE))
            s.sendall(b"GET /api/version HTTP/1.1\r\nHost: orlume\r\nConnection: close\r\n\r\n")
            self.assertTrue(read_until(s, b"api_semver").startswith(b"HTTP/1.1 200"))
        result = subprocess.run(["iperf", "-c", "127.0.0.1", "-p", str(iperf), "-t", "2", "-y", "C"],
                                capture_output=True, timeout=bh.scaled(60))
        fields = result.stdout.decode().strip().splitlines()[-1].split(",")
        self.assertGreater(int(fields[7]), 0, result.stdout)

    def test_loopback_mode_serves_the_command_line_and_wifi_times_out_in_dhcp(self):
        board = self.start_as_user("--loopback-network")
        board.wait_for(r"^board: network mode c \(loopback\): no frame path, a Wi-Fi connect times out in DHCP$")
        line = board.lines[board.wait_for(r"^board: command line on tcp 127\.0\.0\.1:\d+$")]
        port = int(line.rsplit(":", 1)[1])
        board.wait_for("Startup complete")
        board.wait_for(r"\[WifiSrv\] .*No SSID specified")
        board.wait_for(r"\[CliSocketServer\] Started")
        with socket.create_connection(("127.0.0.1", port), timeout=bh.scaled(COMMAND_DEADLINE)) as s:
            s.settimeout(bh.scaled(COMMAND_DEADLINE))
            s.sendall(b"uptime\r")
            data = b""
            while b"Uptime" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertIn(b"Uptime", data)
            self.assertEqual(board.command("cop ap add Cafe open"), "ok")
            s.sendall(b"wifi connect Cafe open\r")
            data = b""
            while b"Status:" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertIn(b"Status: timeout", data)


if __name__ == "__main__":
    unittest.main()
