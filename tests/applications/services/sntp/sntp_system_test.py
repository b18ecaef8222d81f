"""Time synchronisation against a real NTP server: chronyd from Debian,
started by the test with a configuration of its own in the device's
network, serving its local clock and never setting the host's (-x). The
service asks only while Wi-Fi is connected: the device joins an access
point of the co-processor program with a static address first (channel 1
alone, so every network mode can)."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from applications.services.web_server.web_api import connect_wifi_static, ok, request, start_board_with_wifi
from support import board_harness as bh

CHRONYD = shutil.which("chronyd") or "/usr/sbin/chronyd"


def free_udp_port(command_prefix):
    """A UDP port nobody holds in the network the server will run in."""
    probe = "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); " \
            "s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
    return int(subprocess.run(command_prefix + [sys.executable, "-c", probe], capture_output=True,
                              text=True, check=True).stdout)


class ChronySystemTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(CHRONYD):
            self.skipTest("chronyd is not installed (Debian package chrony)")
        bh.case_started()
        self.dir = tempfile.mkdtemp(prefix="orlume-sntp-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.board, self.port = start_board_with_wifi(self.dir)
        self.addCleanup(self.board.stop)

    def start_chrony(self):
        """chronyd as a server on a free port of the device's network (its
        127.0.0.1 is not the host's where it has one); the port."""
        prefix = []
        for line in self.board.lines:
            found = re.search(r"device netns (\S+),", line)
            if found:
                prefix = ["nsenter", "--net=" + found.group(1)]
                if os.geteuid() != 0:
                    self.skipTest("entering the device's network needs root")
        port = free_udp_port(prefix)
        config = os.path.join(self.dir, "chrony.conf")
        with open(config, "w") as f:
            f.write("port %d\n" % port)
            f.write("bindaddress 127.0.0.1\n")
            f.write("allow 127.0.0.1\n")
            f.write("local stratum 8\n")   # serves its own clock without a source
            f.write("cmdport 0\n")
            f.write("pidfile %s\n" % os.path.join(self.dir, "chronyd.pid"))
            f.write("driftfile %s\n" % os.path.join(self.dir, "chrony.drift"))
        command = prefix + [CHRONYD, "-x", "-d", "-f", config]
        if os.geteuid() == 0:
            command += ["-u", "root"]
        server = bh.spawn(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(bh.stop_process, server)
        # Its socket is open once it answers a request of ours.
        deadline = bh.deadline(30)
        probe = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                 "s.settimeout(1); s.sendto(bytes([0x23]) + bytes(47), ('127.0.0.1', %d)); "
                 "sys.exit(0 if len(s.recv(512)) >= 48 else 1)" % port)
        while time.monotonic() < deadline:
            if server.poll() is not None:
                raise AssertionError("chronyd ended: %s" % server.stdout.read())
            if subprocess.run(prefix + [sys.executable, "-c", probe], capture_output=True).returncode == 0:
                return port
            time.sleep(0.2)
        raise AssertionError("chronyd does not answer on port %d" % port)

    def test_the_rtc_is_set_from_chrony(self):
        port = self.start_chrony()
        settings = {"server_address": "udp://127.0.0.1:%d" % port}
        self.assertEqual(request(self.port, "POST", "/api/storage/write?path=/ext/apps_data/sntp/settings.json",
                                 body=json.dumps(settings).encode()), ok())
        mark = self.board.mark()
        self.assertTrue(self.board.command("reset").startswith("ok"))
        self.board.wait_for(r"\[WebSrv\] .*Listening on port 80", start=mark, timeout=60)
        connect_wifi_static(self.dir, self.board)
        # Storing settings while enabled starts an attempt at once.
        self.assertEqual(request(self.port, "POST", "/api/time/timezone?timezone=1:00"), ok())
        line = self.board.lines[self.board.wait_for(r"Exact UTC time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}",
                                                    start=mark, timeout=60)]
        told = time.mktime(time.strptime(re.search(r"Exact UTC time: (\S+ \S+)\.", line).group(1),
                                         "%Y-%m-%d %H:%M:%S")) - time.timezone
        # chronyd serves the host's own clock.
        self.assertLess(abs(told - time.time()), 30)
        self.board.wait_for(r"SNTP time update successful", start=mark, timeout=60)
        stamp = json.loads(request(self.port, "GET", "/api/time").split(b"\r\n\r\n")[1])["timestamp"]
        self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+01:00$")


if __name__ == "__main__":
    unittest.main()
