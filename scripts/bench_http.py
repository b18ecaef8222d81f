#!/usr/bin/python3
"""Requests per second of the simulated device's HTTP API, on the host port
the launcher prints and straight to the firmware's own address, side by side.

Boots one board (no co-processor program) on a fresh folder, puts the files
the requests read, then runs each case twice: against the port the launcher
prints (a listener of the host's network that the firmware accepts on beside
its own) and against 127.0.0.1:80 inside the device's network namespace
(nsenter).

    small reply      GET /api/version on 1 and on 64 keep-alive connections
    8/16/64 KiB      GET /api/storage/read of such a file, 1 keep-alive connection
    16 at once       16 GETs of one static file at the same moment, again and
                     again: each must answer 200 with the file's bytes
    upload 8 MiB     POST /api/storage/write of 8 MiB, one after the other

It prints a table of requests per second, the host port's share of the direct
rate, the errors seen (non-200 answers, bodies that differ, socket errors)
and the firmware's CPU (% of one core) in each run, with the machine's load
average: other work on the machine moves every figure. wrk is the load
generator where installed; otherwise (or with --own-client) an asyncio
client of this script.

    /usr/bin/python3 scripts/bench_http.py [--build build] [--seconds 5] [--own-client]
"""

import argparse
import asyncio
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
STATIC = "/page.bin"
STATIC_SIZE = 256 << 10
UPLOAD = 8 << 20


# ---------------------------------------------------------------- clients

async def read_reply(reader):
    """(status, body) of one HTTP/1.1 reply with a Content-Length."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    found = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    body = await reader.readexactly(int(found.group(1))) if found else b""
    return status, body


async def keep_alive_loop(host, port, request, until, counts):
    """Sends the request again and again on one connection until `until`."""
    while time.monotonic() < until:
        try:
            reader, writer = await asyncio.open_connection(host, port)
        except OSError:
            counts["socket"] += 1
            await asyncio.sleep(0.01)
            continue
        try:
            while time.monotonic() < until:
                writer.write(request)
                status, _ = await read_reply(reader)
                counts["done"] += 1
                if status != 200:
                    counts["status"] += 1
        except (OSError, asyncio.IncompleteReadError, ValueError):
            counts["socket"] += 1
        finally:
            writer.close()


async def rate(host, port, target, connections, seconds):
    counts = {"done": 0, "status": 0, "socket": 0}
    request = b"GET %s HTTP/1.1\r\nHost: d\r\n\r\n" % target.encode()
    start = time.monotonic()
    until = start + seconds
    await asyncio.gather(*(keep_alive_loop(host, port, request, until, counts)
                           for _ in range(connections)))
    elapsed = time.monotonic() - start
    return {"rps": counts["done"] / elapsed, "errors": counts["status"] + counts["socket"],
            "p50_ms": None}


async def one_get(host, port, target):
    reader, writer = await asyncio.open_connection(host, port)
    try:
        writer.write(b"GET %s HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n" % target.encode())
        return await read_reply(reader)
    finally:
        writer.close()


async def all_at_once(host, port, target, clients, seconds, digest):
    """Rounds of `clients` GETs started together; errors count every answer
    that is not 200 with the expected bytes."""
    done = errors = 0
    start = time.monotonic()
    while True:
        results = await asyncio.gather(*(one_get(host, port, target) for _ in range(clients)),
                                       return_exceptions=True)
        for result in results:
            done += 1
            if isinstance(result, BaseException) or result[0] != 200 or \
                    hashlib.sha256(result[1]).hexdigest() != digest:
                errors += 1
        if time.monotonic() - start >= seconds:
            break
    return {"rps": done / (time.monotonic() - start), "errors": errors, "p50_ms": None}


async def uploads(host, port, target, size, seconds):
    body = os.urandom(size)
    done = errors = 0
    start = time.monotonic()
    while done < 2 or time.monotonic() - start < seconds:
        reader, writer = await asyncio.open_connection(host, port)
        try:
            writer.write(b"POST %s HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n" % (target.encode(), size))
            writer.write(body)
            status, _ = await read_reply(reader)
            if status != 200:
                errors += 1
        except (OSError, asyncio.IncompleteReadError):
            errors += 1
        finally:
            writer.close()
        done += 1
    return {"rps": done / (time.monotonic() - start), "errors": errors, "p50_ms": None}


def run_client(spec):
    """One measurement of this process's own client, as JSON on stdout."""
    kind = spec["kind"]
    host, port = spec["host"], spec["port"]
    if kind == "rate":
        result = asyncio.run(rate(host, port, spec["target"], spec["connections"], spec["seconds"]))
    elif kind == "at_once":
        result = asyncio.run(all_at_once(host, port, spec["target"], spec["clients"], spec["seconds"],
                                         spec["digest"]))
    else:
        result = asyncio.run(uploads(host, port, spec["target"], spec["size"], spec["seconds"]))
    print(json.dumps(result))


def wrk(prefix, url, connections, seconds):
    out = subprocess.run(prefix + ["wrk", "-t%d" % min(connections, 4), "-c%d" % connections,
                                   "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p50 = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\b", out, re.M)
    errors = 0
    found = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if found:
        errors += int(found.group(1))
    found = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if found:
        errors += sum(int(n) for n in found.groups())
    p50_ms = None
    if p50:
        p50_ms = float(p50.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p50.group(2)]
    return {"rps": float(rps.group(1)) if rps else 0.0, "errors": errors, "p50_ms": p50_ms}


# ---------------------------------------------------------------- the board

class Board:
    def __init__(self, build):
        launcher = os.path.join(build, "host/sim/board/orlume_board")
        firmware = os.path.join(build, "targets/tarvo/src/orlume_firmware")
        for path in (launcher, firmware):
            if not os.access(path, os.X_OK):
                sys.exit("bench_http: %s is not built" % path)
        self.folder = tempfile.mkdtemp(prefix="orlume-http-")
        self.log_path = os.path.join(self.folder, "output.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [launcher, "--firmware", firmware, "--board-dir", os.path.join(self.folder, "board"), "--fresh",
             "--no-coprocessor", "--cli-port", "0", "--http-port", "0"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def output(self):
        with open(self.log_path, "rb") as f:
            return re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", f.read().decode("utf-8", "replace"))

    def wait_line(self, pattern, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.output(), re.M)
            if found:
                return found
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        sys.exit("bench_http: no line %r (see %s)" % (pattern, self.log_path))

    def firmware_pid(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)) as f:
                pids = [int(p) for p in f.read().split()]
        except OSError:
            return None
        for pid in pids:
            try:
                if os.path.basename(os.readlink("/proc/%d/exe" % pid)).startswith("orlume_firmware"):
                    return pid
            except OSError:
                pass
        return None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def exchange(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(raw)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def put(port, path, data):
    reply = exchange(port, b"POST /api/storage/write?path=%s HTTP/1.1\r\nHost: d\r\nConnection: close\r\n"
                           b"Content-Length: %d\r\n\r\n%s" % (path.encode(), len(data), data))
    if not reply.startswith(b"HTTP/1.1 200"):
        sys.exit("bench_http: could not put %s: %r" % (path, reply[:200]))


def mkdir(port, path):
    exchange(port, b"POST /api/storage/mkdir?path=%s HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n"
             % path.encode())


# ---------------------------------------------------------------- main

def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="HTTP API on the host port and straight to the firmware")
    parser.add_argument("--build", default=os.path.join(root, "build"), help="build folder")
    parser.add_argument("--seconds", type=int, default=5, help="seconds each run lasts")
    parser.add_argument("--own-client", action="store_true", help="this script's client even where wrk is")
    parser.add_argument("--client", help=argparse.SUPPRESS)  # one run of the own client (JSON)
    options = parser.parse_args()
    if options.client:
        run_client(json.loads(options.client))
        return

    use_wrk = shutil.which("wrk") is not None and not options.own_client
    board = Board(options.build)
    try:
        port = int(board.wait_line(r"^board: http api at http://127\.0\.0\.1:(\d+)$").group(1))
        mode = board.wait_line(r"^board: network mode (\w)").group(1)
        board.wait_line(r"\[WebSrv\] .*Listening on port 80")
        direct = None  # the command prefix that runs a client inside the device's network
        if mode in "ab":
            line = board.wait_line(r"^board: network mode \w.*$").group(0)
            netns = re.search(r"device netns (\S+?),", line).group(1)
            direct = ["nsenter", "--net=" + netns]
            user = re.search(r"user namespace (\S+)", line)
            if user:
                direct = ["nsenter", "--preserve-credentials", "--user=" + user.group(1), "--net=" + netns]

        sizes = {"8 KiB": 8 << 10, "16 KiB": 16 << 10, "64 KiB": 64 << 10}
        for folder in ("/ext/bench", "/ext/apps_assets", "/ext/apps_assets/web_server",
                       "/ext/apps_assets/web_server/www"):
            mkdir(port, folder)
        for name, size in sizes.items():
            put(port, "/ext/bench/%d.bin" % size, os.urandom(size))
        page = os.urandom(STATIC_SIZE)
        put(port, "/ext/apps_assets/web_server/www" + STATIC, page)
        digest = hashlib.sha256(page).hexdigest()

        cases = [("GET /api/version, 1 connection", "rate", "/api/version", 1),
                 ("GET /api/version, 64 connections", "rate", "/api/version", 64)]
        for name, size in sizes.items():
            cases.append(("GET %s file, 1 connection" % name, "rate", "/api/storage/read?path=/ext/bench/%d.bin"
                          % size, 1))
        cases.append(("16 GETs of one static file at once", "at_once", STATIC, 16))
        cases.append(("upload of 8 MiB, one at a time", "upload", "/api/storage/write?path=/ext/bench/up.bin", 1))

        firmware = board.firmware_pid()
        load_before = os.getloadavg()
        rows = []
        for title, kind, target, count in cases:
            row = [title]
            for path in ("relay", "direct"):
                if path == "direct" and direct is None:
                    row.append(None)
                    continue
                prefix = [] if path == "relay" else direct
                host_port = port if path == "relay" else 80
                cpu_before = cpu_seconds(firmware) if firmware else 0.0
                start = time.monotonic()
                if kind == "rate" and use_wrk:
                    result = wrk(prefix, "http://127.0.0.1:%d%s" % (host_port, target), count, options.seconds)
                else:
                    spec = {"kind": kind, "host": "127.0.0.1", "port": host_port, "target": target,
                            "seconds": options.seconds}
                    if kind == "rate":
                        spec["connections"] = count
                    elif kind == "at_once":
                        spec.update(clients=count, digest=digest)
                    else:
                        spec["size"] = UPLOAD
                    out = subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), "--client",
                                                   json.dumps(spec)],
                                         capture_output=True, text=True, timeout=options.seconds + 120)
                    try:
                        result = json.loads(out.stdout.strip().splitlines()[-1])
                    except (ValueError, IndexError):
                        sys.exit("bench_http: the client failed: %s" % out.stderr[-2000:])
                elapsed = time.monotonic() - start
                result["cpu"] = 100.0 * ((cpu_seconds(firmware) if firmware else 0.0) - cpu_before) / elapsed
                row.append(result)
            rows.append(row)
            sys.stdout.flush()
        load_after = os.getloadavg()
    finally:
        board.stop()

    print("bench_http: network mode %s, %s, %d s per run, %d cores, load average %.1f before, %.1f after"
          % (mode, "wrk" if use_wrk else "own asyncio client", options.seconds, os.cpu_count(),
             load_before[0], load_after[0]))
    print("%-38s %11s %11s %7s %9s %15s %17s" % ("case", "host r/s", "direct r/s", "ratio", "errors",
                                                 "firmware CPU %", "median ms"))
    for title, relay, straight in rows:
        ratio = "%6.0f%%" % (100.0 * relay["rps"] / straight["rps"]) if straight and straight["rps"] else "     -"

        def median(r):
            return "%.2f" % r["p50_ms"] if r and r.get("p50_ms") is not None else "-"

        print("%-38s %11.1f %11s %7s %4d/%-4s %7.0f/%-7s %8s/%-8s" % (
            title, relay["rps"], "%.1f" % straight["rps"] if straight else "-", ratio, relay["errors"],
            straight["errors"] if straight else "-", relay["cpu"], "%.0f" % straight["cpu"] if straight else "-",
            median(relay), median(straight)))
    print("(host port/direct in the errors, CPU and median columns; the firmware's single web thread "
          "bounds both paths)")


if __name__ == "__main__":
    main()
