#!/usr/bin/python3
"""Idle CPU of the simulated device.

Starts the board launcher (firmware and co-processor program) on a fresh
board folder, ends the first power-on flow with Start (its animation plays
until then; --power-on measures it instead), lets it settle, then samples
the CPU time of every thread of the launcher, the firmware, the
co-processor program and the launcher's other children over a window, and
prints each process's share of one core with its busiest threads.

Each board is measured in turn in these states (--phases picks some):

    down     Wi-Fi never configured, no command-line session yet
    session  after one TCP command-line session (`uptime`) opened and closed
    joined   joined to an access point (`cop ap add`, then `wifi connect` on
             the command line, with an address from its DHCP server)
    ap-gone  after that access point went away: its link lost (`cop ap NAME
             lost`, the station reconnecting), then the network gone (`cop ap
             NAME gone`, the station disconnected)

In mode c no frames flow, so the join ends in DHCP's time-out and the
board is measured after that attempt. The board after its first command-line
session, with the power-on flow ended and the switch at Off, is
`--switch off --phases session` (with --boards 3, three fresh boards). --boards N
measures N fresh boards one after the other and ends with a table of the
firmware's share and its LwipWorker thread's in every state.

    /usr/bin/python3 scripts/bench_idle.py [--build build] [--settle 8] [--window 10]
        [--power-on] [--switch off] [--boards 5] [--phases down,session,joined,ap-gone]
        [--top 5] [--loopback-network]
"""

import argparse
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
PROMPT = b">: "
PHASES = ("down", "session", "joined", "ap-gone")
TITLES = {
    "down": "Wi-Fi down, before any command-line session",
    "session": "after a closed command-line session",
    "joined": "Wi-Fi joined",
    "ap-gone": "after the access point went away",
    "power-on": "the first start",
}
ACCESS_POINT = ("BenchNet", "wpa2", "secret123")


def thread_times(pid):
    """{tid: (name, CPU seconds)} of a process, empty once it is gone. The
    scheduler's nanosecond count where the kernel keeps it, else ticks."""
    times = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return times
    for tid in tids:
        task = "/proc/%d/task/%s" % (pid, tid)
        try:
            with open(task + "/comm") as f:
                name = f.read().strip()
            try:
                with open(task + "/schedstat") as f:
                    seconds = int(f.read().split()[0]) / 1e9
            except (OSError, ValueError, IndexError):
                with open(task + "/stat") as f:
                    stat = f.read()
                # The name in parentheses may hold spaces: fields follow the last ')'.
                fields = stat[stat.rindex(")") + 2:].split()
                seconds = (int(fields[11]) + int(fields[12])) / TICKS
        except OSError:
            continue
        times[int(tid)] = (name, seconds)
    return times


def children(pid):
    found = []
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return found


def role_of(pid):
    try:
        exe = os.path.basename(os.readlink("/proc/%d/exe" % pid))
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return None
    if exe.startswith("orlume_firmware"):
        return "firmware"
    if any(a.endswith(b"coprocessor.py") for a in args):
        return "co-processor"
    if exe.startswith("orlume_board"):
        return "launcher part"  # namespace keepers and relays of the launcher
    return exe


def processes(launcher_pid):
    """{pid: role} of the launcher and its children (the firmware's pid
    changes with every reset, so this is asked again for each window)."""
    roles = {launcher_pid: "launcher"}
    for child in children(launcher_pid):
        role = role_of(child)
        if role is not None:
            roles[child] = role
    return roles


# What a thread that only wakes every 8 ms (the GUI's tick) costs on this
# machine at this moment: the floor under the firmware's figure.
REFERENCE = "import time\nwhile True:\n    time.sleep(0.008)\n"


def sample(launcher_pid, window):
    """[(role, pid, total %, [(%, name, tid)] busiest first)] over the
    window, its length, and the share of a bare 8 ms sleep loop beside it."""
    roles = processes(launcher_pid)
    reference = subprocess.Popen([sys.executable, "-c", REFERENCE])
    time.sleep(0.5)  # past the interpreter's start
    reference_before = sum(seconds for _, seconds in thread_times(reference.pid).values())
    before = {pid: thread_times(pid) for pid in roles}
    start = time.monotonic()
    time.sleep(window)
    after = {pid: thread_times(pid) for pid in roles}
    elapsed = time.monotonic() - start
    reference_used = sum(seconds for _, seconds in thread_times(reference.pid).values())
    reference.kill()
    reference.wait()
    floor = 100.0 * (reference_used - reference_before) / elapsed
    result = []
    for pid, role in roles.items():
        rows = []
        for tid, (name, seconds) in after[pid].items():
            used = seconds - before[pid].get(tid, (name, 0.0))[1]
            rows.append((100.0 * used / elapsed, name, tid))
        rows.sort(reverse=True)
        result.append((role, pid, sum(row[0] for row in rows), rows))
    order = {"firmware": 0, "launcher": 1, "co-processor": 2}
    result.sort(key=lambda item: (order.get(item[0], 3), item[0]))
    return result, elapsed, floor


def thread_share(rows, name):
    return sum(row[0] for row in rows if row[1] == name)


class Board:
    """One launcher on a fresh board folder of its own."""

    def __init__(self, options, launcher, firmware, ctl):
        self.ctl = ctl
        self.joined = False
        self.folder = tempfile.mkdtemp(prefix="orlume-idle-")
        self.dir = os.path.join(self.folder, "board")
        self.log_path = os.path.join(self.folder, "output.log")
        self.log = open(self.log_path, "wb")
        # Port 0: the kernel picks a free one, so parallel runs do not clash.
        args = [launcher, "--firmware", firmware, "--board-dir", self.dir, "--fresh",
                "--cli-port", "0", "--http-port", "0"]
        if options.loopback_network:
            args.append("--loopback-network")
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_line(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.output(), re.M)
            if found:
                return found
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        sys.exit("bench_idle: no line %r (see %s)" % (pattern, self.log_path))

    def control(self, *words):
        return subprocess.run([self.ctl, "--board-dir", self.dir] + list(words),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              check=True).stdout.decode("utf-8", "replace").strip()

    def end_first_start(self):
        """Presses Start until the power-on flow has written its marker (a
        press before the flow listens is lost)."""
        marker = os.path.join(self.dir, "emmc", "vol1", "apps_data", "power_on", "done.txt")
        for _ in range(20):
            for action in ("press", "release"):
                self.control("cop", "key", "start", action)
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                if os.path.exists(marker):
                    return
                time.sleep(0.1)
        sys.exit("bench_idle: the first power-on flow did not end")

    def session(self, *lines):
        """A command-line session over TCP that runs the lines, then closes;
        the replies."""
        port = int(self.wait_line(r"^board: command line on tcp [\d.]+:(\d+)$").group(1))
        replies = []
        with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
            data = b""
            while PROMPT not in data:
                chunk = sock.recv(4096)
                if not chunk:
                    sys.exit("bench_idle: the command line closed (see %s)" % self.log_path)
                data += chunk
            for line in lines:
                sock.sendall(line.encode() + b"\r")
                data = b""
                while not data.endswith(b"\r\n" + PROMPT):
                    chunk = sock.recv(4096)
                    if not chunk:
                        sys.exit("bench_idle: the command line closed (see %s)" % self.log_path)
                    data += chunk
                replies.append(data.decode("utf-8", "replace"))
        return replies

    def wifi_state(self):
        status = self.session("wifi status")[0]
        found = re.search(r"State: (\S+)", status)
        return found.group(1) if found else "?", status

    def wait_wifi(self, wanted, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            state, status = self.wifi_state()
            if state == wanted or time.monotonic() > deadline:
                return state, status
            time.sleep(0.5)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def enter(board, phase):
    """Brings the board into the phase's state; a note when it could not."""
    if phase == "session":
        board.session("uptime")
    elif phase == "joined":
        board.control("cop", "ap", "add", *ACCESS_POINT)
        reply = board.session("wifi connect " + " ".join(ACCESS_POINT))[0]
        if "Status: ok" not in reply:
            return "wifi connect: " + " ".join(reply.split())
        state, status = board.wait_wifi("connected")
        found = re.search(r"Address: (\S+)", status)
        if state != "connected" or not found or found.group(1).startswith("0.0.0.0"):
            return "not joined: " + " ".join(status.split())
        board.joined = True
    elif phase == "ap-gone":
        if not board.joined:
            return "never joined, so nothing went away"
        for action, wanted in (("lost", "reconnecting"), ("gone", "disconnected")):
            board.control("cop", "ap", ACCESS_POINT[0], action)
            state, _ = board.wait_wifi(wanted)
            if state != wanted:
                return "after %s the station still says %s" % (action, state)
    return None


def report(number, boards, phase, mode, shown, measured, elapsed, settle, top, note, floor):
    print("board %d/%d, network mode %s, %s, %s: %.1f s after %.1f s of settling (%% of one core)"
          % (number, boards, mode, TITLES[phase], shown, elapsed, settle))
    print("    (load average %.1f; a bare 8 ms sleep loop beside it used %.2f %%)"
          % (os.getloadavg()[0], floor))
    if note:
        print("    (%s)" % note)
    total = 0.0
    for role, pid, share, rows in measured:
        total += share
        busiest = [row for row in rows[:top] if row[0] > 0.0005]
        if role == "firmware" and not any(row[1] == "LwipWorker" for row in busiest):
            busiest += [row for row in rows if row[1] == "LwipWorker"]
        names = ", ".join("%s %.2f" % (name, percent) for percent, name, _ in busiest)
        print("  %-13s pid %-7d %6.2f %%  %s" % (role, pid, share, names))
    print("  %-25s %6.2f %%" % ("total", total))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Idle CPU per thread of the simulated device")
    parser.add_argument("--build", default=os.path.join(root, "build"), help="build folder")
    parser.add_argument("--settle", type=float, default=8.0, help="seconds before each sample")
    parser.add_argument("--window", type=float, default=10.0, help="seconds sampled")
    parser.add_argument("--power-on", action="store_true",
                        help="measure while the first power-on animation plays")
    parser.add_argument("--switch",
                        help="move the mode switch there first (vorn, custom, off, apps, settings)")
    parser.add_argument("--boards", type=int, default=1, help="fresh boards measured one by one")
    parser.add_argument("--phases", default=",".join(PHASES),
                        help="states measured, in this order (%s)" % ", ".join(PHASES))
    parser.add_argument("--top", type=int, default=5, help="threads named per process")
    parser.add_argument("--loopback-network", action="store_true",
                        help="the launcher's mode c even where a or b is possible")
    options = parser.parse_args()
    phases = ["power-on"] if options.power_on else options.phases.split(",")
    for phase in phases:
        if phase not in PHASES and phase != "power-on":
            parser.error("unknown phase %r" % phase)

    launcher = os.path.join(options.build, "host/sim/board/orlume_board")
    ctl = os.path.join(options.build, "host/sim/board/orlume_board_ctl")
    firmware = os.path.join(options.build, "targets/tarvo/src/orlume_firmware")
    for path in (launcher, ctl, firmware):
        if not os.access(path, os.X_OK):
            sys.exit("bench_idle: %s is not built" % path)

    shown = "the power-on animation playing" if options.power_on else (
        "the mode switch at " + options.switch if options.switch
        else "the focus timer's start menu")
    table = []
    for number in range(1, options.boards + 1):
        board = Board(options, launcher, firmware, ctl)
        row = {}
        try:
            mode = board.wait_line(r"^board: network mode (\w)").group(1)
            time.sleep(options.settle)
            if board.process.poll() is not None:
                sys.exit("bench_idle: the launcher ended (see %s)" % board.log_path)
            if not options.power_on:
                board.end_first_start()
                if options.switch:
                    board.control("cop", "switch", options.switch)
            for phase in phases:
                note = None if phase == "power-on" else enter(board, phase)
                if phase != "power-on":
                    time.sleep(options.settle)
                measured, elapsed, floor = sample(board.process.pid, options.window)
                report(number, options.boards, phase, mode, shown, measured, elapsed,
                       options.settle, options.top, note, floor)
                firmware_rows = [m for m in measured if m[0] == "firmware"]
                if firmware_rows:
                    _, _, share, rows = firmware_rows[0]
                    busiest = rows[0] if rows else (0.0, "-", 0)
                    row[phase] = (share, thread_share(rows, "LwipWorker"), busiest[1], note)
                print()
                sys.stdout.flush()
        finally:
            board.stop()
        table.append(row)

    print("firmware's share of one core in %% (its LwipWorker's in brackets), per board and "
          "state, %s:" % shown)
    print("%-7s" % "board" + "".join("%-18s" % phase for phase in phases))
    for number, row in enumerate(table, 1):
        cells = []
        for phase in phases:
            if phase in row:
                share, lwip, _, note = row[phase]
                cells.append("%5.2f (%.3f)%s" % (share, lwip, "*" if note else ""))
            else:
                cells.append("-")
        print("%-7d" % number + "".join("%-18s" % cell for cell in cells))
    worst = []
    for phase in phases:
        rows = [row[phase] for row in table if phase in row]
        worst.append("%5.2f (%.3f)" % (max((r[0] for r in rows), default=0.0),
                                       max((r[1] for r in rows), default=0.0)))
    print("%-7s" % "most" + "".join("%-18s" % cell for cell in worst))
    busiest = sorted({row[phase][2] for row in table for phase in phases if phase in row})
    print("busiest firmware thread: %s" % ", ".join(busiest))
    if any(row[phase][3] for row in table for phase in phases if phase in row):
        print("* the state was not reached (see its note above)")

if __name__ == "__main__":
    main()
