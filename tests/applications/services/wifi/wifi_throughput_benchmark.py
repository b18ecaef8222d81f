"""Benchmark (figures, not a test): TCP throughput over the Wi-Fi frame
path. The board boots through the launcher in network mode a (root) with
the link UART paced at its real rate, joins an access point of the
co-processor program, and a peer in the access point's network moves bulk
TCP data over it, so every frame crosses intercom channel 2:

- to the device: into its iperf 2 server (port 5001), timed until the
  server has taken everything and closed;
- from the device: a file fetched from its web server (port 80).

Each direction runs three times; the median is printed in bytes per second
and as a share of the line's payload capacity (1019 of every 1024 bytes of
a frame at 11,250,000 baud, 10 bits a byte), with the machine's load.
ORLUME_BENCH_SECONDS sets the length of a run (default 5)."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BAUD = 11250000
LINE_BYTES_PER_S = BAUD / 10
PAYLOAD_CAPACITY = LINE_BYTES_PER_S * 1019 / 1024
# What TCP can carry at best: a full segment of the 1005-byte MTU less the
# IPv4, TCP and timestamp headers, in a frame of up to 1019 bytes.
TCP_CEILING = (1005 - 20 - 20 - 12) / 1019
RUNS = 3
SECONDS = float(os.environ.get("ORLUME_BENCH_SECONDS", "5"))
SKIPPED = 77

# The link paced at its real rate; set before the launcher starts.
os.environ["ORLUME_WIRE_BAUD"] = str(BAUD)
from support.board_harness import PROMPT, Board, Session, coprocessor_stats, count

# Runs in the access point's network: sends for a while into the device's
# iperf server, then waits for its close, which comes once every byte has
# been taken. Prints bytes and seconds.
UPLOAD = r"""
import socket, sys, time
address, seconds = sys.argv[1], float(sys.argv[2])
block = bytes(65536)
s = socket.create_connection((address, 5001), timeout=60)
start = time.monotonic()
sent = 0
while time.monotonic() - start < seconds:
    sent += s.send(block)
s.shutdown(socket.SHUT_WR)
while s.recv(4096):
    pass
print(sent, time.monotonic() - start)
"""

# Fetches a file from the device's web server; prints body bytes and the
# seconds from the request to the last byte.
DOWNLOAD = r"""
import socket, sys, time
address, path = sys.argv[1], sys.argv[2]
s = socket.create_connection((address, 80), timeout=60)
start = time.monotonic()
s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n")
data = bytearray()
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
elapsed = time.monotonic() - start
head, _, body = bytes(data).partition(b"\r\n\r\n")
if not head.startswith(b"HTTP/1.1 200"):
    sys.exit("reply: %r" % head[:200])
print(len(body), elapsed)
"""


def in_access_point(namespace, script, *args, timeout):
    result = subprocess.run(["nsenter", "--net=" + namespace, "/usr/bin/python3", "-c", script, *map(str, args)],
                            capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError("peer failed: %s" % result.stderr.strip()[-400:])
    moved, seconds = result.stdout.split()
    return int(moved), float(seconds)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def descendants(pid):
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children = [int(child) for child in f.read().split()]
        except OSError:
            continue
        for child in children:
            found += [child] + descendants(child)
    return found


def cpu_seconds(launcher_pid):
    """CPU time so far of the launcher and each process below it, by name."""
    ticks = os.sysconf("SC_CLK_TCK")
    seconds = {}
    for pid in [launcher_pid] + descendants(launcher_pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2 :].split()
        seconds[name] = seconds.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / ticks
    return seconds


def cpu_report(before, after, elapsed):
    return ", ".join("%s %.0f %%" % (name, 100 * (after[name] - before.get(name, 0.0)) / elapsed)
                     for name in sorted(after))


def connect(board_dir):
    session = Session(board_dir, timeout=120)
    try:
        session.wait_for(PROMPT)
        session.send(b"wifi connect Bench open\r")
        text = session.wait_for(b"\r\n" + PROMPT).decode("utf-8", "replace")
        if "Status: ok" not in text:
            raise RuntimeError("wifi connect: %s" % text)
        session.send(b"wifi status\r")
        text = session.wait_for(b"\r\n" + PROMPT).decode("utf-8", "replace")
    finally:
        session.close()
    return re.search(r"Address: (\S+)", text).group(1)


def report(title, runs):
    rates = [moved / seconds for moved, seconds in runs]
    median = statistics.median(rates)
    print("%s: median %.0f B/s, %.1f %% of the line's payload capacity" % (title, median,
                                                                          100 * median / PAYLOAD_CAPACITY))
    for (moved, seconds), rate in zip(runs, rates):
        print("  run: %d bytes in %.2f s, %.0f B/s (%.1f %%)" % (moved, seconds, rate, 100 * rate / PAYLOAD_CAPACITY))


def main():
    folder = tempfile.mkdtemp(prefix="orlume-bench-wifi-")
    board = Board(folder)
    try:
        board.wait_for("Startup complete")
        mode = re.search(r"network mode (\w)", board.lines[board.wait_for(r"^board: network mode")]).group(1)
        if mode != "a":
            print("skipped: needs the network namespaces of mode a (root); mode %s" % mode)
            return SKIPPED
        line = board.lines[board.wait_for(r"access point netns (\S+),")]
        namespace = re.search(r"access point netns (\S+),", line).group(1)
        board.wait_for(r"\[WebSrv\] .*Listening on port 80")
        if board.command("cop ap add Bench open") != "ok":
            raise RuntimeError("cop ap add failed")
        board.wait_for(r"\[WifiSrv\] .*No SSID specified|\[WifiSrv\] .*Connecting to")
        address = connect(folder)
        # A file for the web server to send, about as long as a run.
        www = os.path.join(folder, "emmc", "vol1", "apps_assets", "web_server", "www")
        os.makedirs(www, exist_ok=True)
        size = int(SECONDS * PAYLOAD_CAPACITY)
        with open(os.path.join(www, "bench.bin"), "wb") as f:
            f.write(os.urandom(size))
        print("Wi-Fi frame path, TCP between the access point's network and the device at %s" % address)
        print("line payload capacity: %.0f B/s (1019/1024 x %d B/s at %d baud)" % (PAYLOAD_CAPACITY,
                                                                                  LINE_BYTES_PER_S, BAUD))
        print("TCP payload ceiling on this path: %.1f %% (953 payload bytes a 1019-byte frame)" % (100 * TCP_CEILING))
        print("load average before: %s" % load())
        before = coprocessor_stats(board)
        started = time.monotonic()
        cpu = [cpu_seconds(board.proc.pid)]
        upload = [in_access_point(namespace, UPLOAD, address, SECONDS, timeout=SECONDS * 20 + 60)
                  for _ in range(RUNS)]
        middle = time.monotonic()
        cpu.append(cpu_seconds(board.proc.pid))
        download = [in_access_point(namespace, DOWNLOAD, address, "/bench.bin", timeout=SECONDS * 20 + 60)
                    for _ in range(RUNS)]
        cpu.append(cpu_seconds(board.proc.pid))
        elapsed = time.monotonic() - started
        after = coprocessor_stats(board)
        report("to the device (iperf server, %.0f s runs)" % SECONDS, upload)
        print("  CPU of a core: %s" % cpu_report(cpu[0], cpu[1], middle - started))
        report("from the device (web server, %d-byte file)" % size, download)
        print("  CPU of a core: %s" % cpu_report(cpu[1], cpu[2], started + elapsed - middle))
        print("load average after: %s" % load())
        frames_out = count(after, "ch2_frames_out") - count(before, "ch2_frames_out")
        frames_in = count(after, "ch2_frames_in") - count(before, "ch2_frames_in")
        print("channel 2 over %.1f s: %d frames to the device, %d from it, %d dropped by the radio" % (
            elapsed, frames_out, frames_in,
            count(after, "wifi_frames_dropped") - count(before, "wifi_frames_dropped")))
    finally:
        board.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
