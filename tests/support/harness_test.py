"""The harness stops every process a case started, however the case ends:
its set-up or its body raising, the case's process terminated or killed.
And the suite's last case finds and kills what a test left running."""
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from support import board_harness as bh
from support import leftover_processes

HERE = os.path.dirname(os.path.abspath(__file__))

LEAK_CASE = os.path.join(HERE, "leak_case.py")
LEFTOVERS = os.path.join(HERE, "leftover_processes.py")


def described(pids):
    return "\n".join(leftover_processes.describe(pid) for pid in pids)


def kill_marked(mark, skip):
    for pid in leftover_processes.marked(mark.encode(), skip):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class HarnessTest(unittest.TestCase):
    def run_case(self, mode):
        """Runs leak_case.py in `mode`; the processes it had running once
        ready (described), those left after its end, and its output."""
        mark = "HARNESS_LEAK_TOKEN=" + uuid.uuid4().hex
        env = dict(os.environ, HARNESS_LEAK_MODE=mode, HARNESS_LEAK_TOKEN=mark.split("=", 1)[1])
        case = bh.spawn(["/usr/bin/python3", LEAK_CASE, "-v"], env=env, stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(bh.stop_process, case)
        # Read aside: a process that outlives the case may hold the pipe open.
        output = []
        ready = threading.Event()

        def read():
            for line in case.stdout:
                output.append(line)
                if line.rstrip().endswith("ready"):  # after unittest's own words
                    ready.set()
            ready.set()
        threading.Thread(target=read, daemon=True).start()
        ready.wait(bh.scaled(60))
        if not ready.is_set() or case.poll() is not None:
            self.fail("the case never got its board up:\n" + "".join(output))
        skip = leftover_processes.ancestors()
        self.addCleanup(kill_marked, mark, skip)
        running = described(leftover_processes.marked(mark.encode(), skip))
        case.stdin.write("go\n")
        case.stdin.flush()
        if mode == "terminated":
            case.terminate()
        elif mode == "killed":
            case.kill()
        try:
            case.wait(bh.scaled(60))
        except subprocess.TimeoutExpired:
            case.send_signal(signal.SIGUSR1)
            time.sleep(1)  # for the stacks to be written
            self.fail("the case did not end (%s):\n%s" % (mode, "".join(output)))
        end = bh.deadline()
        left = leftover_processes.marked(mark.encode(), skip)
        while left and time.monotonic() < end:
            time.sleep(0.1)
            left = leftover_processes.marked(mark.encode(), skip)
        return running, left, "".join(output)

    def check(self, mode):
        running, left, output = self.run_case(mode)
        # The case had its whole board up: launcher, firmware, co-processor, server.
        for what in ("orlume_board", "orlume_firmware", "coprocessor.py", "sleep 3600"):
            self.assertIn(what, running)
        self.assertEqual(left, [], "left running after the case (%s):\n%s\n%s" % (mode, described(left), output))

    # One CTest case each: every one boots a board.
    def test_nothing_outlives_a_case_when_setup_raises(self):
        self.check("setup raises")

    def test_nothing_outlives_a_case_when_case_raises(self):
        self.check("case raises")

    def test_nothing_outlives_a_case_when_terminated(self):
        self.check("terminated")

    def test_nothing_outlives_a_case_when_killed(self):
        self.check("killed")

    def test_leftovers_are_named_killed_and_fail_the_check(self):
        with tempfile.TemporaryDirectory(prefix="orlume-leftovers-") as build:
            env = dict(os.environ, ORLUME_TEST_BUILD=build)
            stray = bh.spawn(["sleep", "3600"], env=env)
            self.addCleanup(bh.stop_process, stray)
            found = subprocess.run(["/usr/bin/python3", LEFTOVERS, build, "0"], capture_output=True, text=True)
            self.assertEqual(found.returncode, 1, found.stdout)
            self.assertRegex(found.stdout, r"pid %d \(parent \d+\): sleep 3600" % stray.pid)
            self.assertEqual(stray.wait(), -9)
            clean = subprocess.run(["/usr/bin/python3", LEFTOVERS, build, "0"], capture_output=True, text=True)
            self.assertEqual(clean.returncode, 0, clean.stdout)


if __name__ == "__main__":
    unittest.main()
