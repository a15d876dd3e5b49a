#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_endpoint into corpus/endpoint/.

Each seed is a settings byte and a list of steps in the layout that
fuzz_endpoint.cpp describes: client streams on connections 0-3, closes, clock
steps and time-outs.
"""
import pathlib
import struct
import sys

# The integration harness's packet builders.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "integration"))
from harness import packet, utf8 as text, varint  # noqa: E402


def props(v5, raw=b""):
    return varint(len(raw)) + raw if v5 else b""


def connect(client_id, v5=False, clean=True, keepalive=60, will=None, level=None,
            raw_props=b""):
    name, lvl = ("MQTT", 5) if v5 else ("MQTT", 4)
    if level == 3:
        name, lvl = "MQIsdp", 3
    flags = 0x02 if clean else 0
    payload = text(client_id)
    if will:
        topic, message, qos = will
        flags |= 0x04 | (qos << 3)
        payload += props(v5) + text(topic) + struct.pack(">H", len(message)) + message
    body = (text(name) + bytes([lvl, flags]) + struct.pack(">H", keepalive) + props(v5, raw_props)
            + payload)
    return packet(0x10, body)


def subscribe(pid, filters, v5=False):
    body = struct.pack(">H", pid) + props(v5)
    for f, qos in filters:
        body += text(f) + bytes([qos])
    return packet(0x82, body)


def unsubscribe(pid, filters, v5=False):
    body = struct.pack(">H", pid) + props(v5)
    for f in filters:
        body += text(f)
    return packet(0xA2, body)


def publish(topic, payload, qos=0, pid=0, retain=False, v5=False, raw_props=b""):
    body = text(topic)
    if qos:
        body += struct.pack(">H", pid)
    body += props(v5, raw_props) + payload
    return packet(0x30 | (qos << 1) | int(retain), body)


def ack(kind, pid):
    first = {"puback": 0x40, "pubrec": 0x50, "pubrel": 0x62, "pubcomp": 0x70}[kind]
    return packet(first, struct.pack(">H", pid))


PING = b"\xc0\x00"
DISCONNECT = b"\xe0\x00"


class Seed:
    def __init__(self, settings=0):
        self.out = bytearray([settings])

    def send(self, conn, data, chunk=255):
        for i in range(0, len(data), chunk):
            part = data[i:i + chunk]
            self.out += bytes([conn, len(part)]) + part
        return self

    def close(self, conn):
        self.out.append(0x10 | conn)
        return self

    def advance(self, seconds):
        self.out.append(0x14 | ((seconds - 1) << 5))
        return self

    def idle(self, conn):
        self.out.append(0x18 | conn)
        return self


def flow(v5):
    """A subscriber and a publisher: QoS 0, 1 and 2 each way, then a ping and goodbye."""
    s = Seed()
    s.send(0, connect("sub", v5) + subscribe(1, [("a/#", 2), ("a/b", 1)], v5))
    s.send(1, connect("pub", v5))
    s.send(1, publish("a/b", b"zero", v5=v5))
    s.send(1, publish("a/b", b"one", qos=1, pid=1, v5=v5))
    s.send(1, publish("a/b", b"two", qos=2, pid=2, v5=v5) + ack("pubrel", 2))
    # The node numbers its copies 1, 2 (QoS 0), 3, 4 (QoS 1), 5 (QoS 2) and 6.
    s.send(0, ack("puback", 3) + ack("puback", 4) + ack("pubrec", 5) + ack("pubcomp", 5))
    s.send(0, ack("puback", 6))
    s.send(0, unsubscribe(2, ["a/b"], v5) + PING + DISCONNECT, chunk=3)
    s.send(1, DISCONNECT)
    return s


def retained_and_shared():
    """Retained messages reach a later subscriber; a shared group gets one copy."""
    s = Seed()
    s.send(1, connect("pub", True))
    s.send(1, publish("r/x", b"kept", qos=1, pid=7, retain=True, v5=True,
                      raw_props=b"\x02\x00\x00\x00\x3c"))  # message expiry 60 s
    # Maximum Packet Size 24: the retained copy fits, a longer one would not.
    s.send(0, connect("late", True, raw_props=b"\x27\x00\x00\x00\x18")
           + subscribe(1, [("r/#", 1)], True))
    s.send(2, connect("g1") + subscribe(1, [("$share/g/t", 1)]))
    s.send(3, connect("g2") + subscribe(1, [("$share/g/t", 1)]))
    s.send(1, publish("t", b"once", qos=1, pid=8, v5=True))
    s.send(1, publish("r/y", b"too long for late", v5=True))
    s.send(1, publish("r/x", b"", retain=True, v5=True))  # clears the retained one
    return s


def takeover_and_resend():
    """A kept session taken over, a resend after the clock moves, a will, a time-out."""
    s = Seed()
    s.send(0, connect("k", clean=False) + subscribe(1, [("t", 1)]))
    s.send(1, connect("p", will=("w", b"bye", 1)))
    s.send(2, connect("k", clean=False))
    s.send(1, publish("t", b"m", qos=1, pid=1))
    s.advance(2)
    s.close(2)
    s.send(2, connect("k", clean=False))
    s.idle(1)
    s.send(3, connect("old", level=3) + PING)
    return s


def refusals():
    """A CONNECT of an unknown protocol level and a second CONNECT."""
    s = Seed()
    s.send(0, connect("x")[:8] + b"\x09" + connect("x")[9:])
    s.send(1, connect("y", True) + connect("y", True))
    return s


def main():
    out = pathlib.Path(__file__).parent / "corpus" / "endpoint"
    out.mkdir(parents=True, exist_ok=True)
    seeds = {
        "flow-3.1.1": flow(False),
        "flow-5": flow(True),
        "retained-shared": retained_and_shared(),
        "takeover-resend": takeover_and_resend(),
        "refusals": refusals(),
    }
    for name, seed in seeds.items():
        (out / name).write_bytes(bytes(seed.out))


if __name__ == "__main__":
    main()
