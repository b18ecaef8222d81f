"""The co-processor's ROM serial bootloader on USART2: entered by a reset
with boot-select low. It prints its menu, changes its line rate on request
(and answers the new leader 0x55 so the other side's auto-baud locks),
takes an image type and slot, receives the image with Kermit, and prints
its verdict. A radio-stack image (type "B", slot "0") sets the version the
shell's device_info reports, read from the image's RPS header."""

import struct

from .kermit import MAX_LONG, MAX_NORMAL, KermitReceiver

BOOT_RATE = 115200
RATES = {"0": 9600, "1": 38400, "2": 230400, "3": 460800, "4": 921600, "5": 115200}
RPS_HEADER_SIZE = 48
VERSION_TEXT = "BootLoader Version 1.0.3"
# The verdict follows the last acknowledgement after a pause of its own.
INSTALL_DELAY_S = 0.3
GARBLE_TOLERANCE = 0.03


def rates_match(a, b):
    if not a or not b:
        return True
    return abs(a - b) <= min(a, b) * GARBLE_TOLERANCE


def garble(byte):
    value = (byte | 0x80) ^ 0x3C
    return value if value != byte else byte ^ 0x01


def rps_version(image):
    """The radio-stack version text of an RPS header, or None when short."""
    if len(image) < RPS_HEADER_SIZE:
        return None
    build, security, minor, major = image[12:16]
    patch, customer_id, rom_id, chip_id = image[44:48]
    return "%x%x.%u.%u.%u.%u.%u.%u" % (chip_id, rom_id, major, minor, security, patch, customer_id, build)


class Bootloader:
    def __init__(self, link, port, shell=None):
        self.link = link
        self.port = port
        self.shell = shell
        self.active = False
        self.rate = BOOT_RATE
        self.announced = None
        self.peer_rate = 0
        self.state = "off"
        self.kind = None
        self.receiver = None
        self.pieces = 1  # the rate-change confirmation in this many writes, one per leader
        self.confirmation = []  # its pieces still to go
        self.verdict = None  # None: by the image; "fail": Upgradation Failed; "silent": none
        # The verdict in the same write as the last acknowledgement, not after a pause.
        self.verdict_with_ack = False
        self.limits = (MAX_NORMAL, MAX_LONG)  # what the receiver announces
        self.kermit_fault = None  # kermit.FAULTS, on every upload until cleared
        self.installed = []  # (kind, slot, size, name) of every image received
        self.log = link.log

    # Line ---------------------------------------------------------------------

    def write(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        if self.announced != self.rate:
            self.announced = self.rate
            self.link.put(b"R", self.port, struct.pack("<I", self.rate))
        self.link.put(b"D", self.port, data)

    def on_rate(self, rate):
        self.peer_rate = rate

    def on_bytes(self, data):
        if not self.active:
            return
        if not rates_match(self.peer_rate, self.rate):
            data = bytes(garble(b) for b in data)
        if self.state == "kermit":
            self.on_kermit(data)
            return
        for byte in data:
            self.on_byte(byte)
            if self.state == "kermit":
                break

    # Life cycle ---------------------------------------------------------------

    def enter(self):
        self.active = True
        self.rate = BOOT_RATE
        self.announced = None
        self.state = "leader"
        self.kind = None
        self.receiver = None
        self.log("bootloader: waiting for the leader")
        self.write("\r\nEnter 'U' to start\r\n")

    def leave(self):
        if self.active:
            self.log("bootloader: left in state %s" % self.state)
        self.active = False
        self.state = "off"

    # Menu ---------------------------------------------------------------------

    def menu(self):
        self.write(
            VERSION_TEXT
            + "\r\n"
            + "B Burn NWP Firmware\r\n"
            + "4 Burn M4 Firmware\r\n"
            + "b Change UART Baud Rate\r\n"
        )

    def on_byte(self, byte):
        c = chr(byte)
        if self.state == "leader":
            if byte == 0x55:
                self.state = "menu"
                self.menu()
        elif self.state == "menu":
            if c == "b":
                self.state = "rate"
                self.write("\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n")
            elif c == "B":
                self.kind = "B"
                self.state = "slot"
                self.write("\r\nEnter Wireless Image No(0-f)")
            elif c == "4":
                self.kind = "4"
                self.state = "slot"
                self.write("\r\nEnter M4 Image No(1-f)")
        elif self.state == "rate":
            if c in RATES:
                self.rate = RATES[c]
                self.state = "new_leader"
                self.log("bootloader: line rate %d" % self.rate)
        elif self.state == "new_leader":
            if byte == 0x55:
                # The leader at the new rate: echo it for the other side's
                # auto-baud, then confirm.
                self.write(b"\x55")
                self.confirm_rate()
        elif self.state == "confirming":
            if byte == 0x55:
                self.next_piece()
        elif self.state == "confirmed":
            if byte == 0x55:
                # Each leader after the confirmation asks for the prompt.
                self.write("\r\nEnter Next Command")
            elif c in ("B", "4"):
                self.state = "menu"
                self.on_byte(byte)
        elif self.state == "slot":
            if (self.kind == "B" and c == "0") or (self.kind == "4" and c in "123456789abcdef"):
                self.slot = c
                self.state = "kermit"
                self.receiver = KermitReceiver(max_normal=self.limits[0], max_long=self.limits[1],
                                               fault=self.kermit_fault)
                self.write("\r\nSend NWP firmware(*.rps) " if self.kind == "B" else "\r\nSend MCU firmware(*.rps)")

    def confirm_rate(self):
        text = "Baud Rate was updated successfully!\r\n"
        if self.pieces <= 1:
            self.write(text)
            self.state = "confirmed"
            return
        # Each further piece waits for the next leader, so however late the
        # other side reads, no two pieces need come in one receipt there. The
        # last piece ends the sentence: the text is whole only with it.
        body = text.rstrip("\r\n")
        count = min(self.pieces, len(body))
        size = len(body) // count
        self.confirmation = [body[i * size : (i + 1) * size] for i in range(count - 1)]
        self.confirmation.append(body[(count - 1) * size :] + text[len(body) :])
        self.state = "confirming"
        self.next_piece()

    def next_piece(self):
        self.write(self.confirmation.pop(0))
        if not self.confirmation:
            self.state = "confirmed"

    # Upload -------------------------------------------------------------------

    def on_kermit(self, data):
        answer = self.receiver.feed(data)
        if self.receiver.state == "done" and self.verdict_with_ack:
            self.state = "installing"
            self.install(bytes(self.receiver.data), answer)
            return
        if answer:
            self.write(answer)
        if self.receiver.state == "error":
            self.log("bootloader: kermit error: %s" % self.receiver.error)
            self.state = "failed"
            self.link.loop.later(INSTALL_DELAY_S, lambda: self.active and self.write("\r\nUpgradation Failed\r\n"))
        elif self.receiver.state == "done":
            self.state = "installing"
            image = bytes(self.receiver.data)
            self.link.loop.later(INSTALL_DELAY_S, lambda: self.install(image))

    def install(self, image, ack=b""):
        """The verdict on a received image, after `ack` in the same write."""
        if not self.active:
            return
        self.installed.append((self.kind, self.slot, len(image), self.receiver.name))
        if self.verdict == "silent":
            self.state = "silent"
            if ack:
                self.write(ack)
            return
        ok = self.verdict != "fail" and len(image) >= RPS_HEADER_SIZE
        if ok and self.kind == "B" and self.shell is not None:
            self.shell.nwp_version = rps_version(image)
            self.log("bootloader: radio stack %s installed" % self.shell.nwp_version)
        self.state = "verdict"
        self.write(ack + (b"\r\nUpgradation Successful\r\n" if ok else b"\r\nUpgradation Failed\r\n"))
