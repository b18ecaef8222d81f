"""Channel 8: the Matter switch, as a Matter controller and the co-processor's
Matter stack would present it to the firmware."""

CHANNEL_MATTER = 8

FRAME_SIZE = 284
QR_SIZE = 256
MANUAL_SIZE = 27

SWITCH_STATE, STARTUP_MODE, RESET, COMMISSION, PAIRING_CODES, COMMISSION_STATUS, FABRIC_COUNT = range(7)
TYPE_NAMES = ("switch", "startup", "reset", "commission", "codes", "status", "fabrics")
STARTUP_NAMES = ("off", "on", "toggle", "last")
STATUS_NAMES = {"started": 0, "complete": 1, "failed": 2}

# After a sync, a fabric count other than 0 (the firmware's own start value)
# follows once the firmware's services had time to listen on the channel, and
# again at doubling spans, as a slow firmware (a sanitizer build) may start
# its Matter service later than the first report.
FABRIC_REPORT_DELAYS_S = (1.5, 3.0, 6.0, 12.0, 24.0)

CONTROL = """\
matter [status]                 switch, start-up mode, fabrics, commission delay, frames received
matter switch on|off|toggle     a controller changes the switch (sent to the firmware)
matter commission-delay <ms>|none   how the next Commission requests are answered
matter codes                    send the pairing codes now (unasked)
matter commissioning started|complete|failed   commissioning progress
matter fabrics <n>              the commissioned fabric count (kept, sent now and, unless 0, a few times after each sync)
matter log [n]                  the last frames received, type names"""


def frame(kind, body=b""):
    """A 284-byte frame: type, member, zeros."""
    data = bytes([kind]) + body
    return data + bytes(FRAME_SIZE - len(data))


def codes_frame(qr, manual):
    qr = qr.encode()[: QR_SIZE - 1]
    manual = manual.encode()[: MANUAL_SIZE - 1]
    return frame(PAIRING_CODES, qr + bytes(QR_SIZE - len(qr)) + manual + bytes(MANUAL_SIZE - len(manual)))


class Matter:
    """The co-processor's Matter side of channel 8."""

    def __init__(self, link):
        self.link = link
        self.switch = False
        self.startup_mode = 0
        self.fabrics = 0
        self.commission_delay_ms = 300  # None: never answered
        self.qr_code = "MT:Y.K9042C00KA0648G00"
        self.manual_code = "34970112332"
        self.history = []  # type numbers received, the last 64
        self.report_timer = None

    def send(self, payload):
        self.link.queue_frame(CHANNEL_MATTER, payload)

    def send_fabrics(self):
        self.send(frame(FABRIC_COUNT, bytes([self.fabrics])))

    def stop_reports(self):
        self.link.loop.cancel(self.report_timer)
        self.report_timer = None

    def schedule_report(self, step):
        self.report_timer = self.link.loop.later(FABRIC_REPORT_DELAYS_S[step], lambda: self.report(step))

    def report(self, step):
        self.report_timer = None
        if self.fabrics == 0:
            return
        self.send_fabrics()
        if step + 1 < len(FABRIC_REPORT_DELAYS_S):
            self.schedule_report(step + 1)

    def on_restart(self):
        """The stack starts again: the switch as its start-up mode says; the
        fabrics are kept in flash."""
        self.stop_reports()
        if self.startup_mode in (0, 1):
            self.switch = self.startup_mode == 1
        elif self.startup_mode == 2:
            self.switch = not self.switch

    def on_sync(self):
        self.stop_reports()
        if self.fabrics != 0:
            self.schedule_report(0)

    def on_message(self, payload):
        if len(payload) != FRAME_SIZE or payload[0] > COMMISSION:
            self.link.count("matter_bad")
            self.link.log("matter: %d bytes of type %d refused" % (len(payload), payload[0] if payload else -1))
            return
        kind = payload[0]
        if kind in (SWITCH_STATE, STARTUP_MODE) and (payload[1] > (1 if kind == SWITCH_STATE else 3) or any(payload[2:])):
            self.link.count("matter_bad")
            return
        if kind in (RESET, COMMISSION) and any(payload[1:]):
            self.link.count("matter_bad")
            return
        self.history.append(kind)
        del self.history[:-64]
        self.link.count("matter_" + TYPE_NAMES[kind])
        if kind == SWITCH_STATE:
            self.switch = payload[1] == 1
            self.link.log("matter: switch %s" % ("on" if self.switch else "off"))
        elif kind == STARTUP_MODE:
            self.startup_mode = payload[1]
            self.link.log("matter: start-up mode %s" % STARTUP_NAMES[self.startup_mode])
        elif kind == RESET:
            self.fabrics = 0
            self.stop_reports()
            self.switch = False
            self.link.log("matter: factory reset")
        elif kind == COMMISSION:
            self.link.log("matter: commission, answer %s" % self.commission_delay_ms)
            if self.commission_delay_ms is not None:
                codes = codes_frame(self.qr_code, self.manual_code)
                self.link.loop.later(self.commission_delay_ms / 1000.0, lambda: self.send(codes))

    def describe(self):
        delay = "none" if self.commission_delay_ms is None else str(self.commission_delay_ms)
        return "switch=%s startup=%s fabrics=%d commission=%s frames=%d" % (
            "on" if self.switch else "off", STARTUP_NAMES[self.startup_mode], self.fabrics, delay, len(self.history))

    def control(self, args):
        """One `matter ...` control line; returns the reply text or None."""
        action = args[0] if args else "status"
        if action == "status":
            return self.describe()
        if action == "switch":
            state = args[1].lower()
            if state == "toggle":
                self.switch = not self.switch
            elif state in ("on", "off"):
                self.switch = state == "on"
            else:
                raise ValueError("on, off or toggle")
            self.send(frame(SWITCH_STATE, bytes([1 if self.switch else 0])))
        elif action == "commission-delay":
            self.commission_delay_ms = None if args[1] == "none" else int(args[1])
        elif action == "codes":
            self.send(codes_frame(self.qr_code, self.manual_code))
        elif action == "commissioning":
            self.send(frame(COMMISSION_STATUS, bytes([STATUS_NAMES[args[1]]])))
        elif action == "fabrics":
            value = int(args[1])
            if not 0 <= value <= 255:
                raise ValueError("fabrics 0..255")
            self.fabrics = value
            self.send_fabrics()
        elif action == "log":
            n = int(args[1]) if len(args) > 1 else 8
            return " ".join(TYPE_NAMES[kind] for kind in (self.history[-n:] if n > 0 else []))
        else:
            raise ValueError("status, switch, commission-delay, codes, commissioning, fabrics or log")
        return None
