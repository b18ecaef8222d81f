"""Channel 7: the co-processor's TLS key slots. The firmware asks for the
certificate of a slot and for signatures made with the key of a slot; the
key itself never crosses the link.

Message, both ways, little-endian: type (i32), data size (u32, at most
800), key slot (u8), 3 reserved bytes, then the data. Types: SignRequest 0,
SignResponse 1, CertRequest 2, CertResponse 3, Error -1.

Slots are loaded from a folder (`load DIR`, or ORLUME_TLS_KEYS at start):
slot<N>.der or slot<N>.pem is the slot's certificate, slot<N>.key (PEM) its
private key. Signatures are ECDSA with SHA-256 over the data as given, DER
encoded, made with python3-cryptography."""

import os
import pathlib
import struct

CHANNEL_TLS_CRYPTO = 7
SIGN_REQUEST, SIGN_RESPONSE, CERT_REQUEST, CERT_RESPONSE, ERROR = 0, 1, 2, 3, -1
MAX_DATA = 800
HEAD = struct.Struct("<iIB3x")


def message(kind, slot, data=b""):
    return HEAD.pack(kind, len(data), slot) + data


class TlsKeys:
    def __init__(self, link):
        self.link = link
        self.certs = {}
        self.keys = {}
        self.silent = False
        self.fault = None  # a malformed answer: size, slot, type, oversize
        self.log = []  # (type, slot, data size) received
        self.last_signed = b""
        folder = os.environ.get("ORLUME_TLS_KEYS")
        if folder:
            self.load(folder)

    def load(self, folder):
        from cryptography.hazmat.primitives import serialization

        folder = pathlib.Path(folder)
        self.certs.clear()
        self.keys.clear()
        for slot in range(8):
            for suffix in ("der", "pem"):
                path = folder / ("slot%d.%s" % (slot, suffix))
                if path.exists():
                    self.certs[slot] = path.read_bytes()
            key = folder / ("slot%d.key" % slot)
            if key.exists():
                self.keys[slot] = serialization.load_pem_private_key(key.read_bytes(), None)

    def send(self, payload):
        self.link.queue_frame(CHANNEL_TLS_CRYPTO, payload)

    def answer(self, kind, slot, data=b""):
        if self.fault == "size":
            self.send(message(kind, slot, data)[:-1])
        elif self.fault == "slot":
            self.send(message(kind, (slot + 1) & 0xFF, data))
        elif self.fault == "type":
            self.send(message(CERT_RESPONSE if kind == SIGN_RESPONSE else SIGN_RESPONSE, slot, data))
        elif self.fault == "oversize":
            # Claims more than a message may hold.
            self.send(HEAD.pack(kind, MAX_DATA + 1, slot) + bytes(MAX_DATA + 1))
        else:
            self.send(message(kind, slot, data))

    def on_message(self, payload):
        if len(payload) < HEAD.size:
            self.link.count("tls_bad")
            return
        kind, size, slot = HEAD.unpack_from(payload)
        if size > MAX_DATA or len(payload) != HEAD.size + size:
            self.link.count("tls_bad")
            return
        self.log.append((kind, slot, size))
        del self.log[:-64]
        if self.silent:
            return
        data = payload[HEAD.size :]
        if kind == CERT_REQUEST and slot in self.certs and len(self.certs[slot]) <= MAX_DATA:
            self.answer(CERT_RESPONSE, slot, self.certs[slot])
        elif kind == SIGN_REQUEST and slot in self.keys:
            from cryptography.hazmat.primitives import hashes
            from cryptography.hazmat.primitives.asymmetric import ec

            self.last_signed = data
            self.answer(SIGN_RESPONSE, slot, self.keys[slot].sign(data, ec.ECDSA(hashes.SHA256())))
        else:
            self.send(message(ERROR, slot))

    def control(self, args):
        """`tls load DIR`, `tls silent on|off`, `tls fault none|size|slot|type|oversize`,
        `tls status`, `tls last`."""
        action = args[0] if args else "status"
        if action == "load":
            self.load(args[1])
            return "slots=%s keys=%s" % (sorted(self.certs), sorted(self.keys))
        if action == "silent":
            self.silent = args[1] == "on"
            return None
        if action == "fault":
            if args[1] not in ("none", "size", "slot", "type", "oversize"):
                raise ValueError("none, size, slot, type or oversize")
            self.fault = None if args[1] == "none" else args[1]
            return None
        if action == "status":
            return "slots=%s keys=%s requests=%s" % (
                sorted(self.certs), sorted(self.keys), ",".join("%d/%d/%d" % r for r in self.log) or "-")
        if action == "last":
            return self.last_signed.hex() or "-"
        raise ValueError("unknown action")
