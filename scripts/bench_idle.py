#!/usr/bin/python3
"""Idle CPU of the simulated device.

Starts the board launcher (firmware and co-processor program) on a fresh
board folder, ends the first power-on flow with Start (its animation plays
until then; --power-on measures it instead), lets it settle, then samples the CPU time of every thread of
the launcher, the firmware and the co-processor program over a window and
prints each thread's share of one core and the totals.

    /usr/bin/python3 scripts/bench_idle.py [--build build] [--settle 8] [--window 10] [--power-on]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def thread_times(pid):
    """{tid: (name, cpu ticks)} of a process, empty once it is gone."""
    times = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return times
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue
        # The name in parentheses may hold spaces: fields follow the last ')'.
        fields = stat[stat.rindex(")") + 2 :].split()
        times[int(tid)] = (name, int(fields[11]) + int(fields[12]))
    return times


def children(pid):
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def end_first_start(ctl, board_dir):
    """Presses Start until the power-on flow has written its marker (a press
    before the flow listens is lost)."""
    marker = os.path.join(board_dir, "emmc", "vol1", "apps_data", "power_on", "done.txt")
    for _ in range(20):
        for action in ("press", "release"):
            subprocess.run([ctl, "--board-dir", board_dir, "cop", "key", "start", action],
                           stdout=subprocess.DEVNULL, check=True)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            if os.path.exists(marker):
                return
            time.sleep(0.1)
    sys.exit("bench_idle: the first power-on flow did not end")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Idle CPU per thread of the simulated device")
    parser.add_argument("--build", default=os.path.join(root, "build"), help="build folder")
    parser.add_argument("--settle", type=float, default=8.0, help="seconds before sampling")
    parser.add_argument("--window", type=float, default=10.0, help="seconds sampled")
    parser.add_argument("--power-on", action="store_true",
                        help="measure while the first power-on animation plays")
    parser.add_argument("--switch", help="move the mode switch there first (vorn, custom, off, apps, settings)")
    options = parser.parse_args()

    launcher = os.path.join(options.build, "host/sim/board/orlume_board")
    ctl = os.path.join(options.build, "host/sim/board/orlume_board_ctl")
    firmware = os.path.join(options.build, "targets/tarvo/src/orlume_firmware")
    for path in (launcher, firmware):
        if not os.access(path, os.X_OK):
            sys.exit("bench_idle: %s is not built" % path)

    board = tempfile.mkdtemp(prefix="orlume-idle-")
    log = open(os.path.join(board, "output.log"), "wb")
    # Port 0: the kernel picks a free one, so parallel runs do not clash.
    process = subprocess.Popen(
        [launcher, "--firmware", firmware, "--board-dir", os.path.join(board, "board"), "--fresh",
         "--cli-port", "0"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        time.sleep(options.settle)
        if process.poll() is not None:
            sys.exit("bench_idle: the launcher ended (see %s)" % log.name)
        if not options.power_on:
            end_first_start(ctl, os.path.join(board, "board"))
            if options.switch:
                subprocess.run([ctl, "--board-dir", os.path.join(board, "board"), "cop", "switch",
                                options.switch], stdout=subprocess.DEVNULL, check=True)
            time.sleep(options.settle)
        roles = {process.pid: "launcher"}
        for child in children(process.pid):
            args = command_line(child)
            roles[child] = "co-processor" if any(a.endswith(b"coprocessor.py") for a in args) else "firmware"
        before = {pid: thread_times(pid) for pid in roles}
        start = time.monotonic()
        time.sleep(options.window)
        after = {pid: thread_times(pid) for pid in roles}
        elapsed = time.monotonic() - start
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()

    shown = "the power-on animation" if options.power_on else (
        "the mode switch at " + options.switch if options.switch else "the focus timer's start menu")
    print("idle CPU with %s, over %.1f s after %.1f s of settling (%% of one core)"
          % (shown, elapsed, options.settle))
    total = 0.0
    for pid, role in sorted(roles.items(), key=lambda item: item[1]):
        rows = []
        for tid, (name, ticks) in after[pid].items():
            used = ticks - before[pid].get(tid, (name, 0))[1]
            rows.append((100.0 * used / TICKS / elapsed, tid, name))
        share = sum(row[0] for row in rows)
        total += share
        print("%-13s pid %-7d %6.2f %%" % (role, pid, share))
        for percent, tid, name in sorted(rows, reverse=True):
            if percent > 0:
                print("    %-16s tid %-7d %6.2f %%" % (name, tid, percent))
        idle_threads = sum(1 for row in rows if row[0] == 0)
        if idle_threads:
            print("    (%d more threads used no CPU)" % idle_threads)
    print("total          %6.2f %% of one core" % total)
    shutil.rmtree(board, ignore_errors=True)


if __name__ == "__main__":
    main()
