"""Benchmark of the screen stream (figures, not a test): frames per second
that 1 and 4 WebSocket viewers receive, and the CPU share of the firmware's
GUI, frame-capture and web server threads meanwhile."""
import os
import shutil
import sys
import tempfile
import threading
import time

from screen_stream import Viewer
from web_api import start_board

SECONDS = float(os.environ.get("ORLUME_BENCH_SECONDS", "10"))
THREADS = ("Gui", "FrameUpd", "WebSrv")


def firmware_pid():
    firmware = os.path.realpath(os.environ["ORLUME_FIRMWARE"])
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath("/proc/%s/exe" % entry) == firmware:
                    return int(entry)
            except OSError:
                pass
    raise RuntimeError("firmware process not found")


def thread_ticks(pid):
    """CPU ticks (user + system) of each named firmware thread."""
    ticks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        ticks[name] = ticks.get(name, 0) + int(fields[11]) + int(fields[12])
    return ticks


def measure(pid, port, displays):
    viewers = [Viewer(port) for _ in displays]
    counts = [0] * len(viewers)
    for viewer, display in zip(viewers, displays):
        viewer.choose(display)
        viewer.next_frame()
    stop = time.monotonic() + SECONDS

    def pull(i):
        while time.monotonic() < stop:
            viewers[i].next_frame()
            counts[i] += 1

    before = thread_ticks(pid)
    start = time.monotonic()
    pullers = [threading.Thread(target=pull, args=(i,)) for i in range(len(viewers))]
    for t in pullers:
        t.start()
    for t in pullers:
        t.join()
    elapsed = time.monotonic() - start
    after = thread_ticks(pid)
    for viewer in viewers:
        viewer.close()
    hz = os.sysconf("SC_CLK_TCK")
    shares = {name: 100.0 * (after.get(name, 0) - before.get(name, 0)) / hz / elapsed for name in THREADS}
    return [c / elapsed for c in counts], shares


def idle(pid):
    before = thread_ticks(pid)
    time.sleep(SECONDS)
    after = thread_ticks(pid)
    hz = os.sysconf("SC_CLK_TCK")
    return {name: 100.0 * (after.get(name, 0) - before.get(name, 0)) / hz / SECONDS for name in THREADS}


def main():
    work = tempfile.mkdtemp(prefix="orlume-screen-bench-")
    board, port = start_board(os.path.join(work, "board"))
    try:
        time.sleep(3)
        pid = firmware_pid()
        print("%-26s %-30s %6s %9s %7s" % ("viewers", "frames/s each", "Gui %", "FrameUpd %", "WebSrv %"))
        shares = idle(pid)
        print("%-26s %-30s %6.1f %9.1f %7.1f" % ("none", "-", shares["Gui"], shares["FrameUpd"],
                                                  shares["WebSrv"]))
        for label, displays in [("1 (front)", [0]), ("1 (back)", [1]), ("4 (front)", [0, 0, 0, 0]),
                                ("4 (2 front, 2 back)", [0, 0, 1, 1])]:
            rates, shares = measure(pid, port, displays)
            print("%-26s %-30s %6.1f %9.1f %7.1f" % (label, " ".join("%.1f" % r for r in rates), shares["Gui"],
                                                      shares["FrameUpd"], shares["WebSrv"]))
        print("window: %.0f s per row; CPU %% of one core" % SECONDS)
    finally:
        board.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
