"""What a client is owed, end to end with raw clients on MQTT 3.1.1 and 5: takeovers
racing a QoS 2 burst, a subscriber resetting and reconnecting during a QoS 2 flow,
resends of held QoS 2 identifiers, copies past the client's limit (window, Receive
Maximum) and while it is away, resends by version and on resume, acknowledgements of
the wrong kind and the CONNACK's limits."""

import collections
import random
import socket
import struct
import threading
import time

import harness
from harness import (connack_properties, packet, parse_publish, utf8, varint, Broker, RawClient,
                     listener, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP, PINGRESP,
                     MAXIMUM_PACKET_SIZE)
from delivery import (VERSIONS, MESSAGE_EXPIRY, WILDCARD_AVAILABLE, SUBSCRIPTION_IDS_AVAILABLE,
                      SHARED_AVAILABLE, packet_id, publish5, message_expiry, drops,
                      DeliveryBase)


# ---- takeover, QoS 2 receiving side -----------------------------------------------


class TakeoverBurstTest(DeliveryBase):
    ROUNDS = 12
    BURST = 60

    def test_takeover_during_a_qos2_burst_delivers_each_message_once(self):
        watcher = self.raw(4)
        watcher.connect("watcher")
        watcher.subscribe(1, ("burst/#", 0))
        for version in VERSIONS:
            for round_ in range(self.ROUNDS):
                with self.subTest(version=version, round=round_):
                    cid = "burst%d-%d" % (version, round_)
                    topic = "burst/%s" % cid
                    payloads = [b"%s-%d" % (cid.encode(), n) for n in range(self.BURST)]
                    old = self.kept(cid, version)
                    props = varint(0) if version == 5 else b""
                    burst = b"".join(
                        packet(0x34, utf8(topic) + struct.pack("!H", n + 1) + props + p)
                        for n, p in enumerate(payloads))
                    old.send(burst)
                    # The newer connection takes over while the burst is being handled,
                    # and resends every PUBLISH it has no PUBREC for.
                    new = self.kept(cid, version)
                    new.send(b"".join(
                        packet(0x3C, utf8(topic) + struct.pack("!H", n + 1) + props + p)
                        for n, p in enumerate(payloads)))
                    for n in range(self.BURST):
                        rec = new.expect(PUBREC)
                        self.assertEqual((packet_id(rec), harness.reason(rec)), (n + 1, 0))
                    for n in range(self.BURST):
                        new.ack(PUBREL, n + 1)
                    for n in range(self.BURST):
                        self.assertEqual(packet_id(new.expect(PUBCOMP)), n + 1)
                    old.expect_closed()
                    # Every task of the older connection has run once its close has.
                    self.broker.wait_log("close  %s /127.0.0.1  " % cid)
                    new.publish(topic, b"end")
                    got = collections.Counter()
                    while True:
                        _, _, payload = parse_publish(watcher.expect(PUBLISH))
                        if payload == b"end":
                            break
                        got[payload] += 1
                    self.assertEqual(got, collections.Counter(payloads))
                    new.disconnect()
                    new.expect_closed()


class ReconnectStormTest(DeliveryBase):
    SECONDS = 4
    RATE = 1000  # QoS 2 messages a second

    def test_a_subscriber_that_resets_and_reconnects_loses_no_acknowledged_message(self):
        for version in VERSIONS:
            with self.subTest(version=version):
                self.storm(version)

    def storm(self, version):
        """A kept-session QoS 2 subscriber resets its connection and reconnects at once,
        again and again, while a publisher's QoS 2 flows complete: every completed
        message reaches it exactly once, as a client that keeps its received
        identifiers until PUBREL counts them."""
        sub_id, topic = "storm%d" % version, "storm/%d" % version
        sub = self.kept_subscriber(sub_id, version, topic, 2)
        self.drop(sub, sub_id)
        completed, stop = [], threading.Event()

        def publish():
            pub = RawClient(self.port, version=version)
            pub.connect("storm-pub%d" % version)
            start = time.time()
            for n in range(self.SECONDS * self.RATE):
                pid = n % 65535 + 1
                payload = b"%d" % n
                pub.publish(topic, payload, qos=2, pid=pid)
                pub.expect(PUBREC)
                pub.ack(PUBREL, pid)
                pub.expect(PUBCOMP)
                completed.append(payload)
                time.sleep(max(0.0, start + (n + 1) / self.RATE - time.time()))
            pub.close()
            stop.set()

        got, held = collections.Counter(), set()

        def take(client, until, all_in=None):
            while time.time() < until:
                if all_in is not None and set(all_in) <= set(got):
                    return
                try:
                    p = client.read(0.05)
                except socket.timeout:
                    continue
                if p is None:
                    return
                if p.type == PUBLISH:
                    _, pid, payload = parse_publish(p, version)
                    if pid not in held:
                        held.add(pid)
                        got[payload] += 1
                    client.ack(PUBREC, pid)
                elif p.type == PUBREL:
                    held.discard(packet_id(p))
                    client.ack(PUBCOMP, packet_id(p))

        publisher = threading.Thread(target=publish)
        publisher.start()
        draw = random.Random(version)
        resets = 0
        while not stop.is_set():
            sub = self.kept(sub_id, version)
            take(sub, time.time() + draw.uniform(0.05, 0.2))
            # A reset, not a clean close: what was in flight is lost on the wire.
            sub.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sub.close()
            resets += 1
        publisher.join()
        sub = self.kept(sub_id, version, present=1)
        take(sub, time.time() + 15, all_in=completed)
        self.assertGreater(resets, 10)
        self.assertEqual(len(completed), self.SECONDS * self.RATE)
        self.assertEqual(set(completed) - set(got), set(),
                         "never delivered; drop reports: %s" % (drops(self.broker.log(), sub_id),))
        self.assertEqual([p for p, n in got.items() if n > 1], [], "delivered twice")


class HeldQos2Test(DeliveryBase):
    def test_resent_held_identifier_is_acknowledged_and_delivered_once(self):
        sub = self.raw(4)
        sub.connect("held-sub")
        sub.subscribe(1, ("held/#", 0))
        for version in VERSIONS:
            with self.subTest(version=version):
                cid = "held-pub%d" % version
                topic = "held/%d" % version
                pub = self.kept(cid, version)
                pub.publish(topic, b"first", qos=2, pid=7)
                self.assertEqual(harness.reason(pub.expect(PUBREC)), 0)
                # Resent with DUP, then reused without: each gets PUBREC 0x00, and the
                # held message stays as it was.
                pub.publish(topic, b"first", qos=2, pid=7, dup=True)
                self.assertEqual(harness.reason(pub.expect(PUBREC)), 0)
                pub.publish(topic, b"other", qos=2, pid=7)
                self.assertEqual(harness.reason(pub.expect(PUBREC)), 0)
                sub.expect_nothing(0.3)
                pub.ack(PUBREL, 7)
                self.assertEqual(harness.reason(pub.expect(PUBCOMP)), 0)
                self.assertEqual(parse_publish(sub.expect(PUBLISH))[2], b"first")
                # After PUBCOMP the identifier is free: the next PUBLISH is a new message.
                pub.publish(topic, b"second", qos=2, pid=7)
                self.assertEqual(harness.reason(pub.expect(PUBREC)), 0)
                pub.ack(PUBREL, 7)
                pub.expect(PUBCOMP)
                self.assertEqual(parse_publish(sub.expect(PUBLISH))[2], b"second")

                # The same across a resume: the client resends what got no PUBREC.
                pub.publish(topic, b"kept", qos=2, pid=8)
                pub.expect(PUBREC)
                self.drop(pub, cid)
                pub = self.kept(cid, version, present=1)
                pub.publish(topic, b"kept", qos=2, pid=8, dup=True)
                self.assertEqual(harness.reason(pub.expect(PUBREC)), 0)
                sub.expect_nothing(0.3)
                pub.ack(PUBREL, 8)
                self.assertEqual(harness.reason(pub.expect(PUBCOMP)), 0)
                self.assertEqual(parse_publish(sub.expect(PUBLISH))[2], b"kept")
                sub.expect_nothing(0.3)


# ---- the client's limit, and copies kept while it is away ---------------------------


class WindowTest(DeliveryBase):
    system = {"unConfirmFlightWindowSize": 5}

    def test_copies_past_the_window_all_arrive_after_a_resume(self):
        pub = self.publisher()
        for version in VERSIONS:
            with self.subTest(version=version):
                cid = "win%d" % version
                topic = "win/%d" % version
                sub = self.kept_subscriber(cid, version, topic, 1)
                payloads = [b"%d" % n for n in range(20)]
                self.publish_acked(pub, topic, payloads, 1)
                first = self.expect_publishes(sub, 5)
                sub.expect_nothing(0.5)
                self.drop(sub, cid)

                sub = self.kept(cid, version, present=1)
                got = []
                for batch in range(4):
                    copies = self.expect_publishes(sub, 5)
                    sub.expect_nothing(0.5)  # never more than the window in flight
                    for p in copies:
                        self.assertEqual(p.dup, batch == 0)
                        self.assertEqual(p.qos, 1)
                    if batch == 0:  # the copies in flight again, with their identifiers
                        self.assertEqual([parse_publish(p, version) for p in copies],
                                         [parse_publish(p, version) for p in first])
                    for p in copies:
                        got.append(parse_publish(p, version)[2])
                        sub.ack(PUBACK, parse_publish(p, version)[1])
                self.assertEqual(got, payloads)
                sub.expect_nothing(0.5)


class ReceiveMaximumTest(DeliveryBase):
    def test_receive_maximum_2_bounds_the_copies_in_flight(self):
        pub = self.publisher()
        sub = self.raw(5)
        sub.connect("rm", props=bytes([harness.RECEIVE_MAXIMUM]) + struct.pack("!H", 2))
        sub.subscribe(1, ("rm/1", 1), ("rm/2", 2))
        self.publish_acked(pub, "rm/1", [b"%d" % n for n in range(6)], 1)
        copies = self.expect_publishes(sub, 2)
        sub.expect_nothing(0.5)
        got = []
        # Each PUBACK lets exactly one more go.
        while copies:
            p = copies.pop(0)
            _, pid, payload = parse_publish(p, 5)
            got.append(payload)
            sub.ack(PUBACK, pid)
            if len(got) <= 4:
                copies.append(sub.expect(PUBLISH))
                sub.expect_nothing(0.3)
        self.assertEqual(got, [b"%d" % n for n in range(6)])

        # QoS 2: the place is freed by PUBCOMP, or by a PUBREC with a failure code.
        self.publish_acked(pub, "rm/2", [b"a", b"b", b"c", b"d"], 2, first_pid=10)
        a, b = [parse_publish(p, 5) for p in self.expect_publishes(sub, 2)]
        self.assertEqual((a[2], b[2]), (b"a", b"b"))
        sub.ack(PUBREC, a[1])
        self.assertEqual(packet_id(sub.expect(PUBREL)), a[1])
        sub.expect_nothing(0.5)
        sub.ack(PUBCOMP, a[1])
        c = parse_publish(sub.expect(PUBLISH), 5)
        self.assertEqual(c[2], b"c")
        sub.expect_nothing(0.3)
        sub.ack(PUBREC, b[1], reason=0x80)  # the flow ends here: no PUBREL
        d = parse_publish(sub.expect(PUBLISH), 5)
        self.assertEqual(d[2], b"d")
        sub.expect_nothing(0.3)


class AwayTest(DeliveryBase):
    def test_copies_published_while_away_arrive_in_order(self):
        pub4 = self.raw(4)
        pub4.connect("pub4")
        pub5 = self.raw(5)
        pub5.connect("pub5")
        for version in VERSIONS:
            with self.subTest(version=version):
                cid = "away%d" % version
                topic = "away/%d" % version
                sub = self.kept_subscriber(cid, version, topic, 1)
                self.drop(sub, cid)
                expected = []
                # MQTT 5: one copy expires while it waits, one is kept with the interval
                # it has left.
                if version == 5:
                    publish5(pub5, topic, b"expires", 1, 1,
                             bytes([MESSAGE_EXPIRY]) + struct.pack("!I", 1))
                    pub5.expect(PUBACK)
                    publish5(pub5, topic, b"lasts", 1, 2,
                             bytes([MESSAGE_EXPIRY]) + struct.pack("!I", 100))
                    pub5.expect(PUBACK)
                    expected.append(b"lasts")
                for n in range(10):
                    self.publish_acked(pub4, topic, [b"%d" % n], 1, first_pid=n + 1)
                    pub4.publish(topic, b"qos0-%d" % n)  # not kept for an absent client
                    expected.append(b"%d" % n)
                if version == 5:
                    time.sleep(2.2)
                sub = self.kept(cid, version, present=1)
                copies = self.expect_publishes(sub, len(expected))
                sub.expect_nothing(0.5)
                self.assertEqual([parse_publish(p, version)[2] for p in copies], expected)
                for p in copies:
                    self.assertEqual((p.qos, p.dup), (1, False))
                    sub.ack(PUBACK, parse_publish(p, version)[1])
                if version == 5:
                    left = message_expiry(copies[0])
                    self.assertTrue(90 <= left < 100, left)
                    self.assertEqual(message_expiry(copies[1]), None)


# ---- resends by version -----------------------------------------------------------


class TimedResendTest(DeliveryBase):
    listener_overrides = {"retryInterval": 1, "retrySize": 2}

    def test_only_mqtt3_gets_timed_resends_and_both_get_them_on_resume(self):
        pub = self.publisher()
        for version in VERSIONS:
            with self.subTest(version=version):
                cid = "timed%d" % version
                topic = "timed/%d" % version
                sub = self.kept_subscriber(cid, version, topic, 2)
                self.publish_acked(pub, topic, [b"one"], 1)
                self.publish_acked(pub, topic, [b"two"], 2, first_pid=2)
                one, two = self.expect_publishes(sub, 2)
                one_id, two_id = parse_publish(one, version)[1], parse_publish(two, version)[1]
                self.assertEqual((one.qos, two.qos), (1, 2))
                sub.ack(PUBREC, two_id)
                # What comes while the connection lives: MQTT 3.x gets each copy and
                # PUBREL resent retrySize times, MQTT 5 nothing.
                seen = []
                if version == 4:
                    deadline = time.time() + 20
                    while time.time() < deadline and len(seen) < 5:
                        try:
                            seen.append(sub.read(1))
                        except socket.timeout:
                            pass
                    kinds = collections.Counter(
                        (p.type, p.dup, packet_id(p) if p.type == PUBREL else
                         parse_publish(p)[1]) for p in seen)
                    self.assertEqual(kinds, {(PUBREL, False, two_id): 3,
                                             (PUBLISH, True, one_id): 2})
                    sub.expect_nothing(2.5)
                else:
                    self.assertEqual(packet_id(sub.expect(PUBREL)), two_id)
                    sub.expect_nothing(3.5)
                # Out of timed resends or never given any, both are still owed.
                self.drop(sub, cid)
                sub = self.kept(cid, version, present=1)
                again = sub.expect(PUBLISH)
                self.assertTrue(again.dup)
                self.assertEqual(parse_publish(again, version), parse_publish(one, version))
                self.assertEqual(packet_id(sub.expect(PUBREL)), two_id)
                sub.ack(PUBACK, one_id)
                sub.ack(PUBCOMP, two_id)
                sub.expect_nothing(2.5)


class ResumeResendTest(DeliveryBase):
    # The resume comes well before the first timed resend is due.
    listener_overrides = {"retryInterval": 4, "retrySize": 10}
    PENDING = 100

    def test_resume_resends_each_pending_copy_once(self):
        pub = self.publisher()
        for version in VERSIONS:
            with self.subTest(version=version):
                cid = "resume%d" % version
                topic = "resume/%d" % version
                sub = self.kept_subscriber(cid, version, topic, 1)
                self.publish_acked(pub, topic, [b"%d" % n for n in range(self.PENDING)], 1)
                # A timed resend before the resume (a slow run) is no fault.
                first = []
                while len(first) < self.PENDING:
                    p = sub.expect(PUBLISH)
                    if not p.dup:
                        first.append(parse_publish(p, version))
                delivered = time.time()
                time.sleep(1.5)
                self.drop(sub, cid)
                sub = self.kept(cid, version, present=1)
                resent = []
                for _ in range(self.PENDING):
                    p = sub.expect(PUBLISH)
                    self.assertTrue(p.dup)
                    resent.append(parse_publish(p, version))
                self.assertEqual(resent, first)
                # Unacknowledged past the moment the first delivery's timed resend was
                # due: the resume replaced it, so nothing comes. (The resume's own timed
                # resend on MQTT 3.x is due 4 s after the resume, later than this.)
                sub.expect_nothing(max(0.5, delivered + 5.0 - time.time()))
                for _, pid, _ in resent:
                    sub.ack(PUBACK, pid)
                sub.expect_nothing(5.0)


# ---- acknowledgements of the wrong kind --------------------------------------------


class WrongAckTest(DeliveryBase):
    def test_wrong_kind_is_a_protocol_error_and_unknown_ids_are_not(self):
        pub = self.publisher()
        # (QoS of the delivery, the acknowledgement sent for it)
        cases = [(1, PUBREC), (1, PUBCOMP), (2, PUBACK)]
        for version in VERSIONS:
            for n, (qos, wrong) in enumerate(cases):
                with self.subTest(version=version, qos=qos, ack=wrong):
                    cid = "wrong%d-%d" % (version, n)
                    topic = "wrong/%d/%d" % (version, n)
                    sub = self.raw(version)
                    sub.connect(cid)
                    sub.subscribe(1, (topic, 2))
                    self.publish_acked(pub, topic, [b"x"], qos)
                    p = sub.expect(PUBLISH)
                    sub.ack(wrong, parse_publish(p, version)[1])
                    self.expect_disconnect(sub, 0x82)

            with self.subTest(version=version, ack="nothing pending"):
                sub = self.raw(version)
                sub.connect("unknown%d" % version)
                sub.ack(PUBACK, 77)
                sub.ack(PUBCOMP, 78)
                sub.ack(PUBREC, 79)
                rel = sub.expect(PUBREL)
                self.assertEqual(packet_id(rel), 79)
                if version == 5:
                    self.assertEqual(harness.reason(rel), 0x92)
                sub.ping()
                sub.expect(PINGRESP)


# ---- the CONNACK's limits ----------------------------------------------------------


class ConnackLimitsTest(DeliveryBase):
    def setUp(self):
        self.port, self.strict_port = harness.free_port(), harness.free_port()
        self.broker = Broker([
            listener(self.port),
            listener(self.strict_port, maxMessageSize=1000, supportWildcardSubscribe=False,
                     supportShareSubscribe=False),
        ])
        self.clients = []
        self.closes = collections.Counter()
        self.addCleanup(self.broker.stop)
        self.addCleanup(lambda: [c.close() for c in self.clients])
        self.broker.wait_started()

    def connect(self, port, version):
        c = RawClient(port, version=version)
        self.clients.append(c)
        return c, c.connect("limits")

    def test_connack_states_what_the_listener_enforces(self):
        # Maximum Packet Size counts the whole packet: "maxMessageSize" bounds the
        # remaining length, behind one type byte and its length bytes.
        cases = [(self.port, {MAXIMUM_PACKET_SIZE: 65535 + 1 + 3, SUBSCRIPTION_IDS_AVAILABLE: 0}),
                 (self.strict_port, {MAXIMUM_PACKET_SIZE: 1000 + 1 + 2, WILDCARD_AVAILABLE: 0,
                                     SHARED_AVAILABLE: 0, SUBSCRIPTION_IDS_AVAILABLE: 0})]
        for port, expected in cases:
            with self.subTest(port=port):
                _, ack = self.connect(port, 5)
                found = connack_properties(ack)
                found.pop(harness.RECEIVE_MAXIMUM)
                self.assertEqual(found, expected)
                _, ack = self.connect(port, 4)
                self.assertEqual(len(ack.body), 2)  # MQTT 3.1.1: no properties

        # A packet of exactly the announced size is taken; one byte more is not.
        c, _ = self.connect(self.strict_port, 5)
        body = utf8("t") + struct.pack("!H", 1) + varint(0)
        whole = packet(0x32, body + b"x" * (1000 - len(body)))
        self.assertEqual(len(whole), 1003)
        c.send(whole)
        self.assertEqual(harness.reason(c.expect(PUBACK)), 0)
        c.send(packet(0x32, body + b"x" * (1001 - len(body))))
        self.expect_disconnect(c, 0x95)


if __name__ == "__main__":
    harness.main()
