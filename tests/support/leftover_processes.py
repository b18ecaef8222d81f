"""The suite's last case: fails on any process that a test of this build
folder started and left running (a board's launcher, firmware or
co-processor program, a broker, a server, a peer), names each and kills it.

  leftover_processes.py BUILD_DIR [GRACE_S]

CTest runs it once every other case has ended (the fixture
"orlume_processes"); each of those hands its processes the mark
ORLUME_TEST_BUILD=BUILD_DIR in their environment. One still ending by
itself (its parent's death signal on its way) gets a moment first."""
import os
import signal
import sys
import time

# How long a process that is ending already may take before it counts.
GRACE_S = 60.0


def ancestors():
    found = set()
    pid = os.getpid()
    while pid > 1:
        found.add(pid)
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                pid = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return found


def describe(pid):
    def read(name):
        try:
            with open("/proc/%d/%s" % (pid, name), "rb") as f:
                return f.read()
        except OSError:
            return b""
    command = read("cmdline").replace(b"\0", b" ").decode("utf-8", "replace").strip()
    parent = read("stat").rsplit(b")", 1)[-1].split()[1:2]
    return "pid %d (parent %s): %s" % (pid, parent[0].decode() if parent else "?", command or "?")


def marked(mark, skip):
    """The pids of live processes whose environment holds `mark`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in skip:
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass  # gone meanwhile, or a zombie
    return found


def main():
    build = os.path.abspath(sys.argv[1])
    grace = float(sys.argv[2]) if len(sys.argv) > 2 else GRACE_S
    mark = ("ORLUME_TEST_BUILD=" + build).encode()
    skip = ancestors()
    left = marked(mark, skip)
    end = time.monotonic() + grace
    while left and time.monotonic() < end:
        time.sleep(0.1)
        left = marked(mark, skip)
    if not left:
        print("no process of the tests of %s is left running" % build)
        return 0
    print("processes the tests of %s left running (killed now):" % build)
    for pid in left:
        print("  " + describe(pid))
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return 1


if __name__ == "__main__":
    sys.exit(main())
