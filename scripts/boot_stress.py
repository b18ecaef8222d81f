#!/usr/bin/python3
"""Boots the simulated device many times and counts the crashes.

Runs several launchers at once, each on a board folder of its own under a
temporary folder. Each waits for the command line's prompt (a `shell`
session through the control socket), resets the board through the control
socket, and goes on until the boots asked for are done. A boot counts as
a crash when the launcher reports the firmware halted, died from a signal
or ended with another code, or when a crash report or a sanitizer report
shows on the debug port; one that never reaches the prompt counts as stuck.

    scripts/boot_stress.py [--build build] [--boots 1000] [--parallel 16]

Prints the figures at the end and keeps the output of every bad boot in
the folder it names. Exits 1 when any boot crashed or got stuck.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BAD = re.compile(r"firmware halted|firmware died from signal|firmware ended with exit code|\[CRASH\]|"
                 r"crash|AddressSanitizer|LeakSanitizer|runtime error:|Assert", re.IGNORECASE)
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
PROMPT = b">: "


class Tally:
    def __init__(self, target):
        self.lock = threading.Lock()
        self.target = target
        self.claimed = 0
        self.boots = 0
        self.crashes = 0
        self.stuck = 0
        self.started = time.monotonic()

    def claim(self):
        with self.lock:
            if self.claimed >= self.target:
                return False
            self.claimed += 1
            return True

    def add(self, kind):
        with self.lock:
            self.boots += 1
            if kind == "crash":
                self.crashes += 1
            elif kind == "stuck":
                self.stuck += 1
            if self.boots % 50 == 0 or kind != "ok":
                print("%d boots, %d crashes, %d stuck (%.0f s)" %
                      (self.boots, self.crashes, self.stuck, time.monotonic() - self.started), flush=True)


class Launcher:
    """One launcher on its own board folder; collects its output."""

    def __init__(self, args, board_dir):
        self.board_dir = board_dir
        self.lines = []
        self.cond = threading.Condition()
        command = [args.launcher, "--firmware", args.firmware, "--board-dir", board_dir,
                   "--restart-on-halt"]
        if args.no_coprocessor:
            command.append("--no-coprocessor")
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=ROOT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = ANSI.sub("", raw.decode("utf-8", "replace")).rstrip("\r\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def since(self, mark):
        with self.cond:
            return list(self.lines[mark:])

    def connect(self, timeout):
        path = os.path.join(self.board_dir, "control.sock")
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(timeout)
            try:
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.05)

    def command(self, line, timeout=10):
        with self.connect(timeout) as s:
            s.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode("utf-8", "replace").strip()

    def reach_prompt(self, timeout):
        """True once a shell session shows the prompt within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with self.connect(5) as s:
                    s.sendall(b"shell\n")
                    seen = b""
                    s.settimeout(max(0.1, deadline - time.monotonic()))
                    while b"\n" not in seen:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        seen += chunk
                    if not seen.startswith(b"ok shell"):
                        time.sleep(0.05)  # the command line is not up yet
                        continue
                    while PROMPT not in seen:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        seen += chunk
                    if PROMPT in seen:
                        return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("quit", timeout=5)
            except OSError:
                pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)


def worker(index, args, tally, root, keep):
    board_dir = os.path.join(root, "board%02d" % index)
    os.makedirs(board_dir)
    launcher = Launcher(args, board_dir)
    try:
        mark = launcher.mark()
        while tally.claim():
            reached = launcher.reach_prompt(args.boot_timeout)
            try:
                launcher.command("reset")
            except OSError:
                pass
            # The output of this boot runs up to the launcher's line about the reset.
            deadline = time.monotonic() + 20
            with launcher.cond:
                while not any("reset pin, starting again" in l for l in launcher.lines[mark:]):
                    left = deadline - time.monotonic()
                    if left <= 0 or launcher.proc.poll() is not None:
                        break
                    launcher.cond.wait(left)
            lines = launcher.since(mark)
            mark = launcher.mark()
            bad = [l for l in lines if BAD.search(l)]
            kind = "crash" if bad else ("ok" if reached else "stuck")
            if kind != "ok":
                name = os.path.join(keep, "board%02d-%d-%s.log" % (index, tally.boots, kind))
                with open(name, "w") as f:
                    f.write("\n".join(lines) + "\n")
                print("%s: %s" % (kind, name), flush=True)
            tally.add(kind)
            if launcher.proc.poll() is not None:
                break
    finally:
        launcher.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--boots", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=16)
    parser.add_argument("--boot-timeout", type=float, default=90, help="seconds to reach the prompt")
    parser.add_argument("--no-coprocessor", action="store_true")
    parser.add_argument("--keep", help="folder for the output of bad boots (default: a new one)")
    args = parser.parse_args()
    build = os.path.join(ROOT, args.build) if not os.path.isabs(args.build) else args.build
    args.launcher = os.path.join(build, "host/board/orlume_board")
    args.firmware = os.path.join(build, "targets/tarvo/src/orlume_firmware")
    for path in (args.launcher, args.firmware):
        if not os.access(path, os.X_OK):
            sys.exit("no %s: build first" % path)
    keep = args.keep or tempfile.mkdtemp(prefix="orlume-boot-stress-logs-")
    os.makedirs(keep, exist_ok=True)
    root = tempfile.mkdtemp(prefix="orlume-boot-stress-")
    tally = Tally(args.boots)
    threads = [threading.Thread(target=worker, args=(i, args, tally, root, keep))
               for i in range(max(1, min(args.parallel, args.boots)))]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    elapsed = time.monotonic() - tally.started
    print("boots: %d, crashes: %d, stuck: %d, in %.0f s (%s)" %
          (tally.boots, tally.crashes, tally.stuck, elapsed, args.build))
    if tally.crashes or tally.stuck:
        print("output of the bad boots: %s" % keep)
        return 1
    shutil.rmtree(keep, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
