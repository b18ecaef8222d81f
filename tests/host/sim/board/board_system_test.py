"""System tests of the simulated board: the launcher runs the firmware on
a board folder; the tests read its standard output (the debug port) and
drive it through the control socket."""
import os
import struct
import subprocess
import time
import unittest

from support.board_harness import (COPROCESSOR_SCRIPT, CTL, FIRMWARE, LAUNCHER, PROMPT, Board, BoardTestCase,  # noqa: F401
                           Stream, count, wait_coprocessor)
from support import board_harness as bh

BACKUP_FILE = "backup.bin"
BACKUP_SRAM_OFFSET = 8  # after the file's magic
NVM_MAGIC = 0xB00B0005


def boot_count(board, start=0):
    return sum(1 for line in board.lines[start:] if "Startup complete" in line)


def link_errors(board, end=None):
    """The link's error lines. A first synchronisation that timed out and is
    tried again is left out: on a loaded machine the co-processor program
    may answer it late, and the firmware tries again, as it should."""
    return [line for line in board.lines[:end]
            if "[E][IntercomSrv]" in line and "Initial sync failed, retrying" not in line]


class BoardTest(BoardTestCase):
    def write_nvm(self, magic, version, flags, boot_mode):
        """Puts an NVM record into a board folder that is not running."""
        path = os.path.join(self.dir, BACKUP_FILE)
        with open(path, "r+b") as f:
            f.seek(BACKUP_SRAM_OFFSET)
            f.write(struct.pack("<IIIB3xII", magic, version, flags, boot_mode, 0, 0))

    def prepare_booted_board(self):
        """Boots a fresh board once (it resets for its option bytes) and stops it."""
        board = self.start()
        board.wait_for("Startup complete")
        self.assertEqual(board.stop(), 0)
        self.board = None

    def test_fresh_board_boots_to_startup_complete(self):
        board = self.start()
        fresh = board.wait_for(r"^board: fresh board")
        reset = board.wait_for(r"^board: reset \(option-byte reload\), starting again", fresh)
        banner = board.wait_for(r"Firmware version:", reset)
        mode = board.wait_for(r"\[I\]\[Norvane\] Boot mode 0$", banner)
        services = board.wait_for(r"\[I\]\[SvcStartup\] Starting \d+ services$", mode)
        board.wait_for(r"\[I\]\[Norvane\] Startup complete$", services)
        self.assertTrue(any("Build date:" in line for line in board.lines))
        self.assertTrue(board.command("status").startswith("ok running boots=2"))
        self.assertEqual(board.command("fw nvm"),
                         "ok debug=0 detailed_filename=0 storage_format_internal=0 boot_mode=0")

    def test_reset_keeps_nvm_record_and_clock(self):
        board = self.start()
        board.wait_for("Startup complete")
        self.assertEqual(board.command("fw flag detailed_filename on"), "ok")
        self.assertEqual(board.command("fw rtc set 2031-07-08 09:10:11 2"), "ok")
        mark = len(board.lines)
        self.assertEqual(board.command("reset"), "ok")
        board.wait_for(r"^board: reset pin, starting again", mark)
        board.wait_for("Startup complete", mark)
        self.assertRegex(board.command("status"), r"^ok running boots=3 last_reset=87 ")
        self.assertEqual(board.command("fw nvm"),
                         "ok debug=0 detailed_filename=1 storage_format_internal=0 boot_mode=0")
        clock = board.command("fw rtc")
        self.assertRegex(clock, r"^ok 2031-07-08 09:1[01]:\d\d 2$")
        # A reset from code ends the process with its reason code.
        mark = len(board.lines)
        board.command("fw reset")
        board.wait_for(r"^board: reset \(software reset\), starting again", mark)
        board.wait_for("Startup complete", mark)
        self.assertIn("detailed_filename=1", board.command("fw nvm"))

    def test_clock_refuses_a_year_it_cannot_hold(self):
        board = self.start()
        board.wait_for("Startup complete")
        self.assertEqual(board.command("fw rtc set 2099-12-31 23:00:00 4"), "ok")
        self.assertTrue(board.command("fw rtc set 2100-01-01 00:00:00 5").startswith("error"))
        self.assertTrue(board.command("fw rtc").startswith("ok 2099-12-31"))

    def test_record_with_other_magic_or_version_is_reset(self):
        self.prepare_booted_board()
        for magic, version in ((NVM_MAGIC, 2), (0x12345678, 1)):
            with self.subTest(magic=hex(magic), version=version):
                self.write_nvm(magic, version, 0x7, 0)
                board = self.start()
                board.wait_for("Startup complete")
                self.assertEqual(board.command("fw nvm"),
                                 "ok debug=0 detailed_filename=0 storage_format_internal=0 boot_mode=0")
                self.assertEqual(board.command("bkpsram 0 24"),
                                 "ok " + "05000bb001000000" + "00" * 16)
                self.assertEqual(board.stop(), 0)
                self.board = None

    def test_debug_flag_sets_debug_log_level_at_boot(self):
        self.prepare_booted_board()
        self.write_nvm(NVM_MAGIC, 1, 1 << 0, 0)
        board = self.start()
        board.wait_for("Startup complete")
        self.assertEqual(board.command("fw loglevel"), "ok 5")
        self.assertEqual(board.command("fw flag debug off"), "ok")
        mark = len(board.lines)
        board.command("reset")
        board.wait_for("Startup complete", mark)
        self.assertEqual(board.command("fw loglevel"), "ok 4")

    def test_update_boot_mode_resets_once_then_boots_normally(self):
        self.prepare_booted_board()
        self.write_nvm(NVM_MAGIC, 1, 0, 1)
        board = self.start()
        reset = board.wait_for(r"^board: reset \(software reset\), starting again")
        board.wait_for(r"Boot mode 0$", reset)
        board.wait_for("Startup complete", reset)
        self.assertEqual(boot_count(board), 1)

    def test_halt_prints_report_and_the_board_stays_stopped(self):
        board = self.start()
        board.wait_for("Startup complete")
        board.command("fw crash")
        board.wait_for(r"\[CRASH\]")
        board.wait_for(r"Crash requested through the control interface")
        board.wait_for(r"System halted")
        board.wait_for(r"^board: firmware halted")
        self.assertEqual(board.finish(), 70)
        self.board = None

    def test_restart_on_halt_is_a_launcher_option(self):
        board = self.start("--restart-on-halt", "--max-boots", "3")
        board.wait_for("Startup complete")
        mark = len(board.lines)
        board.command("fw crash")
        board.wait_for(r"^board: firmware halted; restarting as asked", mark)
        board.wait_for("Startup complete", mark)

    def test_power_off_ends_the_run(self):
        board = self.start()
        board.wait_for("Startup complete")
        self.assertEqual(board.command("power off"), "ok")
        board.wait_for(r"^board: power off")
        self.assertEqual(board.finish(), 0)
        self.board = None

    def test_power_off_between_a_reset_and_the_next_start_ends_the_run(self):
        board = self.start()
        board.wait_for("Startup complete")
        # The start after the reset waits until released, so the power off
        # lands in the gap between the reset and the next firmware start.
        self.assertEqual(board.command("restart hold"), "ok")
        mark = len(board.lines)
        self.assertEqual(board.command("reset"), "ok")
        deadline = bh.deadline(20)
        while not board.command("status").startswith("ok held "):
            self.assertLess(time.monotonic(), deadline, "the launcher never held the start")
            time.sleep(0.02)
        self.assertEqual(board.command("power off"), "ok")
        # A launcher that missed the power off would start the firmware now.
        if board.proc.poll() is None:
            try:
                board.command("restart release", timeout=2)
            except (OSError, AssertionError):
                pass  # it went meanwhile
        board.wait_for(r"^board: power off", mark)
        self.assertEqual(board.finish(), 0)
        self.assertEqual(boot_count(board, mark), 0)
        self.board = None

    def test_log_follower_sees_the_debug_port(self):
        board = self.start()
        board.wait_for("Startup complete")
        with board.connect() as sock:
            follower = Stream(sock)
            follower.send(b"log\n")
            self.assertEqual(follower.wait_for(b"\n"), b"ok following the debug port\n")
            self.assertEqual(board.command("reset"), "ok")
            follower.wait_for(b"Startup complete")
            self.assertIn(b"Boot mode 0", follower.data)
            follower.send(b"status\n")
            follower.wait_for(b"error this connection follows the debug port\n")

    def test_fresh_board_takes_the_unique_id_given(self):
        board = self.start("--uid", "11223344,55667788,99aabbcc")
        board.wait_for("Startup complete")
        self.assertEqual(board.command("fw uid"), "ok 99aabbcc5566778811223344")
        self.assertEqual(board.stop(), 0)
        # The id belongs to the board: a later start keeps it, --fresh makes a new board.
        board = self.start("--uid", "1,2,3")
        board.wait_for("Startup complete")
        self.assertEqual(board.command("fw uid"), "ok 99aabbcc5566778811223344")
        self.assertEqual(board.stop(), 0)
        board = self.start("--fresh", "--uid", "1,2,3")
        board.wait_for("Startup complete")
        self.assertEqual(board.command("fw uid"), "ok 000000030000000200000001")

    def test_files_on_the_emmc_survive_a_reset(self):
        board = self.start()
        board.wait_for("Startup complete")
        emmc = os.path.join(self.dir, "emmc")
        # A new board's card has its partition table and both volumes.
        with open(os.path.join(emmc, "drive.txt")) as f:
            self.assertEqual(f.read().split(), ["524288", "7864320"])
        note = os.path.join(emmc, "vol1", "apps_data", "note.txt")
        # The firmware's services make the folder too.
        os.makedirs(os.path.dirname(note), exist_ok=True)
        with open(note, "wb") as f:
            f.write(b"kept across resets\n")
        mark = len(board.lines)
        self.assertEqual(board.command("reset"), "ok")
        board.wait_for(r"^board: reset pin, starting again", mark)
        board.wait_for("Startup complete", mark)
        with open(note, "rb") as f:
            self.assertEqual(f.read(), b"kept across resets\n")
        # The storage service answers once it has mounted both volumes; then
        # every boot's mount has been logged.
        board.wait_cli()
        for volume in (b"/bkp", b"/ext"):
            session = self.session()
            session.send(b"storage info " + volume + b"\r")
            self.assertIn(b"Total:", session.wait_for(PROMPT), volume)
            session.close()
        self.assertEqual([line for line in board.lines if "[E][Storage]" in line], [])
        self.assertEqual(board.stop(), 0)
        # --fresh gives a factory-new card again.
        board = self.start("--fresh")
        board.wait_for("Startup complete")
        self.assertFalse(os.path.exists(note))
        self.assertTrue(os.path.isdir(os.path.join(emmc, "vol1")))

    def test_the_link_synchronises_and_survives_a_coprocessor_reset(self):
        board = self.start()
        board.wait_for("Startup complete")
        # The firmware answered the co-processor's leaders: both sides are in frame mode.
        # The co-processor is once it has echoed the last leader, the firmware
        # only once it has read that echo, and a request made before that (a
        # reset on a loaded machine) is not seen: its first frames show it is.
        stats = wait_coprocessor(board, lambda s: s["state"] == "frames" and count(s, "syncs") >= 1
                                 and count(s, "frames_in") >= 1)
        self.assertEqual(link_errors(board), [])
        syncs, sent = count(stats, "syncs"), count(stats, "frames_out")
        self.assertEqual(board.command("cop reset"), "ok")
        stats = wait_coprocessor(board, lambda s: s["state"] == "frames" and count(s, "syncs") > syncs)
        self.assertEqual(stats["boots"], "2")
        # Frames after the realignment arrive intact: the firmware checks each one.
        for line in ("cop fill 3 1019 4", "cop key ok press", "cop key ok release", "cop encoder -2"):
            self.assertEqual(board.command(line), "ok")
        sent = wait_coprocessor(board, lambda s: count(s, "frames_out") >= count(stats, "frames_out") + 7)
        mark = board.mark()
        # A bad frame now is seen and stops the link; the firmware checks frames
        # in order, so the good ones above were checked before it, and passed.
        self.assertEqual(board.command("cop fault crc"), "ok")
        self.assertEqual(board.command("cop send 3 0102"), "ok")
        bad = board.wait_for(r"\[E\]\[IntercomSrv\] Corrupted frame received", mark)
        self.assertEqual(link_errors(board, bad), [])

    def test_the_coprocessor_outlives_firmware_resets(self):
        board = self.start()
        board.wait_for("Startup complete")
        before = wait_coprocessor(board, lambda s: s["state"] == "frames")
        mark = len(board.lines)
        self.assertEqual(board.command("reset"), "ok")
        board.wait_for("Startup complete", mark)
        # The same program, not rebooted: the new firmware run connects and synchronises.
        after = wait_coprocessor(board, lambda s: s["state"] == "frames" and
                                 count(s, "syncs") > count(before, "syncs"))
        self.assertEqual(after["boots"], before["boots"])
        self.assertEqual(count(after, "connections"), count(before, "connections") + 1)
        self.assertEqual(link_errors(board), [])

    def test_in_debug_mode_the_link_resets_the_coprocessor_first(self):
        self.prepare_booted_board()
        self.write_nvm(NVM_MAGIC, 1, 1 << 0, 0)
        board = self.start()
        board.wait_for(r"\[I\]\[IntercomSrv\] 917 was reset")
        # Its program booted a second time, asked for a resynchronisation and got it.
        wait_coprocessor(board, lambda s: s["state"] == "frames" and s["boots"] == "2" and count(s, "syncs") >= 1)
        self.assertEqual(link_errors(board), [])

    def test_without_a_coprocessor_the_link_keeps_asking(self):
        board = self.start("--no-coprocessor")
        board.wait_for("Startup complete")
        board.wait_for(r"\[E\]\[IntercomSrv\] Initial sync failed, retrying in 500 ms")
        self.assertTrue(board.command("cop stats").startswith("error"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "coprocessor.sock")))

    def test_another_coprocessor_program_is_plugged_in(self):
        record = os.path.join(self.dir, "peer-args")
        peer = os.path.join(self.dir, "peer.sh")
        with open(peer, "w") as f:
            f.write('#!/bin/sh\necho "$$ $*" > "%s"\nexec /usr/bin/python3 "%s" "$@"\n'
                    % (record, COPROCESSOR_SCRIPT))
        os.chmod(peer, 0o755)
        board = self.start("--coprocessor", peer)
        board.wait_for("Startup complete")
        wait_coprocessor(board, lambda s: s["state"] == "frames" and count(s, "syncs") >= 1)
        with open(record) as f:
            pid, *args = f.read().split()
        self.assertEqual(args, ["--socket", os.path.join(self.dir, "coprocessor.sock"),
                                "--control", os.path.join(self.dir, "coprocessor.ctl")])
        # It ends with the launcher.
        self.assertEqual(board.stop(), 0)
        self.board = None
        deadline = bh.deadline(60)
        while True:
            try:
                os.kill(int(pid), 0)
            except ProcessLookupError:
                break
            self.assertLess(time.monotonic(), deadline, "the co-processor program is still running")
            time.sleep(0.05)

    def held_coprocessor(self):
        """A co-processor program that starts only once the file "go" is in
        the board folder, as a very slow one would; that file's path."""
        go = os.path.join(self.dir, "go")
        peer = os.path.join(self.dir, "slow-peer.sh")
        with open(peer, "w") as f:
            f.write('#!/bin/sh\nwhile [ ! -e "%s" ]; do sleep 0.05; done\nexec /usr/bin/python3 "%s" "$@"\n'
                    % (go, COPROCESSOR_SCRIPT))
        os.chmod(peer, 0o755)
        return peer, go

    def test_a_slow_coprocessor_program_is_waited_for(self):
        peer, go = self.held_coprocessor()
        started = time.monotonic()
        board = self.start("--coprocessor", peer)
        socket_path = os.path.join(self.dir, "coprocessor.sock")
        waiting = board.wait_for(r"^board: still waiting for the co-processor program to open %s$" % socket_path)
        # Held far past the notice: the launcher gives up only when the program ends.
        time.sleep(max(0.0, started + 15 - time.monotonic()))
        self.assertIsNone(board.proc.poll(), "\n".join(board.lines))
        open(go, "w").close()
        board.wait_for(r"^board: co-processor %s on %s$" % (peer, socket_path), waiting)
        board.wait_for("Startup complete", waiting)
        wait_coprocessor(board, lambda s: s["state"] == "frames" and count(s, "syncs") >= 1)
        self.assertEqual(sum("still waiting" in line for line in board.lines), 1)
        self.assertFalse(any("did not open" in line for line in board.lines))

    def test_a_stop_ends_the_wait_for_the_coprocessor_program(self):
        for how, code in (("quit", 0), ("SIGTERM", 143)):
            with self.subTest(how=how):
                self.tearDown()
                self.setUp()
                peer, _ = self.held_coprocessor()
                board = self.start("--coprocessor", peer)
                board.wait_for(r"^board: still waiting for the co-processor program")
                if how == "quit":
                    self.assertEqual(board.command("quit"), "ok")
                else:
                    board.proc.terminate()
                self.assertEqual(board.finish(), code)
                self.assertRegex(board.lines[-1], r"^board: stopped$")
                self.assertFalse(any("did not open" in line or "Startup complete" in line for line in board.lines))

    def test_a_coprocessor_program_that_ends_first_fails_the_start(self):
        peer = os.path.join(self.dir, "failing-peer.sh")
        with open(peer, "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(peer, 0o755)
        board = self.start("--coprocessor", peer)
        self.assertEqual(board.finish(), 2)
        board.wait_for(r"^board: the co-processor program did not open %s$"
                       % os.path.join(self.dir, "coprocessor.sock"))
        self.assertFalse(any("still waiting" in line or "Startup complete" in line for line in board.lines))

    def test_control_client(self):
        board = self.start()
        board.wait_for("Startup complete")
        out = subprocess.run([CTL, "--board-dir", self.dir, "fw", "nvm"], capture_output=True, text=True,
                             timeout=bh.scaled(60))
        self.assertEqual(out.returncode, 0)
        self.assertIn("boot_mode=0", out.stdout)
        out = subprocess.run([CTL, "--board-dir", self.dir, "no-such-command"], capture_output=True, text=True,
                             timeout=bh.scaled(60))
        self.assertEqual(out.returncode, 1)
        self.assertTrue(out.stdout.startswith("error"))
        # Pins start analog (they read 0) until the firmware configures them;
        # no board function uses port G.
        self.assertEqual(board.command("pin G5"), "ok 0")
        self.assertTrue(board.command("pin Z9").startswith("error usage"))


if __name__ == "__main__":
    unittest.main()
