#!/usr/bin/python3
"""TCP throughput over the Wi-Fi frame path.

Starts the board launcher on a fresh board folder in network mode a (root),
with the link UART paced at its real rate, joins the device to an access
point of the co-processor program, and runs an iperf 2 client from the
access point's network against the device's iperf server (port 5001) over
Wi-Fi: every frame crosses intercom channel 2. Prints the rate in bytes per
second and as a share of the line's payload capacity (1019 of every 1024
bytes of a frame at 11,250,000 baud, 10 bits a byte).

    /usr/bin/python3 scripts/bench_wifi_throughput.py [--build build] [--seconds 5]
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BAUD = 11250000
LINE_BYTES_PER_S = BAUD / 10
PAYLOAD_CAPACITY = LINE_BYTES_PER_S * 1019 / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=5)
    options = parser.parse_args()
    launcher = os.path.join(options.build, "host/sim/board/orlume_board")
    firmware = os.path.join(options.build, "targets/tarvo/src/orlume_firmware")
    ctl = os.path.join(options.build, "host/sim/board/orlume_board_ctl")
    folder = tempfile.mkdtemp(prefix="orlume-bench-wifi-")
    env = dict(os.environ, ORLUME_WIRE_BAUD=str(BAUD))
    board = subprocess.Popen([launcher, "--firmware", firmware, "--board-dir", folder, "--fresh",
                              "--cli-port", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    lines = []
    try:
        namespace = None
        port = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (namespace is None or port is None):
            line = board.stdout.readline().decode("utf-8", "replace")
            lines.append(line)
            found = re.search(r"access point netns (\S+),", line)
            if found:
                namespace = found.group(1)
            found = re.search(r"command line on tcp 127\.0\.0\.1:(\d+)", line)
            if found:
                port = int(found.group(1))
            if "network mode c" in line:
                sys.exit("needs network mode a (root)")
        time.sleep(3)
        subprocess.run([ctl, "--board-dir", folder, "cop", "ap", "add", "Bench", "open"], check=True,
                       stdout=subprocess.DEVNULL)
        with socket.create_connection(("127.0.0.1", port), timeout=90) as cli:
            cli.sendall(b"wifi connect Bench open\r")
            data = b""
            while b"Status:" not in data or not data.rstrip().endswith(b">:"):
                data += cli.recv(4096)
            if b"Status: ok" not in data:
                sys.exit("connect failed: %r" % data[-200:])
            cli.sendall(b"wifi status\r")
            data = b""
            while b"Channel:" not in data:
                data += cli.recv(4096)
        address = re.search(rb"Address: (\S+)", data).group(1).decode()
        result = subprocess.run(["nsenter", "--net=" + namespace, "iperf", "-c", address, "-t",
                                 str(options.seconds), "-y", "C"], capture_output=True, timeout=options.seconds + 60)
        fields = result.stdout.decode().strip().splitlines()[-1].split(",")
        bits_per_s = float(fields[8])
        transferred = int(fields[7])
        rate = bits_per_s / 8
        print("Wi-Fi frame path, TCP from the access point to the device (iperf 2, %d s)" % options.seconds)
        print("  transferred:        %d bytes" % transferred)
        print("  throughput:         %.0f B/s" % rate)
        print("  line payload limit: %.0f B/s (1019/1024 x %d B/s)" % (PAYLOAD_CAPACITY, LINE_BYTES_PER_S))
        print("  share:              %.1f %%" % (100 * rate / PAYLOAD_CAPACITY))
        stats = subprocess.run([ctl, "--board-dir", folder, "cop", "stats"], capture_output=True).stdout.decode()
        counters = dict(item.split("=", 1) for item in stats.split()[1:] if "=" in item)
        print("  channel 2:          %s frames to the device, %s from it, %s dropped by the radio" % (
            counters.get("ch2_frames_out", "0"), counters.get("ch2_frames_in", "0"),
            counters.get("wifi_frames_dropped", "0")))
    finally:
        subprocess.run([ctl, "--board-dir", folder, "quit"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            board.wait(30)
        except subprocess.TimeoutExpired:
            board.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
