"""What a client is owed, end to end with raw clients on MQTT 3.1.1 and 5: takeovers
racing a QoS 2 burst, resends of held QoS 2 identifiers, copies past the client's
limit (window, Receive Maximum) and while it is away, resends by version and on
resume, acknowledgements of the wrong kind, the CONNACK's limits, the bounds of the
waiting copies with their log lines, and a stop while copies are unacknowledged."""

import collections
import re
import socket
import struct
import threading
import time

import harness
from harness import (connack_properties, packet, parse_publish, read_varint, utf8, varint, Broker,
                     RawClient, listener, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP,
                     DISCONNECT, PINGRESP, AVAILABLE, MAXIMUM_PACKET_SIZE)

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
        pub = self.raw(4)
        pub.connect("pub")
        for version in VERSIONS:
            with self.subTest(version=version):
                cid = "win%d" % version
                topic = "win/%d" % version
                sub = self.kept(cid, version)
                sub.subscribe(1, (topic, 1))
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
        pub = self.raw(4)
        pub.connect("pub")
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
                sub = self.kept(cid, version)
                sub.subscribe(1, (topic, 1))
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
        pub = self.raw(4)
        pub.connect("pub")
        for version in VERSIONS:
            with self.subTest(version=version):
                cid = "timed%d" % version
                topic = "timed/%d" % version
                sub = self.kept(cid, version)
                sub.subscribe(1, (topic, 2))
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
        pub = self.raw(4)
        pub.connect("pub")
        for version in VERSIONS:
            with self.subTest(version=version):
                cid = "resume%d" % version
                topic = "resume/%d" % version
                sub = self.kept(cid, version)
                sub.subscribe(1, (topic, 1))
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
        pub = self.raw(4)
        pub.connect("pub")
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


# ---- bounds of the waiting copies --------------------------------------------------


class SessionQueueBoundTest(DeliveryBase):
    system = {"maxSessionMessageSize": 5, "unConfirmFlightWindowSize": 2}

    def test_full_queue_drops_the_newest_and_reports_them_by_qos(self):
        pub = self.raw(4)
        pub.connect("pub")
        for version in VERSIONS:
            for away in (False, True):
                with self.subTest(version=version, away=away):
                    cid = "bound%d%s" % (version, "a" if away else "c")
                    topic = "bound/" + cid
                    sub = self.kept(cid, version)
                    sub.subscribe(1, (topic, 2))
                    payloads = [b"%d" % n for n in range(10)]
                    if away:
                        self.drop(sub, cid)
                        kept, rest = 5, payloads
                    else:
                        # Connected: two in flight, unacknowledged, then five waiting.
                        kept, rest = 7, payloads[2:]
                        self.publish_acked(pub, topic, payloads[:2], 1)
                        self.expect_publishes(sub, 2)
                    self.publish_acked(pub, topic, rest, 1, first_pid=3)
                    self.publish_acked(pub, topic, [b"q2-%d" % n for n in range(4)], 2,
                                       first_pid=20)
                    self.drop_counts(cid, {1: 10 - kept, 2: 4})
                    if not away:
                        sub.expect_nothing(0.3)
                        self.drop(sub, cid)
                    # What was kept, in order, under the window.
                    sub = self.kept(cid, version, present=1)
                    got = []
                    while len(got) < kept:
                        copies = self.expect_publishes(sub, min(2, kept - len(got)))
                        for p in copies:
                            _, pid, payload = parse_publish(p, version)
                            got.append(payload)
                            sub.ack(PUBACK, pid)
                    sub.expect_nothing(0.5)
                    self.assertEqual(got, [b"%d" % n for n in range(kept)])
                    self.drop(sub, cid)


class ByteBoundsTest(DeliveryBase):
    """Payloads of about 1 MiB, so the byte bounds are reached first; errors-only logging
    keeps the payloads out of the log."""
    PAYLOAD = 1024 * 1024 - 4096  # 16 fit in 16 MiB with up to 4 KiB per copy besides

    def setUp(self):
        self.port = harness.free_port()
        # The window leaves the copies in flight to the output's bound.
        self.broker = Broker([listener(self.port, maxMessageSize=2 * 1024 * 1024)],
                             system={"unConfirmFlightWindowSize": 100000},
                             log={"level": "SEVERE", "persisted": False})
        self.clients = []
        self.closes = collections.Counter()
        self.addCleanup(self.broker.stop)
        self.addCleanup(lambda: [c.close() for c in self.clients])
        wait_listening(self.port, self.broker)

    def away(self, client_id, topic):
        """A kept session whose client is gone; its copies wait."""
        sub = self.kept(client_id, 4)
        sub.subscribe(1, (topic, 1))
        sub.disconnect()
        sub.expect_closed()

    def test_session_byte_bound(self):
        self.away("bytes", "bytes/t")
        pub = self.raw(4)
        pub.connect("pub")
        payloads = [bytes([n]) * self.PAYLOAD for n in range(20)]
        self.publish_acked(pub, "bytes/t", payloads, 1)
        self.drop_counts("bytes", {1: 4})
        sub = self.kept("bytes", 4, present=1)
        copies = self.expect_publishes(sub, 16)
        sub.expect_nothing(0.5)
        self.assertTrue([parse_publish(p)[2] for p in copies] == payloads[:16],
                        "copies lost or out of order")

    def test_node_byte_bound_and_its_release(self):
        sessions = 20
        for n in range(sessions):
            self.away("node%d" % n, "node/t")
        pub = self.raw(4)
        pub.connect("pub")
        for n in range(16):
            self.publish_acked(pub, "node/t", [bytes([n]) * self.PAYLOAD], 1, first_pid=n + 1)
        # 320 copies of which 256 MiB hold about 256.
        total = sessions * 16
        low, high = total - (256 << 20) // self.PAYLOAD, total - (256 << 20) // (self.PAYLOAD + 4096)
        deadline = time.time() + 15
        while True:
            log = self.broker.log()
            dropped = sum(sum(drops(log, "node%d" % n)[0].values()) for n in range(sessions))
            if dropped >= low or time.time() > deadline:
                break
            time.sleep(0.1)
        time.sleep(1.5)  # any later report of these drops
        log = self.broker.log()
        dropped = sum(sum(drops(log, "node%d" % n)[0].values()) for n in range(sessions))
        self.assertTrue(low <= dropped <= high, "%d dropped, expected %d to %d" % (dropped, low,
                                                                                   high))
        # Sessions that end give their bytes back: two clean starts make room for more.
        for n in range(2):
            self.raw(4).connect("node%d" % n, clean=True)
        time.sleep(1)  # the ended sessions let go on their own executors
        self.publish_acked(pub, "node/t", [b"z" * self.PAYLOAD], 1, first_pid=100)
        time.sleep(1.5)
        log = self.broker.log()
        again = sum(sum(drops(log, "node%d" % n)[0].values()) for n in range(sessions))
        self.assertEqual(again, dropped)

    def test_slow_reader_loses_no_qos1_copy_at_the_output_bound(self):
        # 15 MiB for a subscriber that does not read meanwhile: far past the socket's
        # buffers and the output's soft bound, within the session's bound.
        sub = self.raw(4)
        sub.connect("slow")
        sub.subscribe(1, ("slow/t", 1))
        pub = self.raw(4)
        pub.connect("pub")
        payloads = [bytes([n]) * (256 * 1024) for n in range(60)]
        self.publish_acked(pub, "slow/t", payloads, 1)
        got = []
        for _ in payloads:
            p = sub.expect(PUBLISH, timeout=20)
            self.assertEqual(p.qos, 1)
            _, pid, payload = parse_publish(p)
            got.append(payload)
            sub.ack(PUBACK, pid)
        self.assertTrue(got == payloads, "copies lost or out of order")
        sub.expect_nothing(0.5)
        self.assertEqual(drops(self.broker.log(), "slow")[1], [])

    def test_unread_copies_past_the_hard_output_bound_wait_or_are_counted(self):
        # 70 MiB for a subscriber that reads nothing meanwhile: past the output's hard
        # bound, which would close the connection. The copies wait in the session instead;
        # past its 16 MiB the newest are dropped and counted, and the connection stays.
        sub = self.raw(4)
        sub.connect("unread")
        sub.subscribe(1, ("unread/t", 1))
        pub = self.raw(4)
        pub.connect("pub")
        payloads = [struct.pack("!I", n) * (64 * 1024) for n in range(280)]
        self.publish_acked(pub, "unread/t", payloads, 1)
        got = []
        while True:
            try:
                p = sub.read(3.0)
            except socket.timeout:
                break
            self.assertIsNotNone(p, "connection closed after %d copies" % len(got))
            _, pid, payload = parse_publish(p)
            got.append(payload)
            sub.ack(PUBACK, pid)
        self.assertGreaterEqual(len(got), 60)
        self.assertTrue(got == payloads[:len(got)], "copies lost or out of order")
        self.drop_counts("unread", {1: len(payloads) - len(got)})

    def test_stalled_subscriber_going_away_writes_a_few_lines(self):
        pub = self.raw(4)
        pub.connect("pub")
        for kept in (False, True):
            with self.subTest(kept=kept):
                cid = "stall-%s" % ("kept" if kept else "clean")
                topic = "stall/" + cid
                small = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                small.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                small.settimeout(10)
                small.connect(("127.0.0.1", self.port))
                sub = RawClient(self.port, sock=small)
                self.clients.append(sub)
                sub.connect(cid, clean=not kept)
                sub.subscribe(1, (topic, 1))
                started = time.time()
                # 20 MiB: more than the output's bound and the queue's 1000 copies.
                count = 5000
                payload = b"p" * 4096
                for n in range(count):
                    pub.publish(topic, payload, qos=1, pid=n % 65535 + 1)
                for n in range(count):
                    pub.expect(PUBACK)
                # A reset, not a close: the node's output for it is refused.
                sub.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sub.close()
                time.sleep(2.5)  # the last reports are due a second after the drops
                elapsed = time.time() - started
                lines = [l for l in self.broker.log().splitlines()
                         if "write error" in l and " %s " % cid in l]
                counts, _ = drops(self.broker.log(), cid)
                self.assertGreater(counts[1], 0, "the queue bound was never reached")
                self.assertEqual(set(counts), {1})
                # One line per second for the drops, one for the copies refused at the
                # close; none carries a payload.
                self.assertLessEqual(len(lines), int(elapsed) + 2, "\n".join(lines))
                for line in lines:
                    self.assertLess(len(line), 300, line)


# ---- a stop while copies are unacknowledged ----------------------------------------


class StopWithCopiesInFlightTest(DeliveryBase):
    system = {"unConfirmFlightWindowSize": 3}

    def owe_copies(self, publisher):
        """On both versions, a live session and a kept one whose client is away, each owed
        QoS 1 copies in flight, a QoS 2 one at its PUBREL and more waiting."""
        for version in VERSIONS:
            live = self.kept("live%d" % version, version)
            live.subscribe(1, ("stop/#", 2))
            away = self.kept("away%d" % version, version)
            away.subscribe(1, ("stop/#", 2))
            self.publish_acked(publisher, "stop/1", [b"a", b"b"], 1)
            self.publish_acked(publisher, "stop/2", [b"c"], 2, first_pid=3)
            self.publish_acked(publisher, "stop/1", [b"d", b"e"], 1, first_pid=4)
            for c in (live, away):
                p1, p2, p3 = self.expect_publishes(c, 3)
                c.ack(PUBREC, parse_publish(p3, version)[1])
                c.expect(PUBREL)
            self.drop(away, "away%d" % version)

    def assert_only_drop_reports(self):
        # Copies dropped at a bound or refused by closing connections are reported; no
        # other error is.
        for line in self.broker.log().splitlines():
            if "[SEVERE]" in line:
                self.assertRegex(line, r"\[SEVERE\] write error (dropped|closed)  ")

    def test_sigterm_with_copies_in_flight_waiting_and_kept(self):
        pub = self.raw(4)
        pub.connect("pub")
        self.owe_copies(pub)
        self.broker.stop_process()  # exit 0, no sanitizer report
        self.assert_only_drop_reports()

    # Known fault: the stop joins the connections' event loops before it runs the queued
    # packet tasks; a flooded connection's queue, draining then, resumes its reading by
    # posting to a loop that no longer runs. That handler holds the connection, which
    # holds the loop, so neither is ever freed and LeakSanitizer fails the stop.
    @harness.expected_failure_under_sanitizers
    def test_sigterm_during_a_flood_with_copies_owed(self):
        pubs = [self.raw(4), self.raw(5)]
        for n, c in enumerate(pubs):
            c.connect("flood%d" % n)
        self.owe_copies(pubs[0])
        # Publishers flood both QoS levels, reading nothing, while the node stops: their
        # connections reach the bound of their queued packets and stop being read.
        done = threading.Event()

        def flood(client):
            try:
                for n in range(20000):
                    if done.is_set():
                        return
                    qos, pid = n % 2 + 1, n % 60000 + 10
                    client.publish("stop/%d" % qos, b"f%d" % n, qos=qos, pid=pid)
                    if qos == 2:
                        client.ack(PUBREL, pid)
            except OSError:
                pass

        threads = [threading.Thread(target=flood, args=(c,)) for c in pubs]
        for t in threads:
            t.start()
        try:
            time.sleep(0.3)
            self.broker.stop_process()  # exit 0, no sanitizer report
        finally:
            done.set()
            for t in threads:
                t.join(10)
        self.assert_only_drop_reports()


if __name__ == "__main__":
    harness.main()
