#!/usr/bin/python3
"""Boots the simulated device many times and counts the crashes.

Runs several launchers at once, each on a board folder of its own under a
temporary folder. Each waits for the command line's prompt (a `shell`
session through the control socket), resets the board through the control
socket, and goes on until the boots asked for are done. A boot counts as
a crash when the launcher reports the firmware halted, died from a signal
or ended with another code, or when a crash report or a sanitizer report
shows on the debug port; one that never reaches the prompt counts as stuck;
one whose co-processor link failed ("Corrupted frame received" and the
link's other errors) counts as a link failure.

With --queued-leaders each reset holds the next start while the
co-processor program queues frames full of 0x55 and 0xAA bytes, which it
sends the next firmware run before it has heard that run's request to
synchronise: none of them may pass for a leader.

    scripts/boot_stress.py [--build build] [--boots 1000] [--parallel 16]
                           [--queued-leaders]

Prints the figures at the end and keeps the output of every bad boot in
the folder it names. Exits 1 when any boot crashed or got stuck.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from support.board_harness import Board

LINK = re.compile(r"\[IntercomSrv\] (Corrupted frame received|Other side has died|"
                  r"Externally requested sync failed)")
BAD = re.compile(r"firmware halted|firmware died from signal|firmware ended with exit code|\[CRASH\]|"
                 r"crash|AddressSanitizer|LeakSanitizer|runtime error:|Assert", re.IGNORECASE)


class Tally:
    def __init__(self, target):
        self.lock = threading.Lock()
        self.target = target
        self.claimed = 0
        self.boots = 0
        self.crashes = 0
        self.stuck = 0
        self.link = 0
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
            elif kind == "link":
                self.link += 1
            if self.boots % 50 == 0 or kind != "ok":
                print("%d boots, %d crashes, %d stuck, %d link failures (%.0f s)" %
                      (self.boots, self.crashes, self.stuck, self.link, time.monotonic() - self.started),
                      flush=True)


def queue_leaders_across_reset(launcher):
    """Resets with the next start held; meanwhile the co-processor program
    queues frames of 0x55 and 0xAA bytes for the next run."""
    launcher.command("restart hold", timeout=10)
    launcher.command("reset", timeout=10)
    end = time.monotonic() + 60
    while not launcher.command("status", timeout=10).startswith("ok held"):
        if time.monotonic() > end:
            raise AssertionError("the start was never held")
        time.sleep(0.05)
    for _ in range(3):
        launcher.command("cop send 3 " + "55aa" * 200, timeout=10)
    launcher.command("restart release", timeout=10)


def worker(index, args, tally, root, keep):
    board_dir = os.path.join(root, "board%02d" % index)
    os.makedirs(board_dir)
    extra = ["--restart-on-halt"] + (["--no-coprocessor"] if args.no_coprocessor else [])
    launcher = Board(board_dir, *extra, launcher=args.launcher, firmware=args.firmware,
                     stdin=subprocess.DEVNULL, cwd=ROOT)
    try:
        mark = launcher.mark()
        while tally.claim():
            reached = launcher.reach_prompt(args.boot_timeout)
            try:
                if args.queued_leaders:
                    queue_leaders_across_reset(launcher)
                else:
                    launcher.command("reset", timeout=10)
            except (OSError, AssertionError):
                pass
            # The output of this boot runs up to the launcher's line about the reset.
            try:
                launcher.wait_for("reset pin, starting again", mark, timeout=20)
            except AssertionError:
                pass
            lines = launcher.since(mark)
            mark = launcher.mark()
            bad = [l for l in lines if BAD.search(l)]
            kind = "crash" if bad else ("stuck" if not reached else
                                        ("link" if any(LINK.search(l) for l in lines) else "ok"))
            if kind != "ok":
                name = os.path.join(keep, "board%02d-%d-%s.log" % (index, tally.boots, kind))
                with open(name, "w") as f:
                    f.write("\n".join(lines) + "\n")
                print("%s: %s" % (kind, name), flush=True)
            tally.add(kind)
            if launcher.proc.poll() is not None:
                break
    finally:
        try:
            launcher.stop(20)
        except subprocess.TimeoutExpired:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--boots", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=16)
    parser.add_argument("--boot-timeout", type=float, default=90, help="seconds to reach the prompt")
    parser.add_argument("--no-coprocessor", action="store_true")
    parser.add_argument("--queued-leaders", action="store_true",
                        help="queue frames of leader bytes in the co-processor across each reset")
    parser.add_argument("--firmware", help="firmware to boot (default: the build folder's)")
    parser.add_argument("--keep", help="folder for the output of bad boots (default: a new one)")
    args = parser.parse_args()
    build = os.path.join(ROOT, args.build) if not os.path.isabs(args.build) else args.build
    args.launcher = os.path.join(build, "host/sim/board/orlume_board")
    args.firmware = args.firmware or os.path.join(build, "targets/tarvo/src/orlume_firmware")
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
    print("boots: %d, crashes: %d, stuck: %d, link failures: %d, in %.0f s (%s)" %
          (tally.boots, tally.crashes, tally.stuck, tally.link, elapsed, args.build))
    if tally.crashes or tally.stuck or tally.link:
        print("output of the bad boots: %s" % keep)
        return 1
    shutil.rmtree(keep, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
