"""System tests of the USB network with real clients in the host's network
namespace (the launcher's network mode a, which needs root): busybox's
udhcpc against the device's DHCP server, Debian's iperf 2 against its
iperf server, the command line on the device's USB address."""
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_harness import PROMPT, BoardTestCase  # noqa: E402
import board_harness as bh  # noqa: E402

MODE_LINE = r"^board: network mode (\w)"
DEVICE = "10.0.4.20"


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
