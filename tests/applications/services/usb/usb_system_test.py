"""System tests of the USB network with real clients in the host's network
namespace (the launcher's network mode a, which needs root): busybox's
udhcpc against the device's DHCP server, Debian's iperf 2 against its
iperf server, the command line on the device's USB address."""
import os
import re
import socket
import stat
import subprocess
import struct
import tempfile
import time
import unittest
import uuid

from support.board_harness import PROMPT, BoardTestCase
from support import board_harness as bh

MODE_LINE = r"^board: network mode (\w)"
DEVICE = "10.0.4.20"

WEBUSB_UUID = uuid.UUID("3408B638-09A9-47A0-8BFD-A0768815B665")
MS_OS_20_UUID = uuid.UUID("D8DD60DF-4589-4CC7-9CD2-659D9E648A9F")


def descriptors(data):
    """The (type, bytes) of each descriptor in a run of them: USB 2.0's
    bLength and bDescriptorType first in each."""
    out = []
    at = 0
    while at < len(data):
        length = data[at]
        if length < 2 or at + length > len(data):
            raise AssertionError("descriptor at %d of %d bytes overruns %d" % (at, length, len(data)))
        out.append((data[at + 1], data[at:at + length]))
        at += length
    return out


def usb_string(data):
    """A string descriptor's text (UTF-16LE after its two header bytes)."""
    if data[0] != len(data) or data[1] != 3:
        raise AssertionError("not a whole string descriptor: %s" % data.hex())
    return data[2:].decode("utf-16-le")


def check_configuration(test, data, descriptor_type, bulk_size):
    """A configuration of one CDC-NCM function, its endpoints' packets of
    bulk_size bytes."""
    parts = descriptors(data)
    config = parts[0][1]
    test.assertEqual(parts[0][0], descriptor_type)
    (length, _, total, interfaces, value, string, attributes, power) = struct.unpack("<BBHBBBBB", config)
    test.assertEqual((length, total, interfaces, value, string, attributes, power * 2),
                     (9, 94, 2, 1, 0, 0x80, 500))
    types = [t for t, _ in parts]
    # Association, interface 0 and its four functional descriptors and
    # endpoint, then the data interface's two alternates.
    test.assertEqual(types, [2 if descriptor_type == 2 else 7, 11, 4, 0x24, 0x24, 0x24, 0x24, 5, 4, 4, 5, 5])
    association = parts[1][1]
    test.assertEqual(tuple(association[2:8]), (0, 2, 2, 0x0D, 0, 0))
    control = struct.unpack("<BBBBBBBBB", parts[2][1])
    test.assertEqual(control[2:], (0, 0, 1, 2, 0x0D, 0, 4))
    functional = {p[2]: p for _, p in parts[3:7]}
    test.assertEqual(struct.unpack("<H", functional[0x00][3:5])[0], 0x0110)
    test.assertEqual(tuple(functional[0x06][3:5]), (0, 1))
    (mac_string, statistics, segment, filters, power_filters) = struct.unpack("<BIHHB", functional[0x0F][3:13])
    test.assertEqual((mac_string, statistics, segment, filters, power_filters), (5, 0, 1514, 0, 0))
    test.assertEqual(struct.unpack("<HB", functional[0x1A][3:6]), (0x0100, 0))
    notification = struct.unpack("<BBBBHB", parts[7][1])
    test.assertEqual(notification[2:], (0x81, 3, 64, 10))
    data_alternates = [struct.unpack("<BBBBBBBBB", parts[i][1]) for i in (8, 9)]
    test.assertEqual([d[2:8] for d in data_alternates], [(1, 0, 0, 0x0A, 0, 1), (1, 1, 2, 0x0A, 0, 1)])
    endpoints = sorted(struct.unpack("<BBBBHB", parts[i][1])[2:] for i in (10, 11))
    test.assertEqual(endpoints, [(0x02, 2, bulk_size, 0), (0x82, 2, bulk_size, 0)])


def check_ms_os_20_set(test, data):
    """A Microsoft OS 2.0 descriptor set: header, configuration subset,
    function subset of interface 0 with the WINNCM compatible id and one
    DeviceInterfaceGUIDs registry property."""
    test.assertEqual(len(data), 178)
    length, kind, windows, total = struct.unpack_from("<HHIH", data, 0)
    test.assertEqual((length, kind, windows, total), (10, 0, 0x06030000, 178))
    length, kind, configuration, _, subset = struct.unpack_from("<HHBBH", data, 10)
    test.assertEqual((length, kind, configuration, subset), (8, 1, 0, 168))
    length, kind, interface, _, subset = struct.unpack_from("<HHBBH", data, 18)
    test.assertEqual((length, kind, interface, subset), (8, 2, 0, 160))
    length, kind = struct.unpack_from("<HH", data, 26)
    test.assertEqual((length, kind), (20, 3))
    test.assertEqual(data[30:38], b"WINNCM\0\0")
    test.assertEqual(data[38:46], bytes(8))
    length, kind, value_type, name_length = struct.unpack_from("<HHHH", data, 46)
    test.assertEqual((length, kind, value_type), (132, 4, 7))  # REG_MULTI_SZ
    name = data[54:54 + name_length].decode("utf-16-le")
    (value_length,) = struct.unpack_from("<H", data, 54 + name_length)
    value = data[56 + name_length:56 + name_length + value_length].decode("utf-16-le")
    test.assertEqual(name, "DeviceInterfaceGUIDs\0")
    test.assertEqual(value, "{12345678-0D08-43FD-8B3E-127CA8AFFF9D}\0\0")
    test.assertEqual(46 + length, len(data))


class UsbSystemTest(BoardTestCase):
    prefix = "orlume-usb-"

    def start_board(self):
        self.hold_host_usb_addresses()
        board = self.boot()
        mode = re.match(MODE_LINE, board.lines[board.wait_for(MODE_LINE)]).group(1)
        if mode != "a":
            self.skipTest("needs the network namespaces of mode a (root)")
        line = board.lines[board.wait_for(r"USB host interface (\S+)$")]
        self.host_interface = re.search(r"USB host interface (\S+)$", line).group(1)
        return board

    def lease(self, configure):
        """The address udhcpc obtains on the host's end of the cable."""
        script = os.path.join(self.dir, "udhcpc.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n")
            f.write('[ "$1" = bound ] && echo "LEASE $ip/$mask" || true\n')
            if configure:
                f.write('[ "$1" = bound ] && ip addr add "$ip/$mask" dev "$interface" || true\n')
        os.chmod(script, stat.S_IRWXU)
        # udhcpc gives up after its five discovers: asked again until the case's limit.
        end = bh.deadline(60)
        while True:
            result = subprocess.run(["udhcpc", "-i", self.host_interface, "-n", "-q", "-f", "-t", "5",
                                     "-s", script], capture_output=True, timeout=bh.scaled(60))
            found = re.search(rb"LEASE (\S+)", result.stdout)
            if found or time.monotonic() > end:
                return found.group(1).decode() if found else None

    def test_the_host_enumerates_an_ncm_function_with_webusb_and_microsoft_os_20(self):
        self.hold_host_usb_addresses()
        board = self.boot()
        board.wait_for(r"\[UsbNet\] USB mounted")
        read = {name: bytes.fromhex(value) for name, value in board.fields("usb descriptors").items()}

        device = struct.unpack("<BBHBBBBHHHBBBB", read["device"])
        self.assertEqual(device[:4] + device[5:7], (18, 1, 0x0210, 0xEF, 1, 64))
        self.assertEqual(device[4], 2)
        self.assertEqual(device[8:], (0x6213, 0x0101, 1, 2, 3, 1))
        qualifier = struct.unpack("<BBHBBBBBB", read["qualifier"])
        self.assertEqual(qualifier[:8], (10, 6, 0x0210, 0xEF, 2, 1, 64, 1))
        # The bus runs at high speed; the other speed is full speed.
        check_configuration(self, read["configuration"], 2, 512)
        check_configuration(self, read["other_speed"], 7, 64)

        self.assertEqual(read["string0"], bytes([4, 3, 0x09, 0x04]))
        self.assertEqual(usb_string(read["string1"]), "Norvane Devices Inc.")
        self.assertEqual(usb_string(read["string2"]), "Orlume USB Ethernet")
        serial = usb_string(read["string3"])
        self.assertTrue(0 < len(serial) <= 32, serial)
        self.assertEqual(usb_string(read["string4"]), "Network Interface")
        mac = usb_string(read["string5"])
        self.assertRegex(mac, r"^[0-9A-F]{12}$")

        bos = read["bos"]
        length, kind, total, count = struct.unpack_from("<BBHB", bos, 0)
        self.assertEqual((length, kind, total, count, len(bos)), (5, 15, 64, 3, 64))
        capabilities = descriptors(bos[5:])
        self.assertEqual([(t, c[2]) for t, c in capabilities], [(0x10, 5), (0x10, 5), (0x10, 2)])
        platforms = {uuid.UUID(bytes_le=bytes(c[4:20])): c for _, c in capabilities[:2]}
        webusb = platforms[WEBUSB_UUID]
        self.assertEqual(len(webusb), 24)
        self.assertEqual(struct.unpack_from("<HBB", webusb, 20), (0x0100, 1, 1))
        ms_os = platforms[MS_OS_20_UUID]
        self.assertEqual(len(ms_os), 28)
        self.assertEqual(struct.unpack_from("<IHBB", ms_os, 20), (0x06030000, 178, 2, 0))
        self.assertEqual(struct.unpack("<BBBI", capabilities[2][1]), (7, 0x10, 2, 0))

        # The vendor requests the capabilities name.
        check_ms_os_20_set(self, read["msos20"])
        url = read["url"]
        self.assertEqual((url[0], url[1], url[2]), (len(url), 3, 0))
        self.assertEqual(url[3:].decode(), "orlume.local")

        mode = re.match(MODE_LINE, board.lines[board.wait_for(MODE_LINE)]).group(1)
        if mode == "a":
            # The device's own end differs from the host's in bit 0 of the last byte.
            netns = re.search(r"device netns (\S+),", board.lines[board.wait_for(MODE_LINE)]).group(1)
            shown = subprocess.run(["nsenter", "--net=" + netns, "ip", "-o", "link", "show", "EX"],
                                   capture_output=True, check=True, timeout=bh.scaled(30)).stdout.decode()
            device_mac = re.search(r"link/ether ([0-9a-f:]{17})", shown).group(1).replace(":", "").upper()
            self.assertEqual(mac[:10], device_mac[:10])
            self.assertEqual(int(mac[10:], 16) ^ 1, int(device_mac[10:], 16))

    def test_frames_of_the_cable_pass_through_the_firmware(self):
        board = self.start_board()
        board.wait_for(r"\[UsbNet\] USB mounted")
        before = board.fields("usb frames")
        self.assertEqual(self.lease(configure=False), "10.0.4.21/24")
        after = board.fields("usb frames")
        # The DHCP exchange went both ways through the cable's controller.
        self.assertGreater(int(after["to_device"]), int(before["to_device"]))
        self.assertGreater(int(after["to_host"]), int(before["to_host"]))
        # Off the bus, the device's end of the cable carries nothing.
        self.assertEqual(board.command("usb suspend"), "ok cable in bus suspended vbus off")
        self.wait_carrier(False)
        self.assertEqual(board.command("usb resume"), "ok cable in bus running vbus off")
        self.wait_carrier(True)
        self.assertEqual(self.lease(configure=False), "10.0.4.21/24")

    def test_the_host_gets_the_first_pool_address_and_keeps_it(self):
        self.start_board()
        self.assertEqual(self.lease(configure=False), "10.0.4.21/24")
        # The same client asks again and is given its own entry.
        self.assertEqual(self.lease(configure=False), "10.0.4.21/24")

    def test_iperf_and_the_command_line_over_usb(self):
        self.start_board()
        self.assertEqual(self.lease(configure=True), "10.0.4.21/24")
        result = subprocess.run(["iperf", "-c", DEVICE, "-t", "5", "-y", "C"], capture_output=True,
                                timeout=bh.scaled(60))
        fields = result.stdout.decode().strip().splitlines()[-1].split(",")
        self.assertGreater(int(fields[7]), 0, result.stdout)
        with socket.create_connection((DEVICE, 23), timeout=bh.scaled(30)) as s:
            s.settimeout(bh.scaled(30))
            s.sendall(b"uptime\r")
            data = b""
            while b"Uptime" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        self.assertIn(b"Uptime", data)


    def test_zeroconf_finds_the_http_service(self):
        self.start_board()
        self.assertEqual(self.lease(configure=True), "10.0.4.21/24")
        script = (
            "import time\n"
            "from zeroconf import Zeroconf, ServiceBrowser, ServiceListener\n"
            "found = []\n"
            "class Listener(ServiceListener):\n"
            "    def add_service(self, zc, type_, name):\n"
            "        found.append((name, zc.get_service_info(type_, name, timeout=5000)))\n"
            "    def update_service(self, zc, type_, name): pass\n"
            "    def remove_service(self, zc, type_, name): pass\n"
            "zc = Zeroconf(interfaces=['10.0.4.21'])\n"
            "ServiceBrowser(zc, '_http._tcp.local.', Listener())\n"
            "end = time.monotonic() + %f\n"
            "while time.monotonic() < end and not found:\n"
            "    time.sleep(0.05)\n"
            "for name, info in found:\n"
            "    print(name, info.properties, info.port, info.parsed_addresses(), info.server)\n"
            "zc.close()\n" % bh.scaled(30))
        result = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, timeout=bh.scaled(90))
        self.assertIn(b"httpd._http._tcp.local. {b'path': b'/'} 80 ['10.0.4.20'] orlume.local.",
                      result.stdout, result.stderr)

    def api_status(self, source, timeout=None):
        """The status line of GET /api/access from `source` over the cable;
        `timeout` for a try that is to fail."""
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(bh.scaled(30) if timeout is None else bh.probe(timeout))
            s.bind((source, 0))
            s.connect((DEVICE, 80))
            s.sendall(b"GET /api/access HTTP/1.1\r\nHost: orlume\r\nConnection: close\r\n\r\n")
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\r\n")[0]

    def test_the_api_admits_a_host_with_a_pool_address_and_no_other(self):
        board = self.start_board()
        board.wait_for(r"\[WebSrv\] .*Listening on port 80")
        self.assertEqual(self.lease(configure=True), "10.0.4.21/24")
        # The same cable, an address the device never handed out.
        subprocess.run(["ip", "addr", "add", "10.0.4.99/24", "dev", self.host_interface], check=True)
        # Access is disabled by default: only the address admits.
        self.assertEqual(self.api_status("10.0.4.21"), b"HTTP/1.1 200 OK")
        self.assertEqual(self.api_status("10.0.4.99"), b"HTTP/1.1 403 Forbidden")

    def power_info(self):
        if getattr(self, "shell", None) is None:
            self.shell = self.session(timeout=120)
        session = self.shell
        session.send(b"power info\r")
        return session.wait_for(PROMPT).decode("latin-1")

    def carrier(self):
        try:
            with open("/sys/class/net/%s/carrier" % self.host_interface) as f:
                return f.read().strip() == "1"
        except OSError:  # reading it while the interface is down fails
            return False

    def wait_carrier(self, up):
        deadline = bh.deadline(60)
        while self.carrier() != up:
            if time.monotonic() > deadline:
                raise AssertionError("the host's end never got carrier %s" % up)
            time.sleep(0.05)

    def wait_power(self, plugged):
        """`power info` once the power service sees the cable as `plugged`:
        USB voltage and a charging battery, or neither."""
        deadline = bh.deadline(60)
        while True:
            info = self.power_info()
            voltage = int(re.search(r"USB\.voltage\s*:\s*(\d+) mV", info).group(1))
            state = re.search(r"^state\s*:\s*(\w+)", info, re.M).group(1)
            if (voltage > 0, state in ("charging", "charged")) == (plugged, plugged):
                return info
            if time.monotonic() > deadline:
                raise AssertionError("the power service never saw the cable %s:\n%s"
                                     % ("in" if plugged else "out", info))
            time.sleep(0.1)

    def test_plugging_and_unplugging_the_cable(self):
        board = self.start_board()
        board.wait_cli()
        board.wait_for(r"\[WebSrv\] .*Listening on port 80")
        # A fresh board has its USB host on the bus but no VBUS on the charger.
        self.wait_power(False)
        self.assertEqual(board.command("usb plug"), "ok cable in bus running vbus on")
        self.wait_power(True)
        self.assertEqual(self.lease(configure=True), "10.0.4.21/24")
        self.assertEqual(self.api_status("10.0.4.21"), b"HTTP/1.1 200 OK")

        mark = board.mark()
        self.assertEqual(board.command("usb unplug"), "ok cable out bus running vbus off")
        board.wait_for(r"\[UsbNet\] USB unmounted", start=mark)
        self.wait_carrier(False)
        self.wait_power(False)
        with self.assertRaises(OSError):
            self.api_status("10.0.4.21", timeout=3)

        mark = board.mark()
        self.assertEqual(board.command("usb plug"), "ok cable in bus running vbus on")
        board.wait_for(r"\[UsbNet\] USB mounted", start=mark)
        self.wait_carrier(True)
        self.wait_power(True)
        self.assertEqual(self.api_status("10.0.4.21"), b"HTTP/1.1 200 OK")


if __name__ == "__main__":
    unittest.main()
