"""Firmware updates through the launcher: bundles installed with the update
command (unpacked, checked, handed to update-on-boot), the session file's
decisions, refused bundles and sessions, and the co-processor flashed and
probed through its ROM bootloader."""
import hashlib
import json
import os
import random
import re
import time
import unittest
import zlib

from support.board_harness import PROMPT, BoardTestCase, Session, count, wait_coprocessor
from support import board_harness as bh
from support.update_bundle import SRAM_IMAGE, bundle, manifest
from applications.services.web_server.web_api import request

RUNNING_NWP = "1711.2.14.0.0.0.8"  # the co-processor program's default


def rps(version, size=4096, seed=1):
    """An RPS image whose header holds `version` (chip id and ROM id in hex,
    then major, minor, security, patch, customer id, build)."""
    m = re.fullmatch(r"([0-9a-f]{2})([0-9a-f]{2})\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)", version)
    chip, rom = int(m.group(1), 16), int(m.group(2), 16)
    major, minor, security, patch, customer, build = (int(m.group(i)) for i in range(3, 9))
    image = bytearray(random.Random(seed).randbytes(size))
    image[12:16] = bytes([build, security, minor, major])
    image[44:48] = bytes([patch, customer, rom, chip])
    return bytes(image)


class UpdaterTest(BoardTestCase):
    prefix = "orlume-updater-"

    def boot(self, *extra):
        board = super().boot(*extra)
        board.wait_cli()
        self.assertGreaterEqual(self.settle_level(4300), 40)
        return board

    def set_battery(self, millivolts):
        self.assertEqual(self.board.command("charger battery %d 0" % millivolts), "ok done")

    def battery(self):
        """The power service's battery level (%) and filtered voltage (mV)."""
        out = self.run_command("power info")
        level = int(re.search(r"BAT\.level\s*: (\d+)%", out).group(1))
        voltage = int(re.search(r"BAT\.voltage\s*: (\d+) mV", out).group(1))
        return level, voltage

    def wait_battery(self, predicate, timeout=60):
        deadline = bh.deadline(timeout)
        while time.monotonic() < deadline:
            level, voltage = self.battery()
            if predicate(voltage):
                return level
            time.sleep(0.1)
        raise AssertionError("battery voltage never came: %r" % (self.battery(),))

    def settle_level(self, millivolts):
        """The level the service reports for a battery voltage. Its voltage
        filter restarts from a reading below 2500 mV, so an empty battery
        first makes the next reading count whole."""
        self.set_battery(0)
        self.wait_battery(lambda voltage: voltage < 2500)
        self.set_battery(millivolts)
        return self.wait_battery(lambda voltage: voltage == millivolts)

    def voltage_for_level(self, level):
        """The lowest voltage (mV) at which the service reports `level` or more."""
        low, high = 3000, 4400
        while high - low > 2:
            mid = (low + high) // 2
            if self.settle_level(mid) >= level:
                high = mid
            else:
                low = mid
        return high

    def run_command(self, line, until=PROMPT, timeout=120):
        """One command in a session of its own, closed afterwards: the
        battery waits poll hundreds of times, and every open session holds
        a shell thread of the firmware's."""
        session = None
        try:
            session = self.session(timeout=timeout)
            session.send(line.encode() + b"\r")
            return session.wait_for(until).decode("latin-1")
        except (AssertionError, OSError) as error:
            seen = session.data.decode("latin-1") if session else "(no session)"
            raise AssertionError("%r: no %r in %r\n%s" % (line, until, seen,
                                                          "\n".join(self.board.lines[-40:]))) from error
        finally:
            if session is not None:
                session.close()
                self.sessions.remove(session)

    def lines_with(self, mark, text, count):
        """The lines since mark once `count` of them hold text: the debug
        port's lines can come after what the shell printed meanwhile."""
        at = mark
        for _ in range(count):
            at = self.board.wait_for(re.escape(text), at) + 1
        return self.board.since(mark)

    def install_and_reset(self, tar, silent_shell=False):
        self.boot()
        self.put("bundle.tar", tar)
        if silent_shell:
            self.assertEqual(self.board.command("cop shell mute on"), "ok")
        mark = self.board.mark()
        out = self.run_command("update install_tar /ext/bundle.tar", b"rebooting...")
        self.assertIn("Installing update bundle from: /ext/bundle.tar", out)
        return self.board.wait_for(r"^board: reset \(software reset\), starting again", mark)

    def coprocessor_version(self):
        """The radio stack version the co-processor's device_info reports.
        Just after the link synchronised again every service sends what the
        co-processor lost, and the tunnel's Spawn may find no room on the
        link in its 100 ticks; the command says so, and is run again."""
        session = self.session()
        refusal = b"Error! Co-processor shell is not reachable\r\n"
        deadline = bh.deadline(60)
        try:
            while True:
                session.send(b"sl_cli\r")
                begin = session.seen
                while b"917>: " not in session.data[begin:] and refusal not in session.data[begin:]:
                    if session.closed or not session._read():
                        raise AssertionError("session closed")
                if b"917>: " in session.data[begin:]:
                    session.seen = session.data.index(b"917>: ", begin) + len(b"917>: ")
                    break
                session.seen = session.data.index(refusal, begin) + len(refusal)
                session.wait_for(PROMPT)
                self.assertLess(time.monotonic(), deadline, "the shell stayed unreachable")
            session.send(b"device_info\r")
            answer = session.wait_for(b"917>: ").decode("latin-1")
        except (AssertionError, OSError) as error:
            raise AssertionError("co-processor shell: %r\n%s" % (session.data.decode("latin-1"),
                                                                 "\n".join(self.board.lines[-60:]))) from error
        session.send(b"exit\r")
        return re.search(r"sl_nwp_firmware[^:]*: ([^\r\n]+)", answer).group(1)

    def session_config(self):
        with open(self.ext(".update_session.json")) as f:
            return json.load(f)

    def expect_stage_run(self, stage, reset):
        """After the reset at line `reset`: update-on-boot loads `stage` into
        SRAM and jumps to it, and the next boot is a normal one."""
        board = self.board
        report = board.wait_for(r"^mcu: SRAM image of \d+ bytes", reset)
        self.assertEqual(board.lines[report],
                         "mcu: SRAM image of %d bytes, CRC-32 %08X" % (len(stage), zlib.crc32(stage)))
        jump = board.wait_for(r"^board: reset \(jump to SRAM\), starting again", report)
        with open(os.path.join(self.dir, SRAM_IMAGE), "rb") as f:
            self.assertEqual(f.read(), stage)
        mode = board.wait_for(r"\[I\]\[Norvane\] Boot mode 0$", jump)
        board.wait_for("Startup complete", mode)

    def test_install_tar_hands_the_stage_to_update_on_boot(self):
        stage = random.Random(7).randbytes(50000)
        reset = self.install_and_reset(bundle([("update.json", manifest(stage)), ("stage.bin", stage)]))
        self.expect_stage_run(stage, reset)
        self.assertEqual(self.session_config(), {
            "do_update_u5_firmware": False,
            "do_update_917_firmware": False,
            "do_update_917_radio_stack": False,
            "do_update_resources": False,
        })
        with open(self.ext(".sys_update.txt"), "rb") as f:
            self.assertEqual(f.read(), b"/ext/update/staging/update.json")

    def test_install_takes_a_manifest_on_storage(self):
        stage = random.Random(8).randbytes(20000)
        self.boot()
        self.put("fw/stage.bin", stage)
        self.put("fw/bad.json", manifest(stage, updater_stage_crc32=zlib.crc32(stage) ^ 1))
        self.put("fw/update.json", manifest(stage))
        for path, expected in (("/ext/fw/none.json", "Manifest not found"),
                               ("/ext/fw/bad.json", "Failed to validate manifest")):
            with self.subTest(manifest=path):
                out = self.run_command("update install " + path)
                self.assertIn("Installing update bundle from: " + path, out)
                self.assertIn("Update preparation failed: " + expected, out)
                self.assertFalse(os.path.exists(self.ext(".sys_update.txt")))
        mark = self.board.mark()
        out = self.run_command("update install /ext/fw/update.json", b"rebooting...")
        self.assertNotIn("failed", out)
        reset = self.board.wait_for(r"^board: reset \(software reset\), starting again", mark)
        self.expect_stage_run(stage, reset)
        with open(self.ext(".sys_update.txt"), "rb") as f:
            self.assertEqual(f.read(), b"/ext/fw/update.json")

    def test_factory_reset_wipes_forgets_the_pairing_and_installs_the_recovery_bundle(self):
        stage = random.Random(9).randbytes(30000)
        board = self.boot("--http-port", "0")
        recovery = os.path.join(self.dir, "emmc", "vol0", "recovery")
        os.makedirs(recovery)
        with open(os.path.join(recovery, "update.json"), "wb") as f:
            f.write(manifest(stage))
        with open(os.path.join(recovery, "stage.bin"), "wb") as f:
            f.write(stage)
        self.put("downloads/mine.txt", b"the user's file")
        # BLE running, with a central paired.
        board.wait_for(r"\[WebSrv\] .*Listening on port 80")
        self.assertIn(b"200 OK", request(board.listening_port("http"), "POST", "/api/ble/enable"))
        self.assertEqual(board.command("cop ble pair"), "ok")
        self.assertIn("pairing=paired", board.command("cop ble status"))
        self.run_command("sysctl debug 1")
        session = self.session(timeout=120)
        session.send(b"factory_reset\r")
        session.wait_for(b"Are you sure? y/n")
        mark = board.mark()
        session.send(b"y")
        out = session.wait_for(b"device will reboot").decode("latin-1")
        for line in ("Performing factory reset", "EMMC was successfully formatted",
                     "BLE pairing was successfully reset", "Resetting firmware to factory default"):
            self.assertIn(line, out)
        reset = board.wait_for(r"^board: reset \(software reset\), starting again", mark)
        self.assertIn("pairing=not-paired", board.command("cop ble status"))
        self.assertFalse(os.path.exists(self.ext("downloads/mine.txt")))
        with open(self.ext(".sys_update.txt"), "rb") as f:
            self.assertEqual(f.read(), b"/bkp/recovery/update.json")
        self.expect_stage_run(stage, reset)

    def test_session_file_records_the_coprocessor_decisions(self):
        stage = b"stage" * 100
        cases = [
            # (radio stack image version, co-processor shell silent, expected radio decision)
            (RUNNING_NWP, False, False),
            ("1711.2.14.0.0.0.9", False, True),
            # No answer in time: installed, and the preparation goes on.
            (RUNNING_NWP, True, True),
        ]
        for version, silent, expected in cases:
            with self.subTest(version=version, silent=silent):
                tar = bundle([
                    ("update.json", manifest(stage, updater_sil_fw="app.rps", updater_sil_radio_fw="ta.rps",
                                             updater_resources="res.tar")),
                    ("stage.bin", stage),
                    ("app.rps", rps("1711.1.0.0.0.0.1")),
                    ("ta.rps", rps(version)),
                    ("res.tar", b"r" * 512),
                ])
                self.install_and_reset(tar, silent)
                self.board.wait_for("Startup complete", self.board.wait_for(r"jump to SRAM"))
                self.assertEqual(self.session_config(), {
                    "do_update_u5_firmware": False,
                    "do_update_917_firmware": True,
                    "do_update_917_radio_stack": expected,
                    "do_update_resources": True,
                })
                self.assertEqual(any(("bundle %s" % version) in line for line in self.board.lines), not silent)
                self.board.stop()
                self.board = None

    def test_traversal_entries_are_refused_by_the_tar_layer(self):
        stage = b"s" * 64
        self.boot()
        for name in ("../x", "/x", "C:x", "a/../../x"):
            with self.subTest(name=name):
                self.put("bundle.tar", bundle([("update.json", manifest(stage)), ("stage.bin", stage),
                                               (name, b"escaped")]))
                out = self.run_command("update install_tar /ext/bundle.tar")
                self.assertIn("Update unpack TAR failed: Failed to unpack tar file", out)
                self.assertFalse(os.path.exists(self.ext("update/x")))
                self.assertFalse(os.path.exists(self.ext("x")))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "emmc", "x")))
                self.assertFalse(os.path.exists(self.ext(".sys_update.txt")))
                # What came out before the refused entry is gone: nothing is
                # left for a later install to arm.
                self.assertEqual(os.listdir(self.ext("update/staging")), [])
                out = self.run_command("update install /ext/update/staging/update.json")
                self.assertIn("Update preparation failed: Manifest not found", out)
                self.assertFalse(os.path.exists(self.ext(".update_session.json")))

    def test_refused_bundles_fail_before_the_reset(self):
        stage = b"s" * 64
        cases = [
            ("no manifest", [("stage.bin", stage)], "Update preparation failed: Manifest not found"),
            ("stage crc", [("update.json", manifest(stage, updater_stage_crc32=1)), ("stage.bin", stage)],
             "Update preparation failed: Failed to validate manifest"),
            ("manifest too long", [("update.json", manifest(stage, update_name="n" * 2100)), ("stage.bin", stage)],
             "Update preparation failed: Failed to validate manifest"),
            ("not a tar", None, "Update unpack TAR failed: Failed to unpack tar file"),
        ]
        # A manifest naming images the bundle lacks: each is named in an Error line.
        for key, image in (("updater_sil_fw", "app.rps"), ("updater_sil_radio_fw", "ta.rps"),
                           ("updater_resources", "res.tar"), ("updater_dfu", "u5.dfu")):
            cases.append(("no " + image, [("update.json", manifest(stage, **{key: image})), ("stage.bin", stage)],
                          "Update preparation failed: Failed to validate manifest",
                          r"\[E\]\[Updater\] Image missing from the bundle: /ext/update/staging/" + re.escape(image)))
        self.boot()
        for name, entries, expected, *logged in cases:
            with self.subTest(case=name):
                self.put("bundle.tar", bundle(entries) if entries is not None else b"x" * 100)
                mark = self.board.mark()
                out = self.run_command("update install_tar /ext/bundle.tar")
                self.assertIn(expected, out)
                self.assertFalse(os.path.exists(self.ext(".sys_update.txt")))
                self.assertFalse(os.path.exists(self.ext(".update_session.json")))
                for pattern in logged:
                    self.board.wait_for(pattern, mark)
        # Every failed install stopped its session: a new one opens.
        out = self.run_command("update install_tar /ext/missing.tar")
        self.assertIn("Update unpack TAR failed: Failed to open tar file", out)

    def test_usage(self):
        self.boot()
        for line in ("update", "update install", "update 917_probe", "update bogus /x"):
            with self.subTest(line=line):
                out = self.run_command(line)
                self.assertIn("update <917|917_ta|install|install_tar|install_web> path", out)

    def test_install_web_is_refused_without_downloads(self):
        self.boot()
        out = self.run_command("update install_web https://127.0.0.1:1/bundle.tar")
        self.assertIn("Download failed: Failed to download update bundle", out)

    def test_install_web_takes_https_urls_only(self):
        self.boot()
        for url in ("http://127.0.0.1:1/bundle.tar", "HTTP://127.0.0.1/b.tar", "ftp://127.0.0.1/b.tar",
                    "/ext/bundle.tar", "https://"):
            with self.subTest(url=url):
                out = self.run_command("update install_web " + url)
                self.assertIn("Refused: an update bundle is downloaded over https:// only", out)
                # Refused before a session starts: nothing is downloaded.
                self.assertNotIn("Installing update bundle", out)
                self.assertNotIn("Download failed", out)

    def test_battery_allowance(self):
        self.boot()
        at_40 = self.voltage_for_level(40)
        cases = [
            # (battery mV, USB, debug flag, allowed)
            (at_40 - 2, False, False, False),
            (at_40, False, False, True),
            (3000, True, True, True),
            (3000, True, False, False),
            # Low, not critical: a critical battery without USB powers the
            # device off after 30 s, which a loaded machine may reach.
            (at_40 - 2, False, True, False),
        ]
        for millivolts, usb, debug, allowed in cases:
            with self.subTest(mv=millivolts, usb=usb, debug=debug):
                self.assertEqual(self.board.command("charger usb %s" % ("on" if usb else "off")), "ok done")
                self.run_command("sysctl debug %d" % debug)
                level = self.settle_level(millivolts)
                out = self.run_command("update install_tar /ext/missing.tar")
                if allowed:
                    self.assertIn("Update unpack TAR failed: Failed to open tar file", out, level)
                else:
                    self.assertIn("Update not allowed: Battery level too low", out, level)

    def test_second_session_is_busy_and_factory_reset_waits_for_none(self):
        self.boot()
        self.run_command("sysctl debug 1")
        holder = self.session()
        holder.send(b"factory_reset\r")
        holder.wait_for(b"Are you sure? y/n")
        out = self.run_command("update install_tar /ext/bundle.tar")
        self.assertIn("Update not allowed: Update already in progress", out)
        out = self.run_command("factory_reset")
        self.assertIn("Factory reset is not allowed: Update already in progress", out)
        holder.send(b"n")
        holder.wait_for(b"Cancelled")
        holder.wait_for(PROMPT)
        # The session ended with the answer: a new one opens.
        out = self.run_command("update install_tar /ext/missing.tar")
        self.assertIn("Update unpack TAR failed: Failed to open tar file", out)

    def test_917_ta_flashes_the_radio_stack_through_the_rom_bootloader(self):
        version = "1711.2.15.1.0.3.42"
        self.boot()
        self.put("fw/ta.rps", rps(version, size=30000, seed=4))
        out = self.run_command("update 917_ta /ext/fw/ta.rps", b"Update succeeded")
        self.assertIn("Uploading: ", out)
        self.assertIn("Upload complete. Awaiting installation...", out)
        self.assertNotIn("retrying", out)
        status = self.board.command("cop bootloader")
        self.assertRegex(status, r"images=B/0/30000/FIRMWA\.RPS")
        # The co-processor was reset normally (its link synchronised again):
        # its shell answers with the version the image's header holds.
        wait_coprocessor(self.board, lambda stats: count(stats, "syncs") >= 2 and stats.get("state") == "frames")
        self.assertEqual(self.coprocessor_version(), version)

    def test_the_shell_opened_right_after_a_flash_answers_or_says_it_does_not(self):
        self.boot()
        self.put("fw/ta.rps", rps("1711.2.15.1.0.3.43", size=30000, seed=5))
        self.run_command("update 917_ta /ext/fw/ta.rps", b"Update succeeded")
        # At once, while the co-processor may still be restarting: a Spawn
        # lost on the way ends in a message within seconds, never a hang.
        session = self.session()
        started = time.monotonic()
        session.send(b"sl_cli\r")
        begin = len(session.data)
        # No answer, or a Spawn that could not even be sent: both say so.
        refusals = [b"Co-processor shell does not answer", b"Co-processor shell is not reachable"]
        while b"917>: " not in session.data[begin:] and not any(r in session.data[begin:] for r in refusals):
            self.assertTrue(session._read(), session.data[begin:])
            self.assertLess(time.monotonic() - started, 30, session.data[begin:])
        refused = [r for r in refusals if r in session.data[begin:]]
        if refused:
            session.seen = session.data.index(refused[0], begin)
        else:
            session.seen = len(session.data)
            session.send(b"exit\r")
        # The command line is back either way.
        session.wait_for(PROMPT)

    def test_917_application_image_outcomes(self):
        self.boot()
        self.put("fw/app.rps", rps("1711.1.0.0.0.0.1", size=12000, seed=6))
        cases = [
            # (confirmation pieces, verdict, last line, images received so far)
            (6, "ok", "Update succeeded", 1),
            (1, "fail", "Update failed\r", 4),
        ]
        for pieces, verdict, last, images in cases:
            with self.subTest(pieces=pieces, verdict=verdict):
                self.assertEqual(self.board.command("cop bootloader pieces %d" % pieces), "ok")
                self.assertEqual(self.board.command("cop bootloader verdict %s" % verdict), "ok")
                mark = self.board.mark()
                out = self.run_command("update 917 /ext/fw/app.rps", last.encode())
                if verdict == "fail":
                    self.assertIn("Update failed, retrying (1/3)", out)
                    self.assertIn("Update failed, retrying (2/3)", out)
                    lines = self.lines_with(mark, "Install failed", 3)
                    self.assertEqual(len([line for line in lines if "Install failed" in line]), 3)
                else:
                    # The bootloader sends each piece after a leader and the
                    # flasher answers each receipt with one: a leader per
                    # piece at least, the text put together across receipts.
                    leaders = [line for line in self.lines_with(mark, "New Leader sent", pieces)
                               if "New Leader sent" in line]
                    self.assertGreaterEqual(len(leaders), pieces)
                status = self.board.command("cop bootloader")
                self.assertEqual(status.split("images=")[1].count("4/1/12000"), images)
                # Whatever the outcome, the co-processor runs its normal firmware again.
                wait_coprocessor(self.board, lambda stats: stats.get("state") == "frames")
        self.assertEqual(self.coprocessor_version(), RUNNING_NWP)

    def test_917_kermit_outcomes_each_end_with_the_coprocessor_back(self):
        self.boot()
        self.put("fw/app.rps", rps("1711.1.0.0.0.0.1", size=12000, seed=6))
        # Every byte after the header quoted: each data packet as long as the peer allows.
        self.put("fw/zeros.rps", rps("1711.1.0.0.0.0.1", size=48) + bytes(12000))
        cases = [
            # (switches, image, the flasher's log line on each attempt, image sizes received so far)
            (["kermit nak"], "app", "NAK received", []),
            (["kermit stale"], "app", "Broken sequencing", []),
            (["limits 12 9024"], "app", "Peer limits too small", []),
            (["limits 94 2"], "app", "Peer limits too small", []),
            # The last successes show the port released after the failures.
            (["limits 94 200"], "zeros", None, [12048]),
            (["verdict-with-ack on"], "app", None, [12048, 12000]),
        ]
        for switches, image, error, sizes in cases:
            with self.subTest(switches=switches):
                for switch in ["kermit none", "limits default", "verdict-with-ack off"] + switches:
                    self.assertEqual(self.board.command("cop bootloader " + switch), "ok")
                mark = self.board.mark()
                last = "Update failed\r" if error else "Update succeeded"
                out = self.run_command("update 917 /ext/fw/%s.rps" % image, last.encode())
                lines = self.lines_with(mark, error, 3) if error else self.board.since(mark)
                if error:
                    # Three whole sessions, each ended at the fault without a verdict.
                    self.assertIn("Update failed, retrying (2/3)", out)
                    lines = self.lines_with(mark, "Kermit error", 3)
                    self.assertEqual(len([line for line in lines if error in line]), 3, error)
                    self.assertEqual(len([line for line in lines if "Kermit error" in line]), 3)
                    self.assertFalse(any("Watchdog expired" in line for line in lines))
                else:
                    self.assertNotIn("retrying", out)
                # The co-processor was reset into its normal firmware.
                wait_coprocessor(self.board, lambda stats: stats.get("state") == "frames")
                status = self.board.command("cop bootloader")
                self.assertIn("state=off", status)
                received = status.split("images=")[1]
                self.assertEqual([] if received == "-" else [int(i.split("/")[2]) for i in received.split(",")],
                                 sizes)
        self.assertEqual(self.coprocessor_version(), RUNNING_NWP)

    def test_917_silent_installer_ends_by_the_watchdog(self):
        self.boot()
        self.put("fw/app.rps", rps("1711.1.0.0.0.0.1", size=3000, seed=2))
        self.assertEqual(self.board.command("cop bootloader verdict silent"), "ok")
        mark = self.board.mark()
        out = self.run_command("update 917 /ext/fw/app.rps", b"Update failed\r", timeout=200)
        self.assertIn("Update failed, retrying (2/3)", out)
        self.lines_with(mark, "Setting install timeout to 15 seconds", 3)
        lines = self.lines_with(mark, "Watchdog expired", 3)
        # Each attempt: 3 s of silence switch to the 15 s install time-out,
        # whose end fails the attempt.
        self.assertEqual(len([line for line in lines if "Setting install timeout to 15 seconds" in line]), 3)
        self.assertEqual(len([line for line in lines if "Watchdog expired" in line]), 3)
        wait_coprocessor(self.board, lambda stats: stats.get("state") == "frames")

    def test_917_probe_reads_the_version_and_flashes_nothing(self):
        self.start()
        self.board.wait_for("Startup complete")
        # The command line comes up after the start-up's last line.
        self.board.wait_cli()
        self.assertEqual(self.board.command("fw flag debug on"), "ok")
        out = self.run_command("update 917_probe", b"BootLoader Version")
        self.assertIn("Success", out)
        self.assertIn("images=-", self.board.command("cop bootloader"))


def factory_user_data():
    """The co-processor program's user-data area as it starts."""
    return bytes(hashlib.sha256(b"user data %d" % i).digest()[i % 32] for i in range(20480))


class CryptoBackupTest(BoardTestCase):
    prefix = "orlume-backup-"
    backup = "/bkp/crypto_backup.bin"

    def host_backup(self):
        return os.path.join(self.dir, "emmc", "vol0", "crypto_backup.bin")

    def run_command(self, line, until=PROMPT):
        session = self.keep(Session(self.dir))
        session.wait_for(PROMPT)
        session.send(line.encode() + b"\r")
        try:
            return session.wait_for(until).decode("latin-1")
        except (AssertionError, OSError) as error:
            raise AssertionError("%r: %r" % (line, session.data.decode("latin-1"))) from error

    def boot(self, *extra):
        board = super().boot(*extra)
        board.wait_cli()
        return board

    def unlocked(self):
        self.boot()
        self.run_command("sysctl debug 1")
        self.run_command("sysctl storage_bkp_unlock 1")

    def coprocessor_area_digest(self):
        return self.board.command("cop user-data digest").split()[1]

    def test_create_verify_restore_remove(self):
        self.unlocked()
        out = self.run_command("crypto_backup create", b"RET: ")
        self.assertIn("Data successfully created to %s" % self.backup, out)
        self.assertIn("Progress: 100%", out)
        with open(self.host_backup(), "rb") as f:
            saved = f.read()
        self.assertEqual(saved, factory_user_data())

        out = self.run_command("crypto_backup verify", b"RET: ")
        self.assertIn("Data verification successful to %s" % self.backup, out)

        # A second create leaves the first backup alone.
        out = self.run_command("crypto_backup create", b"RET: 1")
        self.assertIn("Error: Failed to create to %s" % self.backup, out)

        # The co-processor's area changes: verify sees it, restore mends it.
        self.assertEqual(self.board.command("cop user-data poke 100 deadbeef"), "ok")
        out = self.run_command("crypto_backup verify", b"RET: 1")
        self.assertIn("Error: Data verification failed to %s" % self.backup, out)
        out = self.run_command("crypto_backup restore", b"RET: ")
        self.assertIn("Data successfully restored to %s" % self.backup, out)
        self.assertIn("Progress: 100%, write: 20480 bytes", out)
        self.assertEqual(self.coprocessor_area_digest(), hashlib.sha256(saved).hexdigest())

        # A corrupted backup is found out.
        corrupted = bytearray(saved)
        corrupted[20000] ^= 0x01
        with open(self.host_backup(), "wb") as f:
            f.write(corrupted)
        out = self.run_command("crypto_backup verify", b"RET: 1")
        self.assertIn("Error: Data verification failed to %s" % self.backup, out)

        for args in ("", "yes", "YES now"):
            with self.subTest(remove=args):
                out = self.run_command(("crypto_backup remove " + args).strip(), b"RET: 1")
                self.assertIn("Deleting this file in the future may result", out)
                self.assertTrue(os.path.exists(self.host_backup()))
        out = self.run_command("crypto_backup remove Yes", b"RET: 0")
        self.assertIn("File %s removed successfully" % self.backup, out)
        self.assertFalse(os.path.exists(self.host_backup()))
        out = self.run_command("crypto_backup remove Yes", b"RET: 0")

    def test_refusals(self):
        self.unlocked()
        cases = [
            # (co-processor setting, command, expected text)
            ("refuse init", "crypto_backup create", "Error: NWP initialization failed"),
            ("refuse read", "crypto_backup create", "Error: User data read failed"),
            ("refuse deinit", "crypto_backup create", "Error: NWP deinitialization failed"),
        ]
        for setting, command, expected in cases:
            with self.subTest(setting=setting):
                self.assertEqual(self.board.command("cop user-data %s" % setting), "ok")
                out = self.run_command(command, PROMPT)
                out += self.run_command("", PROMPT)
                self.assertIn(expected, out)
                self.assertEqual(self.board.command("cop user-data refuse none"), "ok")
                self.assertFalse(os.path.exists(self.host_backup()))
        # Restore with a write refused: the blocks stop, deinit still goes.
        with open(self.host_backup(), "wb") as f:
            f.write(bytes(20480))
        self.assertEqual(self.board.command("cop user-data refuse write"), "ok")
        out = self.run_command("crypto_backup restore", b"RET: ")
        self.assertIn("Error: User data write failed", out)
        self.assertIn("Error: Failed to restore data to %s" % self.backup, out)
        self.assertEqual(self.board.command("cop user-data refuse none"), "ok")

    def test_create_and_remove_fail_while_the_backup_volume_is_locked(self):
        self.boot()
        steps = [
            # (lines run before, in this order, on the same start)
            [],
            ["sysctl storage_bkp_unlock 1"],  # refused without the Debug flag
            ["sysctl debug 1"],
            ["sysctl storage_bkp_unlock 1", "sysctl storage_bkp_unlock 0"],
        ]
        for lines in steps:
            with self.subTest(lines=lines):
                for line in lines:
                    self.run_command(line)
                out = self.run_command("crypto_backup create", PROMPT)
                self.assertIn("Error: Failed to create to %s" % self.backup, out)
                self.assertIn("RET: 1", out)
                self.assertFalse(os.path.exists(self.host_backup()))
                with open(self.host_backup(), "wb") as f:
                    f.write(factory_user_data())
                out = self.run_command("crypto_backup remove Yes", PROMPT)
                self.assertIn("Error: Failed to remove file %s" % self.backup, out)
                self.assertIn("RET: 1", out)
                self.assertTrue(os.path.exists(self.host_backup()))
                os.remove(self.host_backup())
        # Unlocked, the same file goes.
        with open(self.host_backup(), "wb") as f:
            f.write(factory_user_data())
        self.run_command("sysctl storage_bkp_unlock 1")
        self.run_command("crypto_backup remove Yes", b"RET: 0")
        self.assertFalse(os.path.exists(self.host_backup()))

    def test_short_read_reports_the_count(self):
        self.unlocked()
        self.assertEqual(self.board.command("cop user-data read-limit 20000"), "ok")
        out = self.run_command("crypto_backup create", PROMPT)
        self.assertIn("Error: Failed to receive all data, received only 20000 bytes", out)
        self.assertFalse(os.path.exists(self.host_backup()))

    def test_usage(self):
        self.boot()
        for line in ("crypto_backup", "crypto_backup bogus"):
            out = self.run_command(line)
            self.assertIn("crypto_backup <cmd> <args>", out)
            for row in ("create", "remove", "restore", "verify"):
                self.assertIn("\t%s\t\t - %s user_data NWP" % (row, row), out)


if __name__ == "__main__":
    unittest.main()
