"""Kept sessions end to end: Session Present, MQTT 5 Session Expiry (also as a
DISCONNECT changes it), the bounded QoS 2 hold and its life with the session,
takeovers racing the older connection's queued packets, and UNSUBSCRIBE codes."""

import struct
import threading
import time

import harness
from harness import (connack_properties, RawClient, packet, parse_publish, utf8, varint, CONNACK,
                     PUBLISH, PUBREC, PUBREL, PUBCOMP, DISCONNECT, RECEIVE_MAXIMUM)

SESSION_EXPIRY = 0x11


def present(ack):
    return ack.body[0] & 1


class SessionBase(harness.BrokerTestCase):
    def setUp(self):
        super().setUp()
        self.closes = {}

    def raw(self, version=4):
        c = RawClient(self.port, version=version)
        self.clients.append(c)
        return c

    def connect4(self, client_id, clean):
        """An MQTT 3.1.1 client and its CONNACK."""
        c = self.raw(4)
        return c, c.connect(client_id, clean=clean)

    def connect5(self, client_id, clean, expiry=None):
        """An MQTT 5 client and its CONNACK; expiry None sends no Session Expiry Interval."""
        c = self.raw(5)
        props = b"" if expiry is None else bytes([SESSION_EXPIRY]) + struct.pack("!I", expiry)
        body = utf8("MQTT") + bytes([5, 0x02 if clean else 0]) + struct.pack("!H", 60)
        body += varint(len(props)) + props + utf8(client_id)
        c.send(packet(0x10, body))
        ack = c.expect(CONNACK)
        self.assertEqual(ack.body[1], 0)
        return c, ack

    def drop(self, client, client_id):
        """Closes the socket and waits until the broker has handled the close."""
        client.close()
        self.closes[client_id] = self.closes.get(client_id, 0) + 1
        self.broker.wait_log("close  %s /127.0.0.1  " % client_id, count=self.closes[client_id])

    def disconnect5(self, client, client_id, expiry=None):
        props = b"" if expiry is None else bytes([SESSION_EXPIRY]) + struct.pack("!I", expiry)
        client.send(packet(0xE0, b"\x00" + varint(len(props)) + props))
        client.expect_closed()
        self.drop(client, client_id)

    def assert_receives(self, client, topic, payload, publisher):
        publisher.publish(topic, payload)
        p = client.expect(PUBLISH)
        self.assertEqual(parse_publish(p, client.version)[::2], (topic, payload))


class SessionPresentTest(SessionBase):
    def test_session_present_mqtt311(self):
        pub = self.connect4("pub", True)[0]
        # (clean session, Session Present expected) in connection order; each connection
        # subscribes, so a resumed one receives.
        steps = [(False, 0), (False, 1), (True, 0), (False, 0), (False, 1)]
        for i, (clean, expected) in enumerate(steps):
            with self.subTest(step=i):
                c, ack = self.connect4("sp4", clean)
                self.assertEqual(present(ack), expected)
                if expected:
                    self.assert_receives(c, "sp4/t", b"%d" % i, pub)
                c.subscribe(1, ("sp4/t", 0))
                self.drop(c, "sp4")

    def test_session_present_mqtt5_and_takeover(self):
        pub = self.connect4("pub", True)[0]
        c, ack = self.connect5("sp5", True, expiry=60)
        self.assertEqual(present(ack), 0)
        c.subscribe(1, ("sp5/t", 1))
        self.drop(c, "sp5")
        c, ack = self.connect5("sp5", False, expiry=60)
        self.assertEqual(present(ack), 1)
        self.assert_receives(c, "sp5/t", b"a", pub)
        # A live connection's session is taken over as it stands.
        taker, ack = self.connect5("sp5", False, expiry=60)
        self.assertEqual(present(ack), 1)
        c.expect_closed()
        self.assert_receives(taker, "sp5/t", b"b", pub)

    def test_paho_sees_session_present(self):
        import paho.mqtt.client as mqtt
        from paho.mqtt.packettypes import PacketTypes
        from paho.mqtt.properties import Properties

        for protocol in (mqtt.MQTTv311, mqtt.MQTTv5):
            flags_seen = []
            for _ in range(2):
                connected = threading.Event()
                client = mqtt.Client(client_id="paho-%d" % protocol, protocol=protocol,
                                     clean_session=False if protocol != mqtt.MQTTv5 else None)
                if protocol == mqtt.MQTTv5:
                    client.on_connect = lambda c, u, flags, rc, props: (
                        flags_seen.append(flags["session present"]), connected.set())
                    props = Properties(PacketTypes.CONNECT)
                    props.SessionExpiryInterval = 60
                    client.connect("127.0.0.1", self.port, clean_start=False, properties=props)
                else:
                    client.on_connect = lambda c, u, flags, rc: (
                        flags_seen.append(flags["session present"]), connected.set())
                    client.connect("127.0.0.1", self.port)
                client.loop_start()
                try:
                    self.assertTrue(connected.wait(10))
                finally:
                    client.disconnect()
                    client.loop_stop()
                self.broker.wait_log("close  paho-%d /127.0.0.1  " % protocol,
                                     count=len(flags_seen))
            self.assertEqual(flags_seen, [0, 1], protocol)


class SessionExpiryTest(SessionBase):
    def test_short_expiry_reconnect_before_and_after(self):
        pub = self.connect4("pub", True)[0]
        c, _ = self.connect5("ex", True, expiry=1)
        c.subscribe(1, ("ex/t", 0))
        self.drop(c, "ex")
        c, ack = self.connect5("ex", False, expiry=1)  # within the second
        self.assertEqual(present(ack), 1)
        self.assert_receives(c, "ex/t", b"kept", pub)
        self.drop(c, "ex")
        time.sleep(2.5)
        c, ack = self.connect5("ex", False, expiry=1)
        self.assertEqual(present(ack), 0)
        pub.publish("ex/t", b"gone")
        c.expect_nothing(0.3)

    def test_clean_start_0_without_expiry_is_clean_at_close(self):
        pub = self.connect4("pub", True)[0]
        c, _ = self.connect5("ce", False)
        c.subscribe(1, ("ce/t", 0))
        self.drop(c, "ce")
        c, ack = self.connect5("ce", False)
        self.assertEqual(present(ack), 0)
        pub.publish("ce/t", b"x")
        c.expect_nothing(0.3)

    def test_disconnect_changes_the_expiry(self):
        pub = self.connect4("pub", True)[0]
        # (CONNECT expiry, DISCONNECT expiry or None, wait before reconnecting, kept)
        cases = [(60, None, 0, True), (60, 0, 0, False), (1, 60, 2.5, True), (0, 60, 0, False)]
        for i, (connect_expiry, disconnect_expiry, wait, kept) in enumerate(cases):
            with self.subTest(case=i):
                cid = "de%d" % i
                c, _ = self.connect5(cid, True, expiry=connect_expiry)
                c.subscribe(1, ("de/%d" % i, 0))
                self.disconnect5(c, cid, disconnect_expiry)
                time.sleep(wait)
                c, ack = self.connect5(cid, False, expiry=60)
                self.assertEqual(present(ack), 1 if kept else 0)
                if kept:
                    self.assert_receives(c, "de/%d" % i, b"y", pub)


class Qos2HoldTest(SessionBase):
    def fill_hold(self, c, count):
        for pid in range(1, count + 1):
            c.publish("hold/t", b"m", qos=2, pid=pid)
        for pid in range(1, count + 1):
            rec = c.expect(PUBREC)
            self.assertEqual(struct.unpack("!H", rec.body[:2])[0], pid)

    def test_mqtt5_past_receive_maximum_gets_disconnect_0x93(self):
        c, ack = self.connect5("h5", True)
        bound = connack_properties(ack)[RECEIVE_MAXIMUM]
        self.assertEqual(bound, 100)
        self.fill_hold(c, bound)
        c.publish("hold/t", b"m", qos=2, pid=bound + 1)
        d = c.expect(DISCONNECT)
        self.assertEqual(d.body[0], 0x93)
        c.expect_closed()

    def test_mqtt5_still_sending_past_receive_maximum_reads_disconnect_0x93(self):
        # A client that goes on writing behind the message past the bound, before it
        # reads: what it sends is discarded, so no reset destroys the DISCONNECT.
        c, ack = self.connect5("h5w", True)
        bound = connack_properties(ack)[RECEIVE_MAXIMUM]
        self.fill_hold(c, bound)
        c.publish("hold/t", b"m", qos=2, pid=bound + 1)
        filler = packet(0x30, utf8("hold/other") + varint(0) + b"x" * 1000)
        for _ in range(20):
            time.sleep(0.01)
            c.send(filler)  # fails once the node has reset the connection
        d = c.expect(DISCONNECT)
        self.assertEqual(d.body[0], 0x93)
        c.sock.settimeout(10)
        self.assertEqual(c.sock.recv(1), b"")  # the end of the stream, not a reset

    def test_mqtt311_past_the_bound_is_closed(self):
        c, _ = self.connect4("h4", True)
        self.fill_hold(c, 100)
        c.publish("hold/t", b"m", qos=2, pid=101)
        c.expect_closed()

    def test_released_after_a_kept_session_reconnect(self):
        sub = self.connect4("hsub", True)[0]
        sub.subscribe(1, ("rel/t", 2))
        for version in (4, 5):
            with self.subTest(version=version):
                cid = "hp%d" % version
                if version == 5:
                    c, _ = self.connect5(cid, True, expiry=60)
                else:
                    c, _ = self.connect4(cid, False)
                c.publish("rel/t", b"held-%d" % version, qos=2, pid=7)
                c.expect(PUBREC)
                self.drop(c, cid)  # before the PUBREL
                sub.expect_nothing(0.2)
                if version == 5:
                    c, ack = self.connect5(cid, False, expiry=60)
                else:
                    c, ack = self.connect4(cid, False)
                self.assertEqual(present(ack), 1)
                c.ack(PUBREL, 7)
                comp = c.expect(PUBCOMP)
                if version == 5:
                    self.assertEqual(comp.body[2:3] or b"\x00", b"\x00")
                p = sub.expect(PUBLISH)
                self.assertEqual(parse_publish(p)[2], b"held-%d" % version)
                sub.ack(PUBREC, parse_publish(p)[1])
                sub.expect(PUBREL)
                sub.ack(PUBCOMP, parse_publish(p)[1])
                c.ack(PUBREL, 7)  # released once
                c.expect(PUBCOMP)
                sub.expect_nothing(0.2)


class TakeoverTest(SessionBase):
    def test_queued_subscribe_of_the_old_connection_stays_out_of_the_new_session(self):
        pub = self.connect4("pub", True)[0]
        for round_ in range(10):
            with self.subTest(round=round_):
                old, _ = self.connect4("tk", False)
                # Packets queue up behind one another on the old connection; its last
                # SUBSCRIBE is still waiting when the newer connection takes over.
                old.send(b"\xc0\x00" * 300 + packet(0x82, struct.pack("!H", 1) +
                                                    utf8("tk/old/%d" % round_) + b"\x00"))
                new, ack = self.connect4("tk", True)
                self.assertEqual(present(ack), 0)
                old.expect_closed()
                self.closes["tk"] = self.closes.get("tk", 0) + 1
                self.broker.wait_log("close  tk /127.0.0.1  ", count=self.closes["tk"])
                new.subscribe(2, ("tk/new", 0))
                pub.publish("tk/old/%d" % round_, b"stale")
                self.assert_receives(new, "tk/new", b"fresh", pub)
                self.drop(new, "tk")


class UnsubscribeTest(SessionBase):
    def test_one_code_per_filter_and_shared_apart_from_plain(self):
        pub = self.connect4("pub", True)[0]
        c, _ = self.connect5("us", True)
        self.assertEqual(c.subscribe(1, ("$share/g/a", 0), ("g/a", 0), ("x/y", 0)), [0, 0, 0])
        ack = c.unsubscribe(2, "$share/g/a", "nothing", "$share/g/a", "x/y")
        self.assertEqual(ack.body[2:], b"\x00" + b"\x00" * 4)  # no properties, four codes
        pub.publish("a", b"shared")  # would reach "$share/g/a"
        pub.publish("x/y", b"xy")
        self.assert_receives(c, "g/a", b"plain", pub)
        ack = c.unsubscribe(3, "g/a")
        self.assertEqual(ack.body[2:], b"\x00\x00")
        pub.publish("g/a", b"none")
        c.expect_nothing(0.3)

    def test_mqtt311_unsuback_and_removal(self):
        pub = self.connect4("pub", True)[0]
        c, _ = self.connect4("us4", True)
        c.subscribe(1, ("$share/g/b", 0), ("g/b", 0), ("z", 0))
        ack = c.unsubscribe(2, "$share/g/b", "g/b")  # two subscriptions, both removed
        self.assertEqual(ack.body, struct.pack("!H", 2))  # MQTT 3.1.1: no codes
        pub.publish("b", b"shared")
        pub.publish("g/b", b"plain")
        self.assert_receives(c, "z", b"z", pub)


if __name__ == "__main__":
    harness.main()
