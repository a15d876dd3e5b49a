"""Conformance of the real binary to the MQTT rules on what a client may send:
topic filter and name checks, the topic depth bound, Topic Alias refused, and
the reason an MQTT 5 connection is told before it is closed. Raw bytes over
loopback, one table per packet type."""

import struct
import unittest

import harness
from harness import (Broker, RawClient, free_port, listener, packet, utf8, varint, CONNACK,
                     PUBLISH, SUBACK)

DISCONNECT = 14
MAX_LEVELS = 200


def levels(n):
    return "/".join(["a"] * n)


def disconnect_reason(p):
    """The reason code of a DISCONNECT; the empty form means 0."""
    return p.body[0] if p.body else 0


class ConformanceTest(unittest.TestCase):
    """One broker for the class; each case uses its own connections."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.broker = Broker([listener(cls.port, maxMessageSize=4096)])
        try:
            cls.broker.wait_started()
        except Exception:
            cls.broker.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()

    def setUp(self):
        self.clients = []
        self.addCleanup(lambda: [c.close() for c in self.clients])
        self.ids = 0

    def raw(self, version):
        c = RawClient(self.port, version=version)
        self.clients.append(c)
        return c

    def client(self, version, name=None):
        self.ids += 1
        c = self.raw(version)
        c.connect(name or "%s-%d-%d" % (self._testMethodName, version, self.ids))
        return c

    def expect_disconnect(self, c, reason):
        """MQTT 5: a DISCONNECT with the reason, then the close. 3.x: the close alone."""
        if c.version == 5:
            p = c.read()
            self.assertIsNotNone(p, "closed without DISCONNECT")
            self.assertEqual(p.type, DISCONNECT, p)
            self.assertEqual(disconnect_reason(p), reason)
        c.expect_closed()

    # ---- topic filters (SUBSCRIBE) -------------------------------------------

    def test_subscribe_answers_each_filter_and_the_rest_goes_on(self):
        table = [
            ("a/b", 1, 1),
            ("", 0, 0x8F),
            ("a+", 0, 0x8F),
            ("+a/#", 0, 0x8F),
            ("a/#/b", 0, 0x8F),
            ("a/b#", 0, 0x8F),
            ("+/x/#", 2, 2),
            ("$share/g/a+", 0, 0x8F),
            ("$share/g", 0, 0x8F),
            ("$share//a", 0, 0x8F),
            ("$share/g{v}/s", 1, 1),  # a group of its own per version
            (levels(MAX_LEVELS), 0, 0),
            (levels(MAX_LEVELS + 1), 0, 0x8F),
            ("$share/g/" + levels(MAX_LEVELS + 1), 0, 0x8F),
        ]
        for version in (4, 5):
            with self.subTest(version=version):
                sub = self.client(version)
                codes = sub.subscribe(1, *[(f.format(v=version), q) for f, q, _ in table])
                want = [c if version == 5 or c < 0x80 else 0x80 for _, _, c in table]
                self.assertEqual(codes, want)
                # The granted filters work.
                pub = self.client(4)
                pub.publish("a/b", b"1")
                pub.publish("s", b"2")
                pub.publish("p/x/q", b"3")
                got = set()
                for _ in range(3):
                    p = sub.expect(PUBLISH)
                    got.add(harness.parse_publish(p, version)[2])
                self.assertEqual(got, {b"1", b"2", b"3"})

    def test_subscribe_or_unsubscribe_without_filter_closes(self):
        for version in (4, 5):
            for name, first in (("SUBSCRIBE", 0x82), ("UNSUBSCRIBE", 0xA2)):
                with self.subTest(version=version, packet=name):
                    c = self.client(version)
                    c.send(packet(first, struct.pack("!H", 1) + c.props()))
                    self.expect_disconnect(c, 0x82)

    # ---- topic names (PUBLISH) -------------------------------------------------

    def test_publish_with_an_invalid_topic_name_closes_and_goes_nowhere(self):
        table = [
            ("empty", "", 0x82),
            ("+", "a/+", 0x82),
            ("#", "a/#", 0x82),
            ("201 levels", levels(MAX_LEVELS + 1), 0x82),
        ]
        watcher = self.client(5)
        watcher.subscribe(1, ("#", 0))
        for version in (4, 5):
            for name, topic, reason in table:
                with self.subTest(version=version, topic=name):
                    c = self.client(version)
                    c.publish(topic, b"x", retain=True)
                    self.expect_disconnect(c, reason)
        watcher.expect_nothing()
        # The deepest allowed name is delivered.
        c = self.client(5)
        c.publish(levels(MAX_LEVELS), b"deep")
        topic, _, payload = harness.parse_publish(watcher.expect(PUBLISH), 5)
        self.assertEqual((topic, payload), (levels(MAX_LEVELS), b"deep"))

    # ---- Topic Alias -----------------------------------------------------------

    def test_topic_alias_is_refused_and_nothing_empty_is_delivered(self):
        watcher = self.client(5)
        watcher.subscribe(1, ("#", 0))
        c = self.raw(5)
        c.send(packet(0x10, utf8("MQTT") + bytes([5, 0x02]) + struct.pack("!H", 60) + varint(0) +
                      utf8("alias-user")))
        ack = c.expect(CONNACK)
        # The CONNACK announces no Topic Alias Maximum (0x22): its absence means none.
        plen = ack.body[2]
        props = ack.body[3:3 + plen]
        i = 0
        while i < len(props):
            self.assertNotEqual(props[i], 0x22)
            if props[i] == 0x12:  # assigned client identifier
                i += 3 + struct.unpack("!H", props[i + 1:i + 3])[0]
            elif props[i] == 0x21:  # Receive Maximum, a two-byte integer
                i += 3
            elif props[i] == 0x27:  # Maximum Packet Size, a four-byte integer
                i += 5
            elif props[i] in (0x28, 0x29, 0x2A):  # what is available, one byte each
                i += 2
            else:
                self.fail("unexpected CONNACK property %#x" % props[i])
        alias = b"\x03\x23\x00\x01"  # property length 3: topic alias 1
        for topic in ("t", ""):
            with self.subTest(topic=topic):
                c = self.client(5)
                c.send(packet(0x31, utf8(topic) + alias + b"x"))  # retained
                self.expect_disconnect(c, 0x94)
        watcher.expect_nothing()

    # ---- the reason an MQTT 5 connection is told --------------------------------

    def test_faults_after_connect_get_disconnect_with_their_reason(self):
        table = [
            ("DUP on QoS 0", packet(0x38, utf8("t") + varint(0)), 0x81),
            ("PUBLISH QoS 3", packet(0x36, utf8("t") + b"\x00\x01" + varint(0)), 0x81),
            ("ill-formed UTF-8", packet(0x30, b"\x00\x01\xff" + varint(0)), 0x81),
            ("Subscription Identifier in PUBLISH", packet(0x30, utf8("t") + b"\x02\x0b\x01"),
             0x82),
            ("Message Expiry Interval twice",
             packet(0x30, utf8("t") + b"\x0a\x02\x00\x00\x00\x01\x02\x00\x00\x00\x02"), 0x82),
            # Only the header: the length alone is refused.
            ("over maxMessageSize", b"\x30" + varint(5000), 0x95),
            ("PUBACK reason 0x92", packet(0x40, b"\x00\x01\x92"), 0x82),
            ("No Local on a shared filter",
             packet(0x82, b"\x00\x01" + varint(0) + utf8("$share/g/a") + b"\x04"), 0x82),
            ("SUBACK from a client", packet(0x90, b"\x00\x01\x00\x00"), 0x82),
            ("second CONNECT",
             packet(0x10, utf8("MQTT") + bytes([5, 0x02]) + b"\x00\x3c" + varint(0) + utf8("x")),
             0x82),
        ]
        for name, data, reason in table:
            with self.subTest(fault=name):
                c = self.client(5)
                c.send(data)
                self.expect_disconnect(c, reason)

    def test_mqtt311_faults_after_connect_close_without_a_word(self):
        table = [
            ("DUP on QoS 0", packet(0x38, utf8("t"))),
            ("ill-formed UTF-8", packet(0x30, b"\x00\x01\xff")),
            ("over maxMessageSize", b"\x30" + varint(5000)),
        ]
        for name, data in table:
            with self.subTest(fault=name):
                c = self.client(4)
                c.send(data)
                c.expect_closed()

    def test_refused_connect_gets_connack_with_its_reason(self):
        def connect5(flags, props=b""):
            return packet(0x10, utf8("MQTT") + bytes([5, flags]) + b"\x00\x3c" +
                          varint(len(props)) + props + utf8("r"))

        table = [
            ("will QoS 1 without will flag", connect5(0x0A), 5, b"\x20\x03\x00\x81\x00"),
            ("will retain without will flag", connect5(0x22), 5, b"\x20\x03\x00\x81\x00"),
            ("reserved flag", connect5(0x03), 5, b"\x20\x03\x00\x81\x00"),
            ("Receive Maximum twice", connect5(0x02, b"\x21\x00\x01\x21\x00\x02"), 5,
             b"\x20\x03\x00\x82\x00"),
            ("Authentication Method", connect5(0x02, b"\x15" + utf8("SCRAM")), 5,
             b"\x20\x03\x00\x8c\x00"),
            # MQTT 3.1.1 keeps its behaviour: a malformed CONNECT is closed unanswered,
            # an unknown protocol level gets return code 1.
            ("3.1.1 will QoS 1 without will flag",
             packet(0x10, utf8("MQTT") + bytes([4, 0x0A]) + b"\x00\x3c" + utf8("r")), 4, b""),
            ("protocol level 7",
             packet(0x10, utf8("MQTT") + bytes([7, 0x02]) + b"\x00\x3c" + utf8("r")), 4,
             b"\x20\x02\x00\x01"),
        ]
        for name, data, version, answer in table:
            with self.subTest(connect=name):
                c = self.raw(version)
                c.send(data)
                if answer:
                    p = c.read()
                    self.assertIsNotNone(p, "closed without CONNACK")
                    wire = bytes([p.type << 4 | p.flags]) + varint(len(p.body)) + p.body
                    self.assertEqual(wire, answer)
                c.expect_closed()


if __name__ == "__main__":
    harness.main()
