#!/usr/bin/python3
"""BLE on the whole simulated board: the HTTP routes call the service, the
co-processor program answers channel 5 and is told, by its control lines,
to fail a service's Init or to withhold an answer. What went over the wire
is the program's own log of the requests it received."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "web_server"))
from board_harness import BoardTestCase  # noqa: E402
from web_api import request  # noqa: E402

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

    def call(self, route):
        """Status and body of one route; the reply comes once the service
        call has returned."""
        method, target = route[:2]
        raw = request(self.port, method, target)
        head, _, body = raw.partition(b"\r\n\r\n")
        status = int(re.match(rb"HTTP/1\.1 (\d+)", head).group(1))
        return status, body

    def succeeds(self, route):
        status, body = self.call(route)
        self.assertEqual(status, 200, "%s %s: %r" % (route[0], route[1], body))
        return body

    def fails(self, route):
        status, body = self.call(route)
        self.assertEqual((status, route[3] in body), (route[2], True),
                         "%s %s: %d %r" % (route[0], route[1], status, body))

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
        self.assertTrue(self.wire().endswith("enable,status,status,disable"), self.wire())


if __name__ == "__main__":
    unittest.main()
