#!/usr/bin/python3
"""BLE on the whole simulated board: the HTTP routes call the service, the
co-processor program answers channel 5 and is told, by its control lines,
to fail a service's Init or to withhold an answer. What went over the wire
is the program's own log of the requests it received."""

import re
import time
import unittest

from support.board_harness import BoardTestCase
from support import board_harness as bh
from applications.services.web_server.web_api import request

FIRST_START = ("init,name,service-init 0,service-init 1,service-init 2,service-init 3,"
               "service-init 4,enable")
# Routes and the status they give when the service call answers false.
ENABLE = ("POST", "/api/ble/enable", 404, b"Unable to start BLE")
DISABLE = ("POST", "/api/ble/disable", 404, b"Unable to stop BLE")
STATUS = ("GET", "/api/ble/status", 400, b"Bad Request")
FORGET = ("DELETE", "/api/ble/pairing", 503, b"Unable to remove pairing")


class BleSystemTest(BoardTestCase):
    prefix = "orlume-ble-"

    def setUp(self):
        super().setUp()
        board = self.boot("--cli-port", "0", "--http-port", "0")
        self.port = board.listening_port("http")
        board.wait_for(r"\[WebSrv\] .*Listening on port 80")
        # The calls' bounded waits cover their own exchange only: on a loaded
        # machine the link may still be synchronising when the web server
        # already listens, and a call made then would spend its time on that.
        bh.wait_coprocessor(board, lambda s: s["state"] == "frames" and bh.count(s, "syncs") >= 1)

    def call(self, route, body=b""):
        """Status and body of one route; the reply comes once the service
        call has returned."""
        method, target = route[:2]
        raw = request(self.port, method, target, body=body)
        head, _, body = raw.partition(b"\r\n\r\n")
        status = int(re.match(rb"HTTP/1\.1 (\d+)", head).group(1))
        return status, body

    def succeeds(self, route):
        mark = self.board.mark()
        status, body = self.call(route)
        self.assertEqual(status, 200, "%s %s: %r%s" % (route[0], route[1], body, self.ble_lines(mark)))
        return body

    def fails(self, route):
        mark = self.board.mark()
        status, body = self.call(route)
        self.assertEqual((status, route[3] in body), (route[2], True),
                         "%s %s: %d %r%s" % (route[0], route[1], status, body, self.ble_lines(mark)))

    def ble_lines(self, mark):
        """What the BLE service and the link logged since `mark`, to tell
        why a call answered otherwise."""
        lines = [l for l in self.board.since(mark) if re.search(r"\[(BLE\w*|Intercom\w*)\]", l)]
        return "".join("\n  " + l for l in lines)

    def ble(self, *words):
        reply = self.board.command("cop ble " + " ".join(words))
        self.assertTrue(reply == "ok" or reply.startswith("ok "), reply)
        return reply[3:]

    def wire(self):
        """The commands and service Inits received; value updates (the
        battery's on every power event) are left out."""
        names = [n for n in self.ble("log", "64").split(",") if n]
        return ",".join(n for n in names if not n.startswith(("service-update", "service-written")))

    def test_a_fresh_start_initialises_the_services_before_enable(self):
        self.assertEqual(self.wire(), "", "nothing is sent before a client asks")
        self.succeeds(ENABLE)
        self.assertEqual(self.wire(), FIRST_START)
        self.assertIn("state=advertising", self.ble("status"))
        self.assertIn("ready=11111", self.ble("status"))
        self.assertIn(b'"enabled"', self.succeeds(STATUS))
        # A second start finds the initialisation done.
        self.succeeds(DISABLE)
        self.succeeds(ENABLE)
        self.assertEqual(self.wire(), FIRST_START + ",status,disable,enable")

    def test_the_start_answers_only_with_the_enable_response(self):
        self.ble("withhold", "enable")
        mark = self.board.mark()
        self.fails(ENABLE)
        self.board.wait_for(r"\[BLE\] Command 2: no answer within", start=mark)
        self.assertEqual(self.wire(), FIRST_START, "Enable went out after the five Inits")
        self.assertIn("state=advertising", self.ble("status"), "only its answer was lost")

    def test_a_failed_service_init_is_an_error_that_stays(self):
        self.ble("service-fail", "3")
        self.fails(ENABLE)
        sent = self.wire()
        self.assertTrue(sent.startswith("init,"), sent)
        self.assertIn("service-init 3", sent)
        self.assertNotIn("enable", sent, "no Enable after a failed Init")
        self.assertEqual(self.ble("status").split()[-1], "ready=11101")
        # Every later call that needs the initialisation says so and sends nothing.
        for route in (ENABLE, DISABLE):
            with self.subTest(route=route[1]):
                mark = self.board.mark()
                self.fails(route)
                self.board.wait_for(r"\[BLE\] No init, error occured", start=mark)
        self.assertEqual(self.wire(), sent, "nothing more is sent")

    def test_forget_while_the_coprocessor_reports_reset_sends_nothing(self):
        self.fails(FORGET)
        self.assertEqual(self.wire(), "status")
        self.succeeds(ENABLE)
        self.ble("pair")
        self.succeeds(FORGET)
        self.assertTrue(self.wire().endswith("enable,status,forget"), self.wire())
        self.assertIn("pairing=not-paired", self.ble("status"))

    def test_a_withheld_answer_gives_false_and_the_next_call_works(self):
        self.succeeds(ENABLE)
        self.ble("withhold", "status")
        mark = self.board.mark()
        self.fails(STATUS)
        self.board.wait_for(r"\[BLE\] Command 4: no answer within", start=mark)
        self.assertIn(b'"enabled"', self.succeeds(STATUS), "the lock was given back")
        self.succeeds(DISABLE)
        # The lost answer could still have come: the device name marks the
        # place in the order of answers before the second query.
        self.assertTrue(self.wire().endswith("enable,status,name,status,disable"), self.wire())

    def test_a_held_answer_gives_false_before_it_comes_and_is_dropped_then(self):
        self.succeeds(ENABLE)
        self.ble("hold", "status")
        mark = self.board.mark()
        self.fails(STATUS)
        self.board.wait_for(r"\[BLE\] Command 4: no answer within", start=mark)
        # The call came back while its answer was still held (with whatever
        # else the channel carried since, the battery's values say).
        self.assertGreaterEqual(int(self.ble("release")), 1)
        self.board.wait_for(r"\[BLE\] Response 4 without its request dropped", start=mark)
        self.ble("pair")
        self.assertIn(b'"paired"', self.succeeds(STATUS))

    def test_a_first_start_whose_service_init_is_withheld_fails_and_the_next_works(self):
        self.ble("withhold", "service-init", "2")
        mark = self.board.mark()
        self.fails(ENABLE)
        self.board.wait_for(r"\[BLE\] Command 1: no answer within 10000 ms", start=mark)
        self.assertNotIn("enable", self.wire())
        self.succeeds(ENABLE)
        self.assertTrue(self.wire().endswith("," + FIRST_START), self.wire())
        self.assertIn("state=advertising", self.ble("status"))

    def key(self, name, keys):
        """A press and release, waited for until the input service has
        published the release (a key sent earlier could overtake it)."""
        self.board.click(name)
        keys.wait_for(b"key: InputKey%s type: InputTypeRelease" % name.capitalize().encode())

    def test_a_name_change_during_a_command_is_sent_after_it(self):
        self.pass_first_start()
        self.board.wait_for(r"\[Loader\] Starting Vorn")
        self.board.wait_cli()
        keys = self.session()
        keys.send(b"input dump\r")
        keys.wait_for(b"Press CTRL+C to stop")
        self.succeeds(ENABLE)
        # "Forget pairing" in the BLE settings asks for the status first and
        # keeps the web server free for the name change meanwhile.
        start = self.board.mark()
        self.assertEqual(self.board.command("cop switch settings"), "ok")
        self.board.wait_for(r"\[SettingsMenu\] Taking input", start)
        self.key("ok", keys)
        self.board.wait_for(r"\[SettingsMenu\] Row 0 selected", start)
        start = self.board.mark()
        self.key("ok", keys)
        self.board.wait_for(r"\[BleSettings\] Taking input", start)
        for _ in range(2):
            self.assertEqual(self.board.command("cop encoder 1"), "ok")
            keys.wait_for(b"key: InputKeyUp type: InputTypeRelease")
        self.ble("withhold", "status")
        mark = self.board.mark()
        self.key("ok", keys)
        deadline = bh.deadline(60)
        while not self.wire().endswith("enable,status") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(self.wire().endswith("enable,status"), self.wire())
        status, body = self.call(("POST", "/api/name"), b'{"name":"Desk"}')
        self.assertEqual(status, 200, body)
        # The change waits for the command's lock, then goes out.
        self.board.wait_for(r"\[BLE_U5\] Invoke retry", start=mark)
        self.board.wait_for(r"\[BLE\] Command 4: no answer within", start=mark)
        deadline = bh.deadline(60)
        while "name=Desk" not in self.ble("status") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("name=Desk", self.ble("status"))
        self.assertTrue(self.wire().endswith("enable,status,name"), self.wire())
        self.assertNotIn("forget", self.wire(), "the forget ends with its status query")


if __name__ == "__main__":
    unittest.main()
