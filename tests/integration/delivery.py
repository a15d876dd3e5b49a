"""What the delivery tests share: raw clients with kept sessions on both versions,
publishing with the flows completed, and the node's drop report lines."""

import collections
import re
import socket
import struct
import time

import harness
from harness import (packet, read_varint, utf8, varint, RawClient, PUBLISH, PUBACK, PUBREC,
                     PUBREL, PUBCOMP, DISCONNECT, AVAILABLE)

VERSIONS = (4, 5)
EXPIRY_60 = bytes([0x11]) + struct.pack("!I", 60)  # Session Expiry Interval 60 s
MESSAGE_EXPIRY = 0x02
WILDCARD_AVAILABLE, SUBSCRIPTION_IDS_AVAILABLE, SHARED_AVAILABLE = AVAILABLE

_DROP_LINE = re.compile(r"\[SEVERE\] write error dropped  (\S+)  (\S+)  qos(\d) (\d+) copies")


def packet_id(p):
    return struct.unpack("!H", p.body[:2])[0]


def publish5(client, topic, payload, qos, pid, props=b""):
    """An MQTT 5 PUBLISH with the given properties."""
    body = utf8(topic) + (struct.pack("!H", pid) if qos else b"") + varint(len(props)) + props
    client.send(packet(0x30 | (qos << 1), body + payload))


def message_expiry(p):
    """The Message Expiry Interval of an MQTT 5 PUBLISH, or None."""
    n = struct.unpack("!H", p.body[:2])[0]
    i = 2 + n + (2 if p.qos else 0)
    length, i = read_varint(p.body, i)
    end = i + length
    while i < end:
        if p.body[i] == MESSAGE_EXPIRY:
            return struct.unpack("!I", p.body[i + 1:i + 5])[0]
        raise AssertionError("unexpected PUBLISH property 0x%02x" % p.body[i])
    return None


def drops(log, client_id):
    """{qos: copies} summed over the drop report lines of one client, and the lines."""
    counts, lines = collections.Counter(), []
    for line in log.splitlines():
        m = _DROP_LINE.search(line)
        if m and m.group(1) == client_id:
            counts[int(m.group(3))] += int(m.group(4))
            lines.append(line)
    return counts, lines


def wait_listening(port, broker, timeout=30):
    """For brokers that log errors only: waits until the port takes connections."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if broker.proc.poll() is not None:
            raise AssertionError("broker exited: " + broker.log())
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("broker did not listen: " + broker.log())


class DeliveryBase(harness.BrokerTestCase):
    def setUp(self):
        super().setUp()
        self.closes = collections.Counter()

    def raw(self, version):
        c = RawClient(self.port, version=version)
        self.clients.append(c)
        return c

    def kept(self, client_id, version, present=None):
        """A connection that keeps its session after it closes (MQTT 5: Session Expiry
        Interval 60 s); present checks the CONNACK's Session Present."""
        c = self.raw(version)
        ack = c.connect(client_id, clean=False, props=EXPIRY_60 if version == 5 else b"")
        if present is not None:
            self.assertEqual(ack.body[0] & 1, present, "Session Present of %s" % client_id)
        return c

    def publisher(self):
        """An MQTT 3.1.1 connection "pub" to publish from."""
        pub = self.raw(4)
        pub.connect("pub")
        return pub

    def kept_subscriber(self, client_id, version, topic, qos):
        """A kept() connection subscribed to topic at qos."""
        c = self.kept(client_id, version)
        c.subscribe(1, (topic, qos))
        return c

    def drop(self, client, client_id):
        """Closes the socket and waits until the node has handled the close."""
        client.close()
        self.closes[client_id] += 1
        self.broker.wait_log("close  %s /127.0.0.1  " % client_id, count=self.closes[client_id])

    def publish_acked(self, pub, topic, payloads, qos, first_pid=1):
        """Publishes the payloads and completes their flows: QoS 1 in a row, QoS 2 one
        after the other (the node holds as many as the window)."""
        pids = range(first_pid, first_pid + len(payloads))
        if qos == 1:
            for pid, payload in zip(pids, payloads):
                pub.publish(topic, payload, qos=1, pid=pid)
            self.assertEqual([packet_id(pub.expect(PUBACK)) for _ in pids], list(pids))
            return
        for pid, payload in zip(pids, payloads):
            pub.publish(topic, payload, qos=qos, pid=pid)
            if qos == 2:
                self.assertEqual(packet_id(pub.expect(PUBREC)), pid)
                pub.ack(PUBREL, pid)
                self.assertEqual(packet_id(pub.expect(PUBCOMP)), pid)

    def expect_publishes(self, client, count):
        """The next count packets, each a PUBLISH."""
        return [client.expect(PUBLISH) for _ in range(count)]

    def expect_disconnect(self, client, reason):
        """MQTT 5: DISCONNECT with the reason, then the close; MQTT 3.x: the close."""
        if client.version == 5:
            d = client.expect(DISCONNECT)
            self.assertEqual(d.body[0], reason)
        client.expect_closed()

    def drop_counts(self, client_id, expected, timeout=15):
        """Waits until the drop lines of the client add up to expected ({qos: copies})
        and returns the lines."""
        deadline = time.time() + timeout
        while True:
            counts, lines = drops(self.broker.log(), client_id)
            if dict(counts) == expected or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(dict(counts), expected, "\n".join(lines))
        return lines
