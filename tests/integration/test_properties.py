"""MQTT 5 message properties travelling with each copy (live, retained, resent and
will), Message Expiry, and the client's Maximum Packet Size, with paho-mqtt and
raw clients that see every property byte."""

import queue
import struct
import time
import unittest

import harness
from harness import (Broker, read_varint, RawClient, free_port, listener, packet, utf8, varint,
                     PUBLISH, PUBREC, PUBCOMP)

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


# ---- raw MQTT 5 properties ----------------------------------------------------

PFI, EXPIRY, CONTENT_TYPE, RESPONSE_TOPIC, CORRELATION, TOPIC_ALIAS, USER = (
    0x01, 0x02, 0x03, 0x08, 0x09, 0x23, 0x26)


def prop_int4(ident, value):
    return bytes([ident]) + struct.pack("!I", value)


def prop_str(ident, text):
    return bytes([ident]) + utf8(text)


def prop_user(name, value):
    return bytes([USER]) + utf8(name) + utf8(value)


def parse_publish5(p):
    """(topic, packet id or None, [(property id, value)], payload) of an MQTT 5 PUBLISH."""
    body = p.body
    n = struct.unpack("!H", body[:2])[0]
    topic = body[2:2 + n].decode()
    i = 2 + n
    pid = None
    if p.qos:
        pid = struct.unpack("!H", body[i:i + 2])[0]
        i += 2
    plen, i = read_varint(body, i)
    end = i + plen
    props = []
    while i < end:
        ident = body[i]
        i += 1
        if ident == PFI:
            props.append((ident, body[i]))
            i += 1
        elif ident in (EXPIRY,):
            props.append((ident, struct.unpack("!I", body[i:i + 4])[0]))
            i += 4
        elif ident == TOPIC_ALIAS:
            props.append((ident, struct.unpack("!H", body[i:i + 2])[0]))
            i += 2
        elif ident in (CONTENT_TYPE, RESPONSE_TOPIC, CORRELATION):
            m = struct.unpack("!H", body[i:i + 2])[0]
            props.append((ident, bytes(body[i + 2:i + 2 + m])))
            i += 2 + m
        elif ident == USER:
            m = struct.unpack("!H", body[i:i + 2])[0]
            name = body[i + 2:i + 2 + m].decode()
            i += 2 + m
            m = struct.unpack("!H", body[i:i + 2])[0]
            props.append((ident, (name, body[i + 2:i + 2 + m].decode())))
            i += 2 + m
        else:
            raise AssertionError("unexpected property 0x%02x in %r" % (ident, p))
    return topic, pid, props, bytes(body[end:])


def raw_publish5(client, topic, payload, props=b"", qos=0, pid=None, retain=False):
    body = utf8(topic)
    if qos:
        body += struct.pack("!H", pid)
    body += varint(len(props)) + props + payload
    client.send(packet(0x30 | (qos << 1) | (1 if retain else 0), body))


# ---- paho ---------------------------------------------------------------------

class PahoClient:
    """A paho client on its own network thread; received messages go to a queue."""

    def __init__(self, port, client_id, version=mqtt.MQTTv5, connect_props=None, will=None):
        self.messages = queue.Queue()
        self.subscribed = queue.Queue()
        self.connected = queue.Queue()
        self.client = mqtt.Client(client_id=client_id, protocol=version)
        self.client.on_message = lambda c, u, m: self.messages.put(m)
        if version == mqtt.MQTTv5:
            self.client.on_connect = lambda c, u, f, rc, p=None: self.connected.put(rc)
            self.client.on_subscribe = lambda c, u, mid, codes, p=None: self.subscribed.put(mid)
        else:
            self.client.on_connect = lambda c, u, f, rc: self.connected.put(rc)
            self.client.on_subscribe = lambda c, u, mid, codes: self.subscribed.put(mid)
        if will:
            topic, payload, props = will
            self.client.will_set(topic, payload, qos=1, properties=props)
        kwargs = {"properties": connect_props} if version == mqtt.MQTTv5 else {}
        self.client.connect("127.0.0.1", port, keepalive=60, **kwargs)
        self.client.loop_start()
        self.connected.get(timeout=10)

    def subscribe(self, topic, qos=1):
        _, mid = self.client.subscribe(topic, qos=qos)
        while self.subscribed.get(timeout=10) != mid:
            pass

    def publish(self, topic, payload, qos=1, retain=False, props=None):
        self.client.publish(topic, payload, qos=qos, retain=retain,
                            properties=props).wait_for_publish(10)

    def next(self, timeout=10):
        return self.messages.get(timeout=timeout)

    def nothing(self, wait=1.0):
        try:
            m = self.messages.get(timeout=wait)
        except queue.Empty:
            return
        raise AssertionError("unexpected message on %s: %r" % (m.topic, m.payload))

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()

    def drop(self):
        """Ends the connection without DISCONNECT, so that the broker publishes the will."""
        self.client.loop_stop()
        self.client.socket().close()


def publish_props(**values):
    props = Properties(PacketTypes.PUBLISH)
    for name, value in values.items():
        setattr(props, name, value)
    return props


def user_props(m):
    return list(getattr(m.properties, "UserProperty", []))


class PropertiesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        # Resends come after one second, so that a test can watch one.
        cls.broker = Broker([listener(cls.port, retryInterval=1, retrySize=3)])
        cls.addClassCleanup(cls.broker.stop)
        cls.broker.wait_started()

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            try:
                if isinstance(c, PahoClient):
                    c.stop()
                else:
                    c.close()
            except Exception:
                pass

    def paho(self, client_id, **kwargs):
        c = PahoClient(self.port, client_id, **kwargs)
        self.clients.append(c)
        return c

    def raw(self, client_id, version=5):
        c = RawClient(self.port, version=version)
        self.clients.append(c)
        c.connect(client_id)
        return c

    # ---- properties on live and retained delivery -----------------------------

    def assert_carried(self, m):
        self.assertEqual(m.properties.PayloadFormatIndicator, 1)
        self.assertEqual(m.properties.ContentType, "text/plain")
        self.assertEqual(m.properties.ResponseTopic, "props/reply")
        self.assertEqual(m.properties.CorrelationData, b"\x00corr\xff")
        # Every user property, duplicates included, in the order sent.
        self.assertEqual(user_props(m), [("k", "2"), ("a", "1"), ("k", "1"), ("k", "2")])
        self.assertFalse(hasattr(m.properties, "TopicAlias"))
        self.assertFalse(hasattr(m.properties, "MessageExpiryInterval"))

    def full_props(self):
        props = publish_props(PayloadFormatIndicator=1, ContentType="text/plain",
                              ResponseTopic="props/reply", CorrelationData=b"\x00corr\xff")
        for pair in (("k", "2"), ("a", "1"), ("k", "1"), ("k", "2")):
            props.UserProperty = pair
        return props

    def test_live_delivery_carries_every_property_at_each_qos(self):
        sub = self.paho("live-sub")
        sub.subscribe("props/live/#", qos=2)
        pub = self.paho("live-pub")
        for qos in (0, 1, 2):
            pub.publish("props/live/%d" % qos, b"m%d" % qos, qos=qos, props=self.full_props())
            m = sub.next()
            self.assertEqual((m.topic, m.payload, m.qos), ("props/live/%d" % qos,
                                                           b"m%d" % qos, qos))
            self.assert_carried(m)

    def test_retained_delivery_carries_every_property(self):
        pub = self.paho("ret-pub")
        pub.publish("props/retained", b"kept", retain=True, props=self.full_props())
        self.broker.wait_log("read pub  ret-pub")
        sub = self.paho("ret-sub")
        sub.subscribe("props/retained")
        m = sub.next()
        self.assertTrue(m.retain)
        self.assertEqual(m.payload, b"kept")
        self.assert_carried(m)

    def test_request_response(self):
        """A responder answers on the request's Response Topic with its Correlation Data."""
        responder = self.paho("responder")

        def answer(client, userdata, m):
            props = publish_props(CorrelationData=m.properties.CorrelationData)
            client.publish(m.properties.ResponseTopic, b"answer:" + m.payload, qos=1,
                           properties=props)
        responder.client.on_message = answer
        responder.subscribe("props/service")
        requester = self.paho("requester")
        requester.subscribe("props/replies/requester")
        for n in (1, 2):
            requester.publish("props/service", b"q%d" % n, props=publish_props(
                ResponseTopic="props/replies/requester", CorrelationData=b"req-%d" % n))
            m = requester.next()
            self.assertEqual(m.topic, "props/replies/requester")
            self.assertEqual(m.payload, b"answer:q%d" % n)
            self.assertEqual(m.properties.CorrelationData, b"req-%d" % n)

    def test_resend_carries_the_properties_again(self):
        # A kept session (Session Expiry Interval 60 s) gets its unacknowledged copy
        # again when it resumes.
        expiry = bytes([0x11]) + struct.pack("!I", 60)
        sub = harness.RawClient(self.port, version=5)
        self.clients.append(sub)
        sub.connect("resend-sub", clean=False, props=expiry)
        self.assertEqual(sub.subscribe(1, ("props/resend", 1)), [1])
        pub = self.raw("resend-pub")
        raw_publish5(pub, "props/resend", b"again",
                     prop_str(CONTENT_TYPE, "ct") + prop_user("u", "1") + prop_user("u", "0"),
                     qos=1, pid=1)
        pub.expect(harness.PUBACK)
        first = sub.expect(PUBLISH)
        sub.close()
        sub = harness.RawClient(self.port, version=5)
        self.clients.append(sub)
        sub.connect("resend-sub", clean=False, props=expiry)
        resent = sub.expect(PUBLISH, timeout=5)  # not acknowledged: sent again on resume
        self.assertFalse(first.dup)
        self.assertTrue(resent.dup)
        expected = [(CONTENT_TYPE, b"ct"), (USER, ("u", "1")), (USER, ("u", "0"))]
        for p in (first, resent):
            topic, pid, props, payload = parse_publish5(p)
            self.assertEqual((topic, payload), ("props/resend", b"again"))
            self.assertEqual(props, expected)
        self.assertEqual(parse_publish5(first)[1], parse_publish5(resent)[1])
        sub.ack(harness.PUBACK, parse_publish5(first)[1])

    def test_mqtt311_subscriber_gets_the_payload_alone(self):
        sub = self.raw("v311-sub", version=4)
        sub.subscribe(1, ("props/v311", 1))
        pub = self.paho("v311-pub")
        pub.publish("props/v311", b"plain", props=self.full_props())
        p = sub.expect(PUBLISH)
        # Topic, packet identifier, payload: no property bytes in between.
        self.assertEqual(p.body, utf8("props/v311") + p.body[12:14] + b"plain")
        sub.ack(harness.PUBACK, struct.unpack("!H", p.body[12:14])[0])

    # ---- wills ----------------------------------------------------------------

    def test_will_carries_the_will_properties(self):
        sub = self.paho("will-sub")
        sub.subscribe("props/will")
        will_props = Properties(PacketTypes.WILLMESSAGE)
        will_props.ContentType = "application/json"
        will_props.ResponseTopic = "props/will/reply"
        will_props.CorrelationData = b"w1"
        will_props.PayloadFormatIndicator = 1
        will_props.MessageExpiryInterval = 600
        will_props.UserProperty = ("z", "1")
        will_props.UserProperty = ("a", "2")
        gone = PahoClient(self.port, "will-owner", will=("props/will", b"{}", will_props))
        gone.drop()
        m = sub.next()
        self.assertEqual((m.topic, m.payload), ("props/will", b"{}"))
        self.assertEqual(m.properties.ContentType, "application/json")
        self.assertEqual(m.properties.ResponseTopic, "props/will/reply")
        self.assertEqual(m.properties.CorrelationData, b"w1")
        self.assertEqual(m.properties.PayloadFormatIndicator, 1)
        self.assertTrue(595 <= m.properties.MessageExpiryInterval <= 600,
                        m.properties.MessageExpiryInterval)
        self.assertEqual(user_props(m), [("z", "1"), ("a", "2")])

    # ---- Message Expiry ---------------------------------------------------------

    def test_expiry_interval_is_reduced_by_the_time_waited(self):
        pub = self.raw("exp-pub")
        raw_publish5(pub, "props/exp/kept", b"r", prop_int4(EXPIRY, 30), retain=True)
        self.broker.wait_log("read pub  exp-pub")
        time.sleep(1.2)  # at least one whole second in the node
        sub = self.raw("exp-sub")
        sub.subscribe(1, ("props/exp/kept", 0))
        _, _, props, payload = parse_publish5(sub.expect(PUBLISH))
        self.assertEqual(payload, b"r")
        self.assertEqual(len(props), 1)
        self.assertEqual(props[0][0], EXPIRY)
        self.assertTrue(1 <= props[0][1] <= 29, props)

        # A live copy sent at once keeps the whole interval.
        sub.subscribe(2, ("props/exp/live", 0))
        raw_publish5(pub, "props/exp/live", b"l", prop_int4(EXPIRY, 30))
        _, _, props, _ = parse_publish5(sub.expect(PUBLISH))
        self.assertIn(props, ([(EXPIRY, 30)], [(EXPIRY, 29)]))

    def test_expired_copy_is_not_sent(self):
        """A QoS 2 message held past its expiry is released to nobody."""
        sub = self.raw("held-sub")
        sub.subscribe(1, ("props/held", 2))
        pub = self.raw("held-pub")
        raw_publish5(pub, "props/held", b"late", prop_int4(EXPIRY, 1), qos=2, pid=3)
        pub.expect(PUBREC)
        time.sleep(2.1)
        pub.ack(harness.PUBREL, 3)
        # The PUBREC may have been resent meanwhile.
        p = pub.read()
        while p is not None and p.type == PUBREC:
            p = pub.read()
        self.assertEqual(p.type, PUBCOMP)
        # Released in time, the next one arrives: the first was dropped, not delayed.
        raw_publish5(pub, "props/held", b"on time", prop_int4(EXPIRY, 60), qos=2, pid=4)
        pub.expect(PUBREC)
        pub.ack(harness.PUBREL, 4)
        pub.expect(PUBCOMP)
        _, pid, _, payload = parse_publish5(sub.expect(PUBLISH))
        self.assertEqual(payload, b"on time")
        sub.ack(PUBREC, pid)

    def test_retained_message_ends_with_its_expiry(self):
        pub = self.raw("rexp-pub")
        raw_publish5(pub, "props/rexp/short", b"s", prop_int4(EXPIRY, 1), retain=True)
        raw_publish5(pub, "props/rexp/long", b"l", prop_int4(EXPIRY, 600), retain=True)
        self.broker.wait_log("read pub  rexp-pub", count=2)
        time.sleep(2.1)
        sub = self.raw("rexp-sub")
        sub.subscribe(1, ("props/rexp/short", 0), ("props/rexp/long", 0))
        _, _, _, payload = parse_publish5(sub.expect(PUBLISH))
        self.assertEqual(payload, b"l")
        sub.expect_nothing()

    # ---- Maximum Packet Size -----------------------------------------------------

    def test_copy_above_the_clients_maximum_packet_size_is_not_sent(self):
        connect_props = Properties(PacketTypes.CONNECT)
        connect_props.MaximumPacketSize = 64
        sub = self.paho("small-sub", connect_props=connect_props)
        sub.subscribe("props/size")
        pub = self.paho("size-pub")
        pub.publish("props/size", b"a" * 20)
        pub.publish("props/size", b"b" * 200)
        # Properties count towards the size as well.
        pub.publish("props/size", b"c" * 20, props=publish_props(ContentType="x" * 40))
        pub.publish("props/size", b"d" * 20)
        self.assertEqual(sub.next().payload, b"a" * 20)
        self.assertEqual(sub.next().payload, b"d" * 20)
        sub.nothing(0.5)
        self.broker.wait_log("write error success  small-sub  ", count=2)

    def test_node_lifetime_ends_a_retained_message_before_its_expiry(self):
        port = free_port()
        broker = Broker([listener(port)], system={"maxRetainExpiryInterval": 1})
        self.addCleanup(broker.stop)
        broker.wait_started()
        pub = RawClient(port, version=5)
        self.clients.append(pub)
        pub.connect("life-pub")
        raw_publish5(pub, "props/life", b"x", prop_int4(EXPIRY, 600), retain=True)
        broker.wait_log("read pub  life-pub")
        time.sleep(2.1)
        sub = RawClient(port, version=5)
        self.clients.append(sub)
        sub.connect("life-sub")
        sub.subscribe(1, ("props/life", 0))
        sub.expect_nothing()


if __name__ == "__main__":
    harness.main()
