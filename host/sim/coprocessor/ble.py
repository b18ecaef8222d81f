"""Channel 5: BLE as the co-processor's stack presents it to the firmware,
with the peer (a phone) driven by control lines."""

import struct

CHANNEL_BLE = 5

HEADER = struct.Struct("<BBBBHBBI")
SYSTEM, SERVICE = 1, 2
REQUEST, RESPONSE = 1, 2
INIT, ENABLE, DISABLE, GET_STATUS, SET_STATUS, FORGET, SET_NAME = range(1, 8)
COMMAND_NAMES = {INIT: "init", ENABLE: "enable", DISABLE: "disable", GET_STATUS: "status",
                 SET_STATUS: "set-status", FORGET: "forget", SET_NAME: "name"}
SERVICE_INIT, SERVICE_UPDATE = 1, 3
SERVICE_COUNT = 5
NORDIC_UART, UART_RX, UART_TX = 2, 0, 1
UART_PIECE = 237
DEFAULT_CENTRAL = "5C:F3:70:A1:02:9E"

RESET, INITIALIZATION, READY, ADVERTISING, CONNECTED, ERROR = range(6)
STATE_NAMES = ("reset", "initialization", "ready", "advertising", "connected", "error")
PAIRING_NAMES = ("unknown", "not-paired", "paired")

CONTROL = """\
ble [status]                    state, pairing, name, services ready
ble connect [address] | disconnect   a central connects or leaves (status sent; a bonded
                                central is then reported paired in a second status)
ble pair | unpair               the connected central pairs and is bonded, or its bond is
                                dropped (status sent); pair while advertising connects
                                5C:F3:70:A1:02:9E first
ble answer-false <command>      the next answer to init|enable|disable|status|forget|name is false
ble withhold <command>          the next answer to that command is not sent
ble withhold service-init <0..4>    the next Init of that GATT service is not answered
ble hold <command>|service-init <0..4>  the next answer to it waits, and every channel-5
                                frame after it, until release (a stack that stalls)
ble release                     sends the frames held back, in order; replies their count
ble service-fail <0..4>         the next Init of that GATT service is answered false
ble write <service> <index> <hex>   the peer writes a characteristic
ble value <service> <index>     a characteristic as the firmware last sent it, hex
ble log [n]                     the last requests received, names
ble send <hex>                  the phone writes bytes to Nordic UART Rx, 237 a write
ble received [clear]            Nordic UART Tx notifications so far: count, sizes, hex (clear: then forget them)
ble tx-done on|off [service]    whether that service's notifications are confirmed (default on; service 2)"""


def frame(source, kind, command, result, data=b"", service=0):
    return HEADER.pack(source, kind, command, 0, service, 1 if result else 0, 0, len(data)) + data


def status_bytes(state, pairing, address):
    text = address.encode()[:17]
    return bytes([state, pairing]) + text + bytes(18 - len(text))


class Ble:
    """The co-processor's side of channel 5."""

    def __init__(self, link):
        self.link = link
        self.state = RESET
        self.pairing = 1  # of the connection now: a link encrypted with a bond
        self.address = ""
        self.bonds = set()  # addresses of the centrals paired before
        self.name = None
        self.ready = [False] * SERVICE_COUNT
        self.values = {}  # (service, index): bytes
        self.answer_false = set()
        self.withhold = set()  # commands, or ("service-init", index)
        self.hold = set()  # the same keys
        self.held = None  # frames waiting for release while the stack stalls
        self.service_fail = set()
        self.history = []
        self.received = []  # Nordic UART Tx values, as notified
        self.unconfirmed = set()  # services whose Update requests get no answer

    def on_restart(self):
        """The stack starts again: nothing set up, no connection; the bonds
        are kept in flash."""
        self.state = RESET
        self.pairing = 1
        self.address = ""
        self.name = None
        self.ready = [False] * SERVICE_COUNT
        self.held = None

    def send(self, payload):
        if self.held is not None:
            self.held.append(payload)
            return
        self.link.queue_frame(CHANNEL_BLE, payload)

    def release(self):
        frames, self.held = self.held or [], None
        for payload in frames:
            self.send(payload)
        return len(frames)

    def withheld(self, key, name):
        """True when the answer to `key` is not to be sent; starts a stall
        when it is to be held."""
        if key in self.withhold:
            self.withhold.discard(key)
            self.link.log("ble: answer to %s withheld" % name)
            return True
        if key in self.hold:
            self.hold.discard(key)
            self.link.log("ble: answer to %s held" % name)
            if self.held is None:
                self.held = []
        return False

    def note(self, name):
        self.history.append(name)
        del self.history[:-64]
        self.link.count("ble_" + name.split(" ")[0])

    def answer(self, command, result, data=b""):
        if self.withheld(command, COMMAND_NAMES[command]):
            return
        if command in self.answer_false:
            self.answer_false.discard(command)
            result = False
        self.send(frame(SYSTEM, RESPONSE, command, result, data))

    def status(self):
        return status_bytes(self.state, self.pairing, self.address)

    def report(self):
        self.send(frame(SYSTEM, REQUEST, SET_STATUS, True, self.status()))

    def on_message(self, payload):
        if len(payload) < HEADER.size or len(payload) >= 500:
            self.link.count("ble_bad")
            return
        source, kind, command, _, service, _, _, size = HEADER.unpack_from(payload)
        data = payload[HEADER.size:]
        if size != len(data) or kind not in (REQUEST, RESPONSE):
            self.link.count("ble_bad")
            return
        if source == SYSTEM and kind == REQUEST and command in COMMAND_NAMES and command != SET_STATUS:
            self.on_system(command, data)
        elif source == SERVICE and service < SERVICE_COUNT:
            self.on_service(kind, command, service, data)
        else:
            self.link.count("ble_bad")

    def on_system(self, command, data):
        self.note(COMMAND_NAMES[command])
        if command == INIT:
            if self.state == RESET:
                self.state = READY
            self.answer(INIT, True)
        elif command == ENABLE:
            ok = self.state != RESET and all(self.ready)
            if ok and self.state == READY:
                self.state = ADVERTISING
            self.answer(ENABLE, ok)
        elif command == DISABLE:
            if self.state in (ADVERTISING, CONNECTED):
                self.state = READY
                self.address = ""
                self.pairing = 1
            self.answer(DISABLE, self.state != RESET)
        elif command == GET_STATUS:
            self.answer(GET_STATUS, True, self.status())
        elif command == FORGET:
            self.pairing = 1
            self.bonds.clear()
            self.answer(FORGET, True)
        elif command == SET_NAME:
            ok = len(data) > 1 and data[-1] == 0
            if ok:
                self.name = data[:-1].decode("utf-8", "replace")
                self.link.log("ble: name %s" % self.name)
            self.answer(SET_NAME, ok)

    def on_service(self, kind, command, service, data):
        if kind == REQUEST and command == SERVICE_INIT:
            self.note("service-init %d" % service)
            self.store(service, data)
            ok = service not in self.service_fail
            self.service_fail.discard(service)
            self.ready[service] = ok
            if not self.withheld(("service-init", service), "service-init %d" % service):
                self.send(frame(SERVICE, RESPONSE, SERVICE_INIT, ok, service=service))
        elif kind == REQUEST and command == SERVICE_UPDATE:
            self.note("service-update %d" % service)
            first = self.store(service, data)
            if service == NORDIC_UART:
                self.notify(data)
            if service in self.unconfirmed:
                self.link.log("ble: notification not confirmed")
                return
            count = data[0] if data else 0
            self.send(frame(SERVICE, RESPONSE, SERVICE_UPDATE, True, bytes([count, first or 0]), service=service))
        elif kind == RESPONSE and command == SERVICE_UPDATE:
            self.note("service-written %d" % service)
        else:
            self.link.count("ble_bad")

    def store(self, service, pack):
        """Keeps the values of a pack; returns the first index (None: empty)."""
        if not pack:
            return None
        at, first = 1, None
        for _ in range(pack[0]):
            if at + 2 > len(pack):
                break
            index, size = pack[at], pack[at + 1]
            self.values[(service, index)] = bytes(pack[at + 2 : at + 2 + size])
            first = index if first is None else first
            at += 2 + size
        return first

    def notify(self, pack):
        """Keeps the Tx values of a Nordic UART pack as the phone got them."""
        at = 1
        for _ in range(pack[0] if pack else 0):
            if at + 2 > len(pack):
                break
            index, size = pack[at], pack[at + 1]
            if index == UART_TX:
                self.received.append(bytes(pack[at + 2 : at + 2 + size]))
            at += 2 + size

    def write(self, service, index, value):
        pack = bytes([1, index, len(value)]) + value
        self.send(frame(SERVICE, REQUEST, SERVICE_UPDATE, True, pack, service=service))

    def connect(self, address):
        """A central connects: a new link, not encrypted yet, then encrypted
        with its bond when it has one."""
        if self.state not in (ADVERTISING, CONNECTED):
            raise ValueError("not advertising")
        self.state = CONNECTED
        self.address = address
        self.pairing = 1
        self.report()
        if address in self.bonds:
            self.pairing = 2
            self.report()

    def describe(self):
        return "state=%s pairing=%s address=%s name=%s ready=%s" % (
            STATE_NAMES[self.state], PAIRING_NAMES[self.pairing], self.address or "-",
            self.name if self.name is not None else "-", "".join("1" if r else "0" for r in self.ready))

    def control(self, args):
        """One `ble ...` control line; returns the reply text or None."""
        action = args[0] if args else "status"
        commands = {name: number for number, name in COMMAND_NAMES.items()}
        if action == "status":
            return self.describe()
        if action == "connect":
            self.connect(args[1] if len(args) > 1 else DEFAULT_CENTRAL)
        elif action == "disconnect":
            if self.state == CONNECTED:
                self.state = ADVERTISING
            self.address = ""
            self.pairing = 1
            self.report()
        elif action == "pair":
            if self.state == ADVERTISING:
                self.connect(DEFAULT_CENTRAL)
            if self.state != CONNECTED:
                raise ValueError("no central connected")
            self.bonds.add(self.address)
            self.pairing = 2
            self.report()
        elif action == "unpair":
            self.bonds.discard(self.address)
            self.pairing = 1
            self.report()
        elif action == "answer-false":
            self.answer_false.add(commands[args[1]])
        elif action in ("withhold", "hold"):
            if args[1] == "service-init":
                index = int(args[2])
                if not 0 <= index < SERVICE_COUNT:
                    raise ValueError("service 0..4")
                key = ("service-init", index)
            else:
                key = commands[args[1]]
            (self.withhold if action == "withhold" else self.hold).add(key)
        elif action == "release":
            return str(self.release())
        elif action == "service-fail":
            index = int(args[1])
            if not 0 <= index < SERVICE_COUNT:
                raise ValueError("service 0..4")
            self.service_fail.add(index)
        elif action == "write":
            self.write(int(args[1]), int(args[2]), bytes.fromhex(args[3]))
        elif action == "send":
            data = bytes.fromhex(args[1])
            for at in range(0, len(data), UART_PIECE):
                self.write(NORDIC_UART, UART_RX, data[at : at + UART_PIECE])
        elif action == "received":
            text = "count=%d sizes=%s hex=%s" % (
                len(self.received), ",".join(str(len(v)) for v in self.received) or "-",
                b"".join(self.received).hex() or "-")
            if len(args) > 1 and args[1] == "clear":
                self.received = []
            return text
        elif action == "tx-done":
            service = int(args[2]) if len(args) > 2 else NORDIC_UART
            if args[1] == "on":
                self.unconfirmed.discard(service)
            else:
                self.unconfirmed.add(service)
        elif action == "value":
            return self.values.get((int(args[1]), int(args[2])), b"").hex()
        elif action == "log":
            n = int(args[1]) if len(args) > 1 else 16
            return ",".join(self.history[-n:] if n > 0 else [])
        else:
            raise ValueError("status, connect, disconnect, pair, unpair, answer-false, withhold, "
                             "hold, release, service-fail, write, send, received, tx-done, value or log")
        return None
